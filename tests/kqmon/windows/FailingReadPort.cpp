// A stand-in for the read of a COM port that fails as a removed USB adapter
// does: the first read that brings bytes succeeds, the next fails; after
// that the port reads as it is (the adapter plugged in again). Wine reports
// a closed pseudo-terminal as silence, so this is how the port-gone path
// runs under Wine.
#include <atomic>

#include "ReadPort.h"

namespace platform {

BOOL ReadPort(HANDLE port, void *buffer, DWORD size, DWORD *read)
{
    static std::atomic<int> state{0}; // 0: before bytes, 1: bytes came, 2: failed once
    if (state == 1) {
        state = 2;
        *read = 0;
        SetLastError(ERROR_DEVICE_REMOVED);
        return FALSE;
    }
    const BOOL ok = ReadFile(port, buffer, size, read, nullptr);
    if (ok && *read > 0 && state == 0)
        state = 1;
    return ok;
}

} // namespace platform
