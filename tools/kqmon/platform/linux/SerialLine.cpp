/*
 * Claims a serial device for this program alone, switches it to raw 8N1 at a requested speed and
 * reports the settings the driver actually kept, then puts the original settings back on release.
 * ClaimSerialLine copies the found termios into the caller's SavedLine before changing anything,
 * and ReleaseSerialLine restores from that copy. When `valid` is still false, release only drops
 * exclusive use.
 */
#include "SerialLine.h"

#include <cerrno>
#include <cstring>

#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "BaudRates.h"

namespace {

struct Speed {
    unsigned rate;
    speed_t constant;
};
#define KQMON_POSIX_SPEED(rate) {rate, B##rate},
// One entry per rate in KQMON_BAUD_RATES, paired with its B-prefixed termios constant by token
// pasting, so a listed rate of 9600 would pair with B9600.
constexpr Speed kSpeeds[] = {KQMON_BAUD_RATES(KQMON_POSIX_SPEED)};
#undef KQMON_POSIX_SPEED

std::string Reason(int error) { return std::strerror(error); }

} // namespace

platform::LineSettings ClaimSerialLine(int fd, const std::string &path, unsigned baud, SavedLine &saved)
{
    // Checked before any lock, so a file or pipe gets a plain "not a serial device" message.
    if (!isatty(fd))
        throw Error{ErrorCategory::Start, "cannot configure " + path + " as a serial line: it is not a serial device"};
    // flock for programs that honour it, TIOCEXCL for every later open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        throw Error{ErrorCategory::Start, "cannot use " + path + ": another program is reading it" +
                                              (errno == EWOULDBLOCK ? std::string() : " (" + Reason(errno) + ")")};
    if (ioctl(fd, TIOCEXCL) != 0)
        throw Error{ErrorCategory::Start, "cannot claim " + path + " for kqmon alone: " + Reason(errno)};

    // A speed missing from the table is refused before the line's settings are read or changed.
    const Speed *speed = nullptr;
    for (const Speed &s : kSpeeds)
        if (s.rate == baud)
            speed = &s;
    if (!speed)
        throw Error{ErrorCategory::Start,
                    "cannot configure " + path + " as a serial line: no such speed " + std::to_string(baud)};
    if (tcgetattr(fd, &saved.settings) != 0)
        throw Error{ErrorCategory::Start, "cannot configure " + path + " as a serial line: " + Reason(errno)};
    // Set only once real settings are held, so a release after an earlier failure never writes a
    // zeroed termios.
    saved.valid = true;
    // Starting from the found settings keeps every field that the steps below leave alone. CLOCAL
    // stops the line from waiting on modem carrier, and VMIN 1 with VTIME 0 lets a read return as
    // soon as one byte is there.
    termios wanted = saved.settings;
    cfmakeraw(&wanted);
    wanted.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    wanted.c_cflag |= CS8 | CLOCAL | CREAD;
    wanted.c_cc[VMIN] = 1;
    wanted.c_cc[VTIME] = 0;
    if (cfsetispeed(&wanted, speed->constant) != 0 || cfsetospeed(&wanted, speed->constant) != 0 ||
        tcsetattr(fd, TCSANOW, &wanted) != 0)
        throw Error{ErrorCategory::Start, "cannot configure " + path + " as a serial line: " + Reason(errno)};

    // tcsetattr succeeds when any one change applied: read the settings back.
    termios got;
    if (tcgetattr(fd, &got) != 0)
        throw Error{ErrorCategory::Start, "cannot configure " + path + " as a serial line: " + Reason(errno)};
    platform::LineSettings read;
    // Stays 0 when the read-back speeds match no table entry or input and output differ.
    read.baud = 0;
    for (const Speed &s : kSpeeds)
        if (cfgetispeed(&got) == s.constant && cfgetospeed(&got) == s.constant)
            read.baud = s.rate;
    switch (got.c_cflag & CSIZE) {
    case CS5: read.dataBits = 5; break;
    case CS6: read.dataBits = 6; break;
    case CS7: read.dataBits = 7; break;
    default: read.dataBits = 8; break;
    }
    read.parity = (got.c_cflag & PARENB) != 0;
    read.stopBits = (got.c_cflag & CSTOPB) ? 2 : 1;
    // Raw is reported only when canonical mode, echo, signal keys, XON flow, CR-to-NL mapping and
    // bit stripping are all off.
    read.raw = (got.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (got.c_iflag & (IXON | ICRNL | ISTRIP)) == 0;
    return read;
}

std::optional<Error> ReleaseSerialLine(int fd, const SavedLine &saved)
{
    // Put back as found, for the next program that opens it.
    const bool restored = !saved.valid || tcsetattr(fd, TCSANOW, &saved.settings) == 0;
    // Taken at once, because the ioctl below may overwrite errno.
    const int why = errno;
    // Exclusive use is dropped whether or not the restore worked.
    ioctl(fd, TIOCNXCL);
    // A line unplugged or hung up (EIO, ENODEV, ENXIO) keeps no settings.
    if (restored || why == EIO || why == ENODEV || why == ENXIO)
        return std::nullopt;
    return Error{ErrorCategory::Io,
                 std::string("cannot put back the line's settings as kqmon found them: ") + std::strerror(why)};
}
