// A stand-in for the read of a COM port that fails as a removed USB adapter
// does: the first read that brings bytes succeeds, the next fails. Wine
// reports a closed pseudo-terminal as silence, so this is how the
// port-gone path runs under Wine.
#include "ReadPort.h"

namespace platform {

BOOL ReadPort(HANDLE port, void *buffer, DWORD size, DWORD *read)
{
    static bool gotBytes = false;
    if (gotBytes) {
        *read = 0;
        SetLastError(ERROR_DEVICE_REMOVED);
        return FALSE;
    }
    const BOOL ok = ReadFile(port, buffer, size, read, nullptr);
    gotBytes = ok && *read > 0;
    return ok;
}

} // namespace platform
