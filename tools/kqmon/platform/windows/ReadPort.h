#pragma once
#include <windows.h>

namespace platform {

// Reads from a COM port (ReadFile). Its own unit so that a test build can
// put a failing stand-in in its place: Wine reports no removed port.
BOOL ReadPort(HANDLE port, void *buffer, DWORD size, DWORD *read);

} // namespace platform
