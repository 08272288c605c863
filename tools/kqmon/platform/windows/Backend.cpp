// The Windows side of kqmon: one reader thread per port, pipe or console (a
// silent one never delays another), a writer thread each for standard output
// and standard error (a stalled console or pipe never stalls reading), the
// Win32 communications API for COM ports, a console control handler for stop
// requests. Files on disk are read by the loop itself, a piece of each in
// turn as on POSIX, so the order of their events does not depend on how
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

#include "ReadPort.h"
#include "TcpConnection.h"
#include "WinError.h"

namespace platform {

using namespace os;

namespace {

constexpr size_t kChunkSize = 4096;
// A pipe or console is read ahead by at most this many chunks; a port is
// never held back (its bytes would be lost in the driver).
constexpr size_t kReadAhead = 16;

Shared &shared = Threads();
std::mutex &lock = shared.lock;
std::condition_variable &wakeUp = shared.wakeUp;

struct SavedPort {
    DCB dcb = {};
    COMMTIMEOUTS timeouts = {};
    bool valid = false;
};

LineSettings ConfigurePort(HANDLE h, const std::string &path, unsigned baud, SavedPort &saved)
{
    auto refuse = [&] { return StartError{"cannot configure " + path + " as a serial line: " + LastErrorText()}; };
    saved.dcb.DCBlength = sizeof saved.dcb;
    if (!GetCommState(h, &saved.dcb) || !GetCommTimeouts(h, &saved.timeouts))
        throw refuse();
    saved.valid = true;
    DCB dcb = saved.dcb;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb))
        throw refuse();
    // A read returns as soon as bytes are there, or empty after a moment, so
    // the reader sees a request to end.
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 200;
    if (!SetCommTimeouts(h, &timeouts))
        throw refuse();
    DCB got = {};
    got.DCBlength = sizeof got;
    if (!GetCommState(h, &got))
        throw refuse();
    LineSettings read;
    read.baud = got.BaudRate;
    read.dataBits = got.ByteSize;
    read.parity = got.Parity != NOPARITY;
    read.stopBits = got.StopBits == ONESTOPBIT ? 1 : 2;
    read.raw = got.fBinary && !got.fOutX && !got.fInX && !got.fNull && !got.fErrorChar;
    return read;
}

void RestorePort(HANDLE h, const SavedPort &saved)
{
    if (!saved.valid)
        return;
    DCB dcb = saved.dcb;
    SetCommState(h, &dcb);
    COMMTIMEOUTS timeouts = saved.timeouts;
    SetCommTimeouts(h, &timeouts);
}

struct Source {
    std::string path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool owned = true; // not standard input
    bool port = false;
    bool disk = false; // a file on disk: read by the loop, a piece at a time
    SavedPort saved;
    std::unique_ptr<TcpConnection> tcp; // a serial server's connection
    HANDLE thread = nullptr;
    bool closed = false; // closed by the loop: never read again
    // Shared with the reader thread, under `lock`:
    std::deque<std::vector<unsigned char>> chunks;
    bool ended = false;
    std::string failure; // set with `ended` when the source failed
    bool gone = false;   // ... because the port went away
    bool quit = false;
    bool connected = false;     // the connection is up
    bool connectedSeen = false; // and the loop has been told
    bool resolved = false;      // the server's name was found
    bool resolvedSeen = false;  // and the loop has been told

    ~Source()
    {
        if (owned && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

// The reader's share of its source, handed to the thread.
struct ReaderStart {
    std::shared_ptr<Source> source;
};

DWORD WINAPI ReaderThread(void *param)
{
    const std::shared_ptr<Source> owner = std::move(static_cast<ReaderStart *>(param)->source);
    delete static_cast<ReaderStart *>(param);
    Source &s = *owner;
    std::vector<unsigned char> buffer(kChunkSize);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            wakeUp.wait(guard, [&] { return s.quit || s.port || s.chunks.size() < kReadAhead; });
            if (s.quit)
                return 0;
        }
        // Between the check above and the read, a Close may cancel nothing:
        // it cancels again until this thread has left.
        DWORD n = 0;
        const BOOL ok = s.port ? ReadPort(s.handle, buffer.data(), DWORD(buffer.size()), &n)
                               : ReadFile(s.handle, buffer.data(), DWORD(buffer.size()), &n, nullptr);
        const DWORD error = ok ? 0 : GetLastError();
        {
            std::lock_guard<std::mutex> guard(lock);
            if (s.quit)
                return 0;
            if (ok && n > 0) {
                s.chunks.emplace_back(buffer.begin(), buffer.begin() + n);
            } else if (ok && s.port) {
                continue; // the read timed out: the port is silent
            } else {
                s.ended = true;
                // The end of a pipe's writers is its plain end; a port whose
                // read fails has gone (removed, unplugged).
                if (!ok && error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) {
                    s.gone = s.port;
                    s.failure = (s.port ? "the port went away: " : "read error: ") + ErrorText(error);
                }
            }
        }
        wakeUp.notify_all();
        if (s.ended)
            return 0;
    }
}

// Connects to a serial server, then receives from it.
DWORD WINAPI SocketThread(void *param)
{
    const std::shared_ptr<Source> owner = std::move(static_cast<ReaderStart *>(param)->source);
    delete static_cast<ReaderStart *>(param);
    Source &s = *owner;
    auto quit = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return s.quit;
    };
    // The name is looked up here, off the loop: a slow name server holds up
    // no other source.
    std::string failure = s.tcp->Resolve();
    if (failure.empty()) {
        {
            std::lock_guard<std::mutex> guard(lock);
            s.resolved = true;
        }
        wakeUp.notify_all();
        failure = s.tcp->Connect(quit);
    }
    if (failure.empty()) {
        {
            std::lock_guard<std::mutex> guard(lock);
            s.connected = true;
        }
        wakeUp.notify_all();
    }
    std::vector<unsigned char> buffer(kChunkSize);
    while (failure.empty()) {
        {
            std::unique_lock<std::mutex> guard(lock);
            wakeUp.wait(guard, [&] { return s.quit || s.chunks.size() < kReadAhead; });
        }
        const int n = s.tcp->Receive(buffer.data(), int(buffer.size()), quit, failure);
        if (n <= 0) {
            if (n == 0)
                failure = "the server closed the connection";
            break;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            s.chunks.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        wakeUp.notify_all();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (s.quit)
            return 0;
        s.ended = true;
        s.gone = true;
        s.failure = failure;
    }
    wakeUp.notify_all();
    return 0;
}

// Standard output or standard error, written by its own thread. A range
// handed to it counts as taken only once it is written, so the queue keeps
// it until then.
struct Output {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE thread = nullptr;
    // Shared with the writer thread, under `lock`:
    std::vector<char> buffer;
    enum { Idle, Busy, Done } state = Idle;
    size_t written = 0;
    Written result;
    bool quit = false;
};

struct WriterStart {
    std::shared_ptr<Output> output;
};

DWORD WINAPI WriterThread(void *param)
{
    const std::shared_ptr<Output> owner = std::move(static_cast<WriterStart *>(param)->output);
    delete static_cast<WriterStart *>(param);
    Output &o = *owner;
    for (;;) {
        std::vector<char> bytes;
        {
            std::unique_lock<std::mutex> guard(lock);
            wakeUp.wait(guard, [&] { return o.quit || o.state == Output::Busy; });
            if (o.quit)
                return 0;
            bytes.swap(o.buffer);
        }
        Written result;
        while (result.size < bytes.size()) {
            DWORD n = 0;
            if (!WriteFile(o.handle, bytes.data() + result.size, DWORD(bytes.size() - result.size), &n, nullptr)) {
                const DWORD error = GetLastError();
                if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA)
                    result.closed = true; // the reader went away
                else
                    result.error = ErrorText(error);
                break;
            }
            result.size += n;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            o.result = result;
            o.state = Output::Done;
        }
        wakeUp.notify_all();
    }
}

std::shared_ptr<Output> StartOutput(DWORD which)
{
    auto o = std::make_shared<Output>();
    o->handle = GetStdHandle(which);
    o->thread = CreateThread(nullptr, 0, WriterThread, new WriterStart{o}, 0, nullptr);
    return o;
}

void StopOutput(Output &o)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        o.quit = true;
    }
    wakeUp.notify_all();
    if (!o.thread)
        return;
    // A writer stuck in a stalled console keeps its share and ends with the
    // process; one in a pipe is cancelled.
    for (int i = 0; i < 5 && WaitForSingleObject(o.thread, 0) != WAIT_OBJECT_0; ++i) {
        CancelSynchronousIo(o.thread);
        WaitForSingleObject(o.thread, 50);
    }
    CloseHandle(o.thread);
    o.thread = nullptr;
}

Written Write(Output &o, const char *bytes, size_t size)
{
    std::unique_lock<std::mutex> guard(lock);
    switch (o.state) {
    case Output::Busy:
        return {};
    case Output::Done:
        o.state = Output::Idle;
        return o.result;
    case Output::Idle:
        o.buffer.assign(bytes, bytes + std::min<size_t>(size, 64 * 1024));
        o.state = Output::Busy;
        guard.unlock();
        wakeUp.notify_all();
        return {};
    }
    return {};
}

} // namespace

// ---- sources and standard output

class System final : public Backend {
public:
    System() = default;
    ~System() override;

    Clock::time_point Now() override;
    Monotonic::time_point Elapsed() override { return Monotonic::now(); }
    std::optional<FileIdentity> Identify(const std::string &path) override { return IdentifyPath(path); }
    Opened OpenStandardInput() override;
    Opened Open(const std::string &path) override;
    LineSettings ClaimLine(size_t source, unsigned baud) override;
    Opened Connect(const std::string &host, const std::string &port) override;
    std::optional<FileIdentity> Resolved(size_t source) override;
    bool Connected(size_t source) override;
    std::string Send(size_t source, const unsigned char *bytes, size_t size) override;
    Wake Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
              std::chrono::milliseconds timeout) override;
    ReadResult Read(size_t source, unsigned char *buffer, size_t capacity) override;
    void Close(size_t source) override;
    Written WriteOutput(const char *bytes, size_t size) override { return Write(*out, bytes, size); }
    Written WriteErrors(const char *bytes, size_t size) override { return Write(*err, bytes, size); }
    bool OutputIsTerminal() override;
    bool OutputTakesColour() override;
    bool ErrorsToTerminal() override;
    unsigned ErrorColumns() override;
    bool OutputSharesErrorTerminal() override;
    std::unique_ptr<RecordFile> NewFile(const std::string &path, bool overwrite) override
    {
        return os::NewFile(path, overwrite);
    }
    std::unique_ptr<RecordFile> NewFileBeside(const std::string &path, std::string &name) override
    {
        return os::NewFileBeside(path, name);
    }
    std::string PutFileInPlace(const std::string &from, const std::string &to) override
    {
        return os::PutFileInPlace(from, to);
    }
    void RemoveFile(const std::string &path) override { os::RemoveFile(path); }
    std::vector<std::string> ListPorts() override { return os::ListPorts(); }
    std::vector<std::string> OtherHolders(const std::string &path) override { return os::OtherHolders(path); }

private:
    std::vector<std::shared_ptr<Source>> sources_;
    std::shared_ptr<Output> out = StartOutput(STD_OUTPUT_HANDLE);
    std::shared_ptr<Output> err = StartOutput(STD_ERROR_HANDLE);
    unsigned stopsSeen = 0;

    Source &Add()
    {
        sources_.push_back(std::make_shared<Source>());
        return *sources_.back();
    }
};

System::~System()
{
    for (size_t i = 0; i < sources_.size(); ++i)
        Close(i);
    StopOutput(*out);
    StopOutput(*err);
    SignalFinished();
}

Opened System::OpenStandardInput()
{
    Source &s = Add();
    s.path = "standard input";
    s.handle = GetStdHandle(STD_INPUT_HANDLE);
    s.owned = false;
    s.disk = GetFileType(s.handle) == FILE_TYPE_DISK;
    return {sources_.size() - 1, s.disk ? NodeType::File : NodeType::Pipe,
            IdentityOfHandle(s.handle).value_or(UniqueIdentity())};
}

Opened System::Open(const std::string &path)
{
    Source &s = Add();
    s.path = path;
    const size_t number = sources_.size() - 1;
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
            throw StartError{"cannot open " + path + ": " + why};
        }
        return {number, NodeType::SerialDevice, PortIdentity(port)};
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {number, NodeType::Folder, {}};
    s.handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (s.handle == INVALID_HANDLE_VALUE)
        throw StartError{"cannot open " + path + ": " + LastErrorText()};
    s.disk = GetFileType(s.handle) == FILE_TYPE_DISK;
    return {number, s.disk ? NodeType::File : NodeType::Pipe, IdentityOfHandle(s.handle).value_or(UniqueIdentity())};
}

Opened System::Connect(const std::string &host, const std::string &port)
{
    auto tcp = std::make_unique<TcpConnection>(host, port);
    Source &s = Add();
    s.path = host + ":" + port;
    s.owned = false; // no handle: the connection closes itself
    s.tcp = std::move(tcp);
    s.thread = CreateThread(nullptr, 0, SocketThread, new ReaderStart{sources_.back()}, 0, nullptr);
    return {sources_.size() - 1, NodeType::Pipe, {}};
}

std::optional<FileIdentity> System::Resolved(size_t source)
{
    Source &s = *sources_[source];
    {
        std::lock_guard<std::mutex> guard(lock);
        s.resolvedSeen = s.resolved;
    }
    return s.tcp ? s.tcp->Identity() : std::nullopt;
}

bool System::Connected(size_t source)
{
    std::lock_guard<std::mutex> guard(lock);
    return sources_[source]->connected;
}

std::string System::Send(size_t source, const unsigned char *bytes, size_t size)
{
    Source &s = *sources_[source];
    return s.tcp ? s.tcp->Send(bytes, size) : "not connected";
}

LineSettings System::ClaimLine(size_t source, unsigned baud)
{
    Source &s = *sources_[source];
    return ConfigurePort(s.handle, s.path, baud, s.saved);
}

Wake System::Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
              std::chrono::milliseconds timeout)
{
    // A reader starts when its source is first waited for: after a port is
    // set up, never for a source refused at start.
    for (size_t i : sources) {
        const std::shared_ptr<Source> &s = sources_[i];
        if (s && !s->disk && !s->thread && !s->closed && s->handle != INVALID_HANDLE_VALUE)
            s->thread = CreateThread(nullptr, 0, ReaderThread, new ReaderStart{s}, 0, nullptr);
    }
    Wake wake;
    std::unique_lock<std::mutex> guard(lock);
    auto readable = [&](size_t i) {
        if (!sources_[i])
            return false;
        const Source &s = *sources_[i];
        if (s.disk) // a file on disk always has its next piece or its end
            return s.handle != INVALID_HANDLE_VALUE;
        return s.thread && (!s.chunks.empty() || s.ended || (s.connected && !s.connectedSeen) ||
                            (s.resolved && !s.resolvedSeen));
    };
    auto ready = [&] {
        bool any = shared.stopRequests != stopsSeen ||
                   (wantOutput && out->state != Output::Busy) ||
                   (wantErrors && err->state != Output::Busy);
        for (size_t i : sources)
            any = any || readable(i);
        return any;
    };
    wakeUp.wait_for(guard, timeout, ready);
    if (shared.stopRequests != stopsSeen) {
        stopsSeen = shared.stopRequests;
        wake.stop = true;
    }
    wake.outputReady = wantOutput && out->state != Output::Busy;
    wake.errorsReady = wantErrors && err->state != Output::Busy;
    for (size_t i : sources)
        if (readable(i))
            wake.readable.push_back(i);
    return wake;
}

ReadResult System::Read(size_t source, unsigned char *buffer, size_t capacity)
{
    Source &s = *sources_[source];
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

void System::Close(size_t source)
{
    std::shared_ptr<Source> &slot = sources_[source];
    if (!slot)
        return;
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
    if (s.port && !running && s.handle != INVALID_HANDLE_VALUE)
        RestorePort(s.handle, s.saved);
    // The handle is closed with the last share: now, or by a reader that
    // could not be stopped when it ends.
    slot.reset();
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

std::unique_ptr<Backend> SystemBackend() { return std::make_unique<System>(); }

} // namespace platform
