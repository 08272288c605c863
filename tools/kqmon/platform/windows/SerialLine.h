#pragma once
// A COM port set up as kqmon reads it, and put back as it was found.
#include <string>

#include <windows.h>

#include "Backend.h"

namespace platform::os {

// A port's settings as kqmon found them, put back when it closes the port.
struct SavedPort {
    DCB dcb = {};
    COMMTIMEOUTS timeouts = {};
    bool valid = false;
};

// Saves the port's settings and sets it to raw 8N1 at `baud`; returns the
// settings read back. Throws a start Error.
LineSettings ConfigurePort(HANDLE h, const std::string &path, unsigned baud, SavedPort &saved);
// Puts the saved settings back: an I/O Error where they could not be on a
// port still there.
std::optional<Error> RestorePort(HANDLE h, const SavedPort &saved);

} // namespace platform::os
