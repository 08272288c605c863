/*
 * Claims a serial device for this process and sets it to raw 8N1. ClaimSerialLine checks that the
 * descriptor is a terminal, takes an advisory flock and then the kernel's exclusive mode, writes
 * the line settings, and reads them back to find any the driver did not take. It throws StartError
 * at the first step that fails. ReleaseSerialLine only ends the exclusive mode.
 */
#include "SerialLine.h"

#include <cerrno>
#include <cstring>

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "../Platform.h"

using platform::StartError;

namespace {

// Maps each rate the switch lists to its termios constant; any other value, 9600 included, gets
// B9600.
speed_t SpeedForBaud(unsigned baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B9600;
    }
}

std::string Reason(int error) { return std::strerror(error); }

} // namespace

void ClaimSerialLine(int fd, const std::string &path, unsigned baud)
{
    // Pipes and plain files are refused here, before any lock is taken, since the termios calls
    // below only work on a terminal.
    if (!isatty(fd))
        throw StartError{"cannot configure " + path + " as a serial line: it is not a serial device"};
    // flock for programs that honour it, TIOCEXCL for every later open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        throw StartError{"cannot use " + path + ": another program is reading it" +
                         (errno == EWOULDBLOCK ? std::string() : " (" + Reason(errno) + ")")};
    if (ioctl(fd, TIOCEXCL) != 0)
        throw StartError{"cannot claim " + path + " for kqmon alone: " + Reason(errno)};

    termios wanted;
    if (tcgetattr(fd, &wanted) != 0)
        throw StartError{"cannot configure " + path + " as a serial line: " + Reason(errno)};
    // cfmakeraw turns off echo, line editing, signals and input translation. The next two lines
    // also clear hardware flow control and set 8 bits, no parity and one stop bit; CLOCAL ignores
    // the modem control lines and CREAD turns the receiver on.
    cfmakeraw(&wanted);
    wanted.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    wanted.c_cflag |= CS8 | CLOCAL | CREAD;
    // A read returns once one byte has come, with no timer between bytes.
    wanted.c_cc[VMIN] = 1;
    wanted.c_cc[VTIME] = 0;
    const speed_t speed = SpeedForBaud(baud);
    if (cfsetispeed(&wanted, speed) != 0 || cfsetospeed(&wanted, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &wanted) != 0)
        throw StartError{"cannot configure " + path + " as a serial line: " + Reason(errno)};

    // tcsetattr succeeds when any one change applied: read the settings back.
    termios got;
    if (tcgetattr(fd, &got) != 0)
        throw StartError{"cannot configure " + path + " as a serial line: " + Reason(errno)};
    // Names every setting that did not stick, comma-separated: a driver that kept parity and two
    // stop bits gives "no parity, 1 stop bit".
    std::string missed;
    auto check = [&](bool applied, const char *what) {
        if (!applied)
            missed += missed.empty() ? what : std::string(", ") + what;
    };
    check(cfgetispeed(&got) == speed && cfgetospeed(&got) == speed, ("speed " + std::to_string(baud)).c_str());
    check((got.c_cflag & CSIZE) == CS8, "8 data bits");
    check((got.c_cflag & PARENB) == 0, "no parity");
    check((got.c_cflag & CSTOPB) == 0, "1 stop bit");
    check((got.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (got.c_iflag & (IXON | ICRNL | ISTRIP)) == 0,
          "raw mode");
    if (!missed.empty())
        throw StartError{"cannot configure " + path + " as a serial line: the device did not take " + missed};
}

// The result of the ioctl is not checked.
void ReleaseSerialLine(int fd) { ioctl(fd, TIOCNXCL); }
