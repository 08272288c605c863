/*
 * Saves a COM port's DCB and timeouts into a SavedPort, then sets the port to raw 8N1 at the asked
 * baud with short read timeouts, and reports the state the port gives back. RestorePort later
 * writes the saved values back. SavedPort.valid turns true only once both reads succeeded, so
 * RestorePort does nothing for a port that ConfigurePort never read.
 */
#include "SerialLine.h"

#include "WinError.h"

namespace platform::os {


LineSettings ConfigurePort(HANDLE h, const std::string &path, unsigned baud, SavedPort &saved)
{
    auto refuse = [&] {
        return Error{ErrorCategory::Start, "cannot configure " + path + " as a serial line: " + LastErrorText()};
    };
    // GetCommState needs DCBlength filled in before it is called.
    saved.dcb.DCBlength = sizeof saved.dcb;
    if (!GetCommState(h, &saved.dcb) || !GetCommTimeouts(h, &saved.timeouts))
        throw refuse();
    saved.valid = true;
    // Starting from the saved DCB keeps every field not set below as it was.
    DCB dcb = saved.dcb;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb))
        throw refuse();
    // A read returns as soon as bytes are there, or empty after a moment, so
    // the reader sees a request to end.
    COMMTIMEOUTS timeouts = {};
    // With these two at MAXDWORD and a constant between 0 and MAXDWORD, ReadFile returns at once
    // with any buffered bytes. Otherwise it waits up to 200 ms for the first byte and returns with
    // what came, possibly nothing.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 200;
    if (!SetCommTimeouts(h, &timeouts))
        throw refuse();
    DCB got = {};
    got.DCBlength = sizeof got;
    if (!GetCommState(h, &got))
        throw refuse();
    LineSettings read;
    read.baud = got.BaudRate;
    read.dataBits = got.ByteSize;
    read.parity = got.Parity != NOPARITY;
    // Any stop-bit setting other than ONESTOPBIT, 1.5 among them, is reported as 2.
    read.stopBits = got.StopBits == ONESTOPBIT ? 1 : 2;
    read.raw = got.fBinary && !got.fOutX && !got.fInX && !got.fNull && !got.fErrorChar;
    return read;
}

std::optional<Error> RestorePort(HANDLE h, const SavedPort &saved)
{
    if (!saved.valid)
        return std::nullopt;
    DCB dcb = saved.dcb;
    COMMTIMEOUTS timeouts = saved.timeouts;
    if (SetCommState(h, &dcb) && SetCommTimeouts(h, &timeouts))
        return std::nullopt;
    // A port unplugged keeps no settings.
    const DWORD why = GetLastError();
    if (why == ERROR_DEVICE_REMOVED || why == ERROR_BAD_COMMAND || why == ERROR_GEN_FAILURE)
        return std::nullopt;
    return Error{ErrorCategory::Io, "cannot put back the port's settings as kqmon found them: " + ErrorText(why)};
}

} // namespace platform::os
