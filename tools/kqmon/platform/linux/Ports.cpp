// --list on Linux: the stable names udev gives USB adapters, then every tty
// device the kernel has a driver bound to (virtual consoles and
// pseudo-terminals have none). And who else has a port open.
#include "System.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform::os {

std::vector<std::string> ListPorts()
{
    std::vector<std::string> ports;
    std::error_code error;
    std::set<std::string> named;
    for (const auto &entry : fs::directory_iterator("/dev/serial/by-id", error)) {
        const fs::path target = fs::weakly_canonical(entry.path(), error);
        ports.push_back(entry.path().string() + " -> " + target.string());
        named.insert(target.string());
    }
    std::set<std::string> devices;
    for (const auto &entry : fs::directory_iterator("/sys/class/tty", error)) {
        const fs::path driver = entry.path() / "device" / "driver";
        if (!fs::exists(driver, error))
            continue;
        const std::string device = "/dev/" + entry.path().filename().string();
        std::string driverName = fs::read_symlink(driver, error).filename().string();
        // Newer kernels put generic "port" and "ctrl" devices between the tty
        // and the hardware; the hardware's driver says more.
        fs::path up = fs::canonical(entry.path() / "device", error);
        while ((driverName == "port" || driverName == "ctrl") && up.has_parent_path() &&
               fs::exists((up = up.parent_path()) / "driver", error))
            driverName = fs::read_symlink(up / "driver", error).filename().string();
        devices.insert(device + (driverName.empty() ? "" : " (driver " + driverName + ")") +
                       (named.count(device) ? " [named above]" : ""));
    }
    ports.insert(ports.end(), devices.begin(), devices.end());
    return ports;
}

namespace {

using Folder = std::unique_ptr<DIR, int (*)(DIR *)>;
Folder OpenFolder(const std::string &path) { return Folder(opendir(path.c_str()), closedir); }

bool AllDigits(const char *name)
{
    return *name && std::string(name).find_first_not_of("0123456789") == std::string::npos;
}

// Whether one of the process's open files is the character device `device`.
// Only paths under /dev are looked at: a socket or a pipe has none, and a
// file on a stalled network file system is never touched.
bool HoldsDevice(const std::string &process, dev_t device)
{
    const Folder fds = OpenFolder(process + "/fd");
    if (!fds) // gone, or another user's
        return false;
    while (const dirent *entry = readdir(fds.get())) {
        if (!AllDigits(entry->d_name))
            continue;
        const std::string link = process + "/fd/" + entry->d_name;
        char target[5];
        if (readlink(link.c_str(), target, sizeof target) != 5 || std::string(target, 5) != "/dev/")
            continue;
        struct stat st;
        if (stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> OtherHolders(const std::string &path)
{
    std::vector<std::string> holders;
    struct stat line;
    const Folder processes = OpenFolder("/proc");
    if (stat(path.c_str(), &line) != 0 || !S_ISCHR(line.st_mode) || !processes)
        return holders;
    const std::string self = std::to_string(getpid());
    while (const dirent *entry = readdir(processes.get())) {
        const std::string pid = entry->d_name;
        if (!AllDigits(entry->d_name) || pid == self || !HoldsDevice("/proc/" + pid, line.st_rdev))
            continue;
        std::string name;
        std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
        holders.push_back((name.empty() ? "a program" : name) + " (process " + pid + ")");
    }
    return holders;
}

} // namespace platform::os
