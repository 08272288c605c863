#include "Readers.h"

#include "ReadPort.h"
#include "WinError.h"

namespace platform::os {

namespace {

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

} // namespace

HANDLE StartReader(const std::shared_ptr<Source> &source)
{
    return CreateThread(nullptr, 0, ReaderThread, new ReaderStart{source}, 0, nullptr);
}

HANDLE StartSocketReader(const std::shared_ptr<Source> &source)
{
    return CreateThread(nullptr, 0, SocketThread, new ReaderStart{source}, 0, nullptr);
}

} // namespace platform::os
