/*
 * Each Output gets one writer thread, and Write passes bytes to it through the shared `lock`.
 * Write hands over at most 64 KiB when the state is Idle and sets Busy. The thread swaps the
 * buffer out, writes it all, stores the result and sets Done. The next Write call returns that
 * result and goes back to Idle without taking its own bytes, so callers must call Write again.
 * StopOutput sets quit and then cancels a blocked write.
 */
#include "Output.h"

#include <algorithm>

#include "WinError.h"

namespace platform::os {

namespace {

struct WriterStart {
    std::shared_ptr<Output> output;
};

DWORD WINAPI WriterThread(void *param)
{
    // The thread holds its own share of the Output, so the Output outlives the caller's pointer,
    // and it frees the start block made by StartOutput.
    const std::shared_ptr<Output> owner = std::move(static_cast<WriterStart *>(param)->output);
    delete static_cast<WriterStart *>(param);
    Output &o = *owner;
    for (;;) {
        std::vector<char> bytes;
        {
            std::unique_lock<std::mutex> guard(lock);
            // quit is checked first, so a stop drops a Busy buffer that has not been written yet.
            wakeUp.wait(guard, [&] { return o.quit || o.state == Output::Busy; });
            if (o.quit)
                return 0;
            // The swap empties o.buffer and lets the write run outside the lock.
            bytes.swap(o.buffer);
        }
        Written result;
        while (result.size < bytes.size()) {
            DWORD n = 0;
            if (!WriteFile(o.handle, bytes.data() + result.size, DWORD(bytes.size() - result.size), &n, nullptr)) {
                const DWORD error = GetLastError();
                // A reader that has left counts as closed, not as an error.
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

} // namespace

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
        // Cancels a WriteFile blocked on a pipe, trying five times 50 ms apart.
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
        // Reports the earlier write and takes none of these bytes.
        o.state = Output::Idle;
        return o.result;
    case Output::Idle:
        // For example, given 100000 bytes, 65536 are handed over and the caller resends the rest.
        o.buffer.assign(bytes, bytes + std::min<size_t>(size, 64 * 1024));
        o.state = Output::Busy;
        guard.unlock();
        wakeUp.notify_all();
        return {};
    }
    return {};
}

} // namespace platform::os
