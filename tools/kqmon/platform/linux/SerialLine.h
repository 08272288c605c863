#pragma once
#include <optional>
#include <string>

#include <termios.h>

#include "Backend.h"

// A line's settings as kqmon found them.
struct SavedLine {
    termios settings{};
    bool valid = false;
};

// Claims the serial device open on `fd` for this program alone, saves its
// settings in `saved` and sets it to raw 8N1 at `baud`. Returns the
// settings read back. Throws a start Error naming `path`.
platform::LineSettings ClaimSerialLine(int fd, const std::string &path, unsigned baud, SavedLine &saved);
// Puts the saved settings back and lets other programs open the device.
// An I/O Error where the settings could not be put back on a line still there.
std::optional<Error> ReleaseSerialLine(int fd, const SavedLine &saved);
