// --list on Linux: the stable names udev gives USB adapters, then every tty
// device the kernel has a driver bound to (virtual consoles and
// pseudo-terminals have none).
#include "../Platform.h"

#include <filesystem>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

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

} // namespace platform
