#pragma once
// Standard output and standard error, each written by a thread of its own,
// so a stalled console or pipe never stalls reading.
#include <memory>
#include <vector>

#include <windows.h>

#include "System.h"

namespace platform::os {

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

// Starts the writer of STD_OUTPUT_HANDLE or STD_ERROR_HANDLE.
std::shared_ptr<Output> StartOutput(DWORD which);
void StopOutput(Output &o);
// Hands the writer what it takes now, or gives what the last write came to.
Written Write(Output &o, const char *bytes, size_t size);

} // namespace platform::os
