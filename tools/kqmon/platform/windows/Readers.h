#pragma once
// The reader threads: one per port, pipe or console (a silent one never
// delays another), and one per serial server's connection, which looks its
// name up, connects and receives. Each hands the loop what it read under
// the shared lock.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "SerialLine.h"
#include "System.h"
#include "TcpConnection.h"

namespace platform::os {

constexpr size_t kChunkSize = 4096;
// A pipe or console is read ahead by at most this many chunks; a port is
// never held back (its bytes would be lost in the driver).
constexpr size_t kReadAhead = 16;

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

// Starts the reader of a port, pipe or console, or of a connection.
HANDLE StartReader(const std::shared_ptr<Source> &source);
HANDLE StartSocketReader(const std::shared_ptr<Source> &source);

} // namespace platform::os
