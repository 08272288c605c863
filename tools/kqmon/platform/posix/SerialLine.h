#pragma once
#include <string>

// Claims the serial device open on `fd` for this program alone and sets it
// to raw 8N1 at `baud`, checking that every setting applied. Throws
// platform::StartError naming `path` and what failed.
void ClaimSerialLine(int fd, const std::string &path, unsigned baud);
// Lets other programs open the device again.
void ReleaseSerialLine(int fd);
