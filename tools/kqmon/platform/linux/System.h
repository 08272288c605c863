#pragma once
// What the units of the Linux backend give one another; Backend.cpp puts
// them behind platform::Backend.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "SystemBackend.h"

namespace platform::os {

// Process.cpp: the read end of the pipe the stop signals write to.
int StopSignals();

// Files.cpp
FileIdentity IdentityOf(const struct stat &st);

} // namespace platform::os
