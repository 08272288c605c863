/*
 * Passes a COM port read straight to a plain synchronous ReadFile.
 */
#include "ReadPort.h"

namespace platform {

BOOL ReadPort(HANDLE port, void *buffer, DWORD size, DWORD *read) { return ReadFile(port, buffer, size, read, nullptr); }

} // namespace platform
