#pragma once
// What the units of the Linux backend give one another; Backend.cpp puts
// them behind platform::Backend.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "../Backend.h"

namespace platform::os {

// Process.cpp: the read end of the pipe the stop signals write to.
int StopSignals();

// Files.cpp
FileIdentity IdentityOf(const struct stat &st);
std::optional<FileIdentity> IdentifyPath(const std::string &path);
std::unique_ptr<RecordFile> NewFile(const std::string &path, bool overwrite);
std::unique_ptr<RecordFile> NewFileBeside(const std::string &path, std::string &name);
std::string PutFileInPlace(const std::string &from, const std::string &to);
void RemoveFile(const std::string &path);

// Ports.cpp
std::vector<std::string> ListPorts();
std::vector<std::string> OtherHolders(const std::string &path);

} // namespace platform::os
