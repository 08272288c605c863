// The process: standard handles made safe, and the console's stop requests
// (Ctrl-C, Ctrl-Break, closing the console) counted for every wait to see.
#include "System.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>

namespace platform {

// The heap's own growth: nothing on Windows reads sessions into columns yet.
void *ReserveColumn(size_t bytes) { return std::malloc(bytes); }
void *GrowColumn(void *column, size_t, size_t newBytes) { return std::realloc(column, newBytes); }
void FreeColumn(void *column, size_t) { std::free(column); }

namespace {

HANDLE finished = nullptr; // set when the run is over, for the close handler

BOOL WINAPI OnConsoleControl(DWORD type)
{
    {
        std::lock_guard<std::mutex> guard(os::lock);
        ++os::shared.stopRequests;
    }
    os::wakeUp.notify_all();
    // Closing the console, logging off or shutting down ends the process as
    // soon as this returns: hold it until output and recordings are flushed.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(finished, 4000);
    return TRUE;
}

} // namespace

os::Shared &os::Threads()
{
    static Shared &threads = *new Shared;
    return threads;
}

void os::SignalFinished() { SetEvent(finished); }

void PrepareProcess()
{
    // A missing standard handle becomes NUL, so nothing else is taken for it.
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD std : which) {
        const HANDLE h = GetStdHandle(std);
        if (h == nullptr || h == INVALID_HANDLE_VALUE)
            SetStdHandle(std, CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    }
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atexit(os::SignalFinished);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

} // namespace platform
