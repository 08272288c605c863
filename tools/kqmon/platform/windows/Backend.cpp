// The Windows backend: the reader threads (Readers.cpp), a writer thread
// each for standard output and standard error (Output.cpp), the Win32
// communications API for COM ports (SerialLine.cpp), a console control
// handler for stop requests (Process.cpp), the files kqmon writes
// (Files.cpp). Files on disk are read by the loop itself, a piece of each in
// turn as on Linux, so the order of their events does not depend on how
// threads were scheduled.
//
// A thread owns a share of what it uses (its source or stream, and the lock
// that all of them share, which is never freed): a reader that cannot be
// stopped is left running, and nothing it touches is freed under it.
#include "System.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <mutex>

#include <windows.h>

#include "Output.h"
#include "Readers.h"
#include "TcpConnection.h"
#include "WinError.h"

namespace platform {
namespace os {

// ---- sources and standard output

struct System::State {
    std::vector<std::shared_ptr<Source>> sources_;
    std::shared_ptr<Output> out_ = StartOutput(STD_OUTPUT_HANDLE);
    std::shared_ptr<Output> err_ = StartOutput(STD_ERROR_HANDLE);
    unsigned stopsSeen = 0;

    Source &Add()
    {
        sources_.push_back(std::make_shared<Source>());
        return *sources_.back();
    }
};

Written System::WriteOutput(const char *bytes, size_t size) { return Write(*state_->out_, bytes, size); }
Written System::WriteErrors(const char *bytes, size_t size) { return Write(*state_->err_, bytes, size); }

System::System() : state_(std::make_unique<State>()) {}

System::~System()
{
    // Closed by now where kqmon ran to its end, which says what failed;
    // these are what an exception left open, with nobody left to tell.
    for (size_t i = 0; i < state_->sources_.size(); ++i)
        (void)Close(i);
    StopOutput(*state_->out_);
    StopOutput(*state_->err_);
    SignalFinished();
}

Opened System::OpenStandardInput()
{
    Source &s = state_->Add();
    s.path = "standard input";
    s.handle = GetStdHandle(STD_INPUT_HANDLE);
    s.owned = false;
    s.disk = GetFileType(s.handle) == FILE_TYPE_DISK;
    return {state_->sources_.size() - 1, s.disk ? NodeType::File : NodeType::Pipe,
            IdentityOfHandle(s.handle).value_or(UniqueIdentity())};
}

Opened System::Open(const std::string &path)
{
    Source &s = state_->Add();
    s.path = path;
    const size_t number = state_->sources_.size() - 1;
    if (const unsigned port = PortNumber(path)) {
        s.port = true;
        const std::string device = "\\\\.\\COM" + std::to_string(port);
        s.handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (s.handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            std::string why = ErrorText(error);
            if (error == ERROR_ACCESS_DENIED)
                why = "another program has the port open (" + why + ")";
            else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                why = "no such port (" + why + ")";
            throw Error{ErrorCategory::Start, "cannot open " + path + ": " + why};
        }
        return {number, NodeType::SerialDevice, PortIdentity(port)};
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {number, NodeType::Folder, {}};
    s.handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (s.handle == INVALID_HANDLE_VALUE)
        throw Error{ErrorCategory::Start, "cannot open " + path + ": " + LastErrorText()};
    s.disk = GetFileType(s.handle) == FILE_TYPE_DISK;
    return {number, s.disk ? NodeType::File : NodeType::Pipe, IdentityOfHandle(s.handle).value_or(UniqueIdentity())};
}

Opened System::Connect(const std::string &host, const std::string &port)
{
    auto tcp = std::make_unique<TcpConnection>(host, port);
    Source &s = state_->Add();
    s.path = host + ":" + port;
    s.owned = false; // no handle: the connection closes itself
    s.tcp = std::move(tcp);
    s.thread = StartSocketReader(state_->sources_.back());
    return {state_->sources_.size() - 1, NodeType::Pipe, {}};
}

std::optional<FileIdentity> System::Resolved(size_t source)
{
    Source &s = *state_->sources_[source];
    {
        std::lock_guard<std::mutex> guard(lock);
        s.resolvedSeen = s.resolved;
    }
    return s.tcp ? s.tcp->Identity() : std::nullopt;
}

bool System::Connected(size_t source)
{
    std::lock_guard<std::mutex> guard(lock);
    return state_->sources_[source]->connected;
}

std::string System::Send(size_t source, const unsigned char *bytes, size_t size)
{
    Source &s = *state_->sources_[source];
    return s.tcp ? s.tcp->Send(bytes, size) : "not connected";
}

LineSettings System::ClaimLine(size_t source, unsigned baud)
{
    Source &s = *state_->sources_[source];
    return ConfigurePort(s.handle, s.path, baud, s.saved);
}

Wake System::Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
              std::chrono::milliseconds timeout)
{
    // A reader starts when its source is first waited for: after a port is
    // set up, never for a source refused at start.
    for (size_t i : sources) {
        const std::shared_ptr<Source> &s = state_->sources_[i];
        if (s && !s->disk && !s->thread && !s->closed && s->handle != INVALID_HANDLE_VALUE)
            s->thread = StartReader(s);
    }
    Wake wake;
    std::unique_lock<std::mutex> guard(lock);
    auto readable = [&](size_t i) {
        if (!state_->sources_[i])
            return false;
        const Source &s = *state_->sources_[i];
        if (s.disk) // a file on disk always has its next piece or its end
            return s.handle != INVALID_HANDLE_VALUE;
        return s.thread && (!s.chunks.empty() || s.ended || (s.connected && !s.connectedSeen) ||
                            (s.resolved && !s.resolvedSeen));
    };
    auto ready = [&] {
        bool any = shared.stopRequests != state_->stopsSeen ||
                   (wantOutput && state_->out_->state != Output::Busy) ||
                   (wantErrors && state_->err_->state != Output::Busy);
        for (size_t i : sources)
            any = any || readable(i);
        return any;
    };
    wakeUp.wait_for(guard, timeout, ready);
    if (shared.stopRequests != state_->stopsSeen) {
        state_->stopsSeen = shared.stopRequests;
        wake.stop = true;
    }
    wake.outputReady = wantOutput && state_->out_->state != Output::Busy;
    wake.errorsReady = wantErrors && state_->err_->state != Output::Busy;
    for (size_t i : sources)
        if (readable(i))
            wake.readable.push_back(i);
    return wake;
}

ReadResult System::Read(size_t source, unsigned char *buffer, size_t capacity)
{
    Source &s = *state_->sources_[source];
    ReadResult r;
    if (s.disk) {
        DWORD n = 0;
        const BOOL ok = ReadFile(s.handle, buffer, DWORD(std::min<size_t>(capacity, kChunkSize)), &n, nullptr);
        const DWORD error = ok ? 0 : GetLastError();
        if (ok && n > 0) {
            r.kind = ReadResult::Bytes;
            r.size = n;
        } else if (ok || error == ERROR_HANDLE_EOF) {
            r.kind = ReadResult::Ended;
        } else {
            r.kind = ReadResult::Failed;
            r.error = "read error: " + ErrorText(error);
        }
        return r;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!s.chunks.empty()) {
            std::vector<unsigned char> &front = s.chunks.front();
            r.kind = ReadResult::Bytes;
            r.size = std::min(capacity, front.size());
            std::copy(front.begin(), front.begin() + r.size, buffer);
            if (r.size == front.size())
                s.chunks.pop_front();
            else
                front.erase(front.begin(), front.begin() + r.size);
        } else if (s.ended) {
            r.kind = s.failure.empty() ? ReadResult::Ended : s.gone ? ReadResult::Gone : ReadResult::Failed;
            r.error = s.failure;
        }
        s.connectedSeen = s.connected;
        s.resolvedSeen = s.resolved;
    }
    wakeUp.notify_all(); // room to read ahead again
    return r;
}

std::optional<Error> System::Close(size_t source)
{
    std::shared_ptr<Source> &slot = state_->sources_[source];
    if (!slot)
        return std::nullopt;
    Source &s = *slot;
    s.closed = true;
    bool running = false;
    if (s.thread) {
        {
            std::lock_guard<std::mutex> guard(lock);
            s.quit = true;
        }
        wakeUp.notify_all();
        // The reader may be just about to start its read, where a single
        // cancel finds nothing: cancel until it has left. A port's read
        // ends within its timeout anyway.
        for (int i = 0; i < 20 && WaitForSingleObject(s.thread, 0) != WAIT_OBJECT_0; ++i) {
            CancelSynchronousIo(s.thread);
            WaitForSingleObject(s.thread, 50);
        }
        running = WaitForSingleObject(s.thread, 0) != WAIT_OBJECT_0;
        CloseHandle(s.thread);
        s.thread = nullptr;
    }
    std::optional<Error> error;
    if (s.port && !running && s.handle != INVALID_HANDLE_VALUE)
        error = RestorePort(s.handle, s.saved);
    // The handle is closed with the last share: now, or by a reader that
    // could not be stopped when it ends.
    slot.reset();
    return error;
}


bool System::ErrorsToTerminal()
{
    // The status line is rewritten with terminal sequences, which a console
    // that cannot take them would print as they are.
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) != 0 &&
           ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) || SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING));
}

unsigned System::ErrorColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return unsigned(info.srWindow.Right - info.srWindow.Left + 1);
}

bool System::OutputSharesErrorTerminal()
{
    // A process has one console: both handles on it show in the same window.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

Clock::time_point System::Now()
{
    // Windows 8 and later have the precise clock; Windows 7's ticks in
    // steps of up to 16 ms.
    using GetTime = void(WINAPI *)(LPFILETIME);
    static const GetTime getTime = [] {
        const FARPROC precise =
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime");
        return precise ? reinterpret_cast<GetTime>(reinterpret_cast<void *>(precise)) : GetSystemTimeAsFileTime;
    }();
    FILETIME now;
    getTime(&now);
    // 100 ns steps since 1601.
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const int64_t sinceEpoch = int64_t(ticks) - 116444736000000000;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(sinceEpoch / 10)));
}

bool System::OutputIsTerminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool System::OutputTakesColour()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(out, &mode) && SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

} // namespace os

std::unique_ptr<Backend> SystemBackend() { return std::make_unique<os::System>(); }

} // namespace platform
