// --list on Windows: the serial map the system keeps in the registry, one
// "COM3  (\Device\Serial0)" a line.
#include "System.h"

#include <algorithm>

#include <windows.h>

namespace platform::os {

std::vector<std::string> ListPorts()
{
    std::vector<std::string> ports;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports; // no serial ports at all
    for (DWORD i = 0;; ++i) {
        char name[256], value[256];
        DWORD nameSize = sizeof name, valueSize = sizeof value - 1, type = 0;
        const LONG result = RegEnumValueA(key, i, name, &nameSize, nullptr, &type,
                                          reinterpret_cast<BYTE *>(value), &valueSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS || type != REG_SZ)
            continue;
        value[valueSize] = '\0';
        ports.push_back(std::string(value) + "  (" + name + ")");
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end());
    return ports;
}

// A COM port open in one program cannot be opened by another: the port kqmon
// opened is its own.
std::vector<std::string> OtherHolders(const std::string &) { return {}; }

} // namespace platform::os
