#pragma once
// What the units of the Windows backend give one another; Backend.cpp puts
// them behind platform::Backend.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "SystemBackend.h"

namespace platform::os {

// Process.cpp. Shared with every thread and the console handler, and so
// never destroyed: at exit a thread may still run, and static objects would
// be destroyed under it.
struct Shared {
    std::mutex lock;                // guards everything the threads share
    std::condition_variable wakeUp; // anything the loop waits for happened
    unsigned stopRequests = 0;
};
Shared &Threads();
inline Shared &shared = Threads();
inline std::mutex &lock = shared.lock;
inline std::condition_variable &wakeUp = shared.wakeUp;
// The run is over: the console's close handler may let the process end.
void SignalFinished();

// Files.cpp
// A COM port's number for "COM3" and "\\.\COM3" (any case), else 0. Other
// "\\.\" names (named pipes, other devices) are not ports and are opened as
// what they are.
unsigned PortNumber(const std::string &path);
// A port has no file identity; its number is one, the same under both names.
FileIdentity PortIdentity(unsigned number);
std::optional<FileIdentity> IdentityOfHandle(HANDLE h);
// Handles without a file identity (pipes, consoles, ports) get one of their
// own, unlike any other; ports are told apart by name.
FileIdentity UniqueIdentity();

} // namespace platform::os
