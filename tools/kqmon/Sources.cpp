/*
 * Opens each box's input and, when asked, a recording file for each. OpenSources goes through the
 * boxes in order and closes what it already opened if one fails. "-" stands for standard input,
 * and a character device is opened non-blocking and set to raw 8N1 at the given speed.
 * OpenRecordings must run after OpenSources, because it compares each recording path with the
 * sources' open descriptors. CloseSource releases both descriptors of one source.
 */
#include "Sources.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string Reason(int error) { return std::strerror(error); }

// cfmakeraw turns off line editing and translation; the flags below then force 8 data bits, no
// parity, one stop bit and no hardware flow control, with modem lines ignored (CLOCAL) and the
// receiver on (CREAD).
void ConfigureSerialLine(int fd, const std::string &path, speed_t speed)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        throw SourceError{"cannot configure " + path + " as a serial line: " + Reason(errno)};
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // A read returns once one byte is there, with no timer between bytes.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // The same speed is set for both directions, and errno comes from whichever call failed.
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0)
        throw SourceError{"cannot configure " + path + " as a serial line: " + Reason(errno)};
}

Source OpenSource(const BoxSource &wanted, speed_t speed)
{
    Source s{wanted.box, wanted.path};
    // Standard input is not opened here, so CloseSource leaves descriptor 0 alone.
    if (wanted.path == "-") {
        s.name = "standard input";
        s.fd = STDIN_FILENO;
        return s;
    }
    struct stat st;
    if (stat(wanted.path.c_str(), &st) != 0)
        throw SourceError{"cannot open " + wanted.path + ": " + Reason(errno)};
    // A folder is refused here, before open, which would otherwise succeed on it read-only.
    if (S_ISDIR(st.st_mode))
        throw SourceError{"cannot read " + wanted.path + ": it is a folder"};
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_NONBLOCK
    // keeps open from waiting on modem lines.
    s.device = S_ISCHR(st.st_mode);
    const int flags = O_RDONLY | O_CLOEXEC | (s.device ? O_NOCTTY | O_NONBLOCK : 0);
    s.fd = open(wanted.path.c_str(), flags);
    if (s.fd < 0)
        throw SourceError{"cannot open " + wanted.path + ": " + Reason(errno)};
    if (s.device) {
        // On a failed configuration the descriptor is closed before the same error is rethrown, so
        // the caller never holds it.
        try {
            ConfigureSerialLine(s.fd, wanted.path, speed);
        } catch (...) {
            close(s.fd);
            throw;
        }
    }
    return s;
}

} // namespace

std::vector<Source> OpenSources(const std::vector<BoxSource> &boxes, speed_t speed)
{
    std::vector<Source> sources;
    try {
        for (const BoxSource &wanted : boxes)
            sources.push_back(OpenSource(wanted, speed));
    } catch (...) {
        for (Source &s : sources)
            CloseSource(s);
        throw;
    }
    return sources;
}

// The folder is checked before anything is created: it must exist, be a folder, and allow writing
// and searching.
void OpenRecordings(std::vector<Source> &sources, const std::string &dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        throw SourceError{"cannot record into " + dir + ": " + Reason(errno)};
    if (!S_ISDIR(st.st_mode))
        throw SourceError{"cannot record into " + dir + ": not a folder"};
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        throw SourceError{"cannot record into " + dir + ": " + Reason(errno)};

    std::vector<std::string> created;
    // Closes every recording opened so far and removes the files created, leaving the sources
    // themselves open.
    auto undo = [&]() {
        for (Source &s : sources)
            if (s.recordFd >= 0) {
                close(s.recordFd);
                s.recordFd = -1;
            }
        for (const std::string &path : created)
            unlink(path.c_str());
    };
    for (Source &s : sources) {
        // For example, box 2 with dir "rec" records into "rec/box2.bin".
        const std::string path = dir + "/box" + std::to_string(s.box) + ".bin";
        struct stat existing;
        // Device and inode are compared, so the same file under another name or link is still
        // refused.
        if (stat(path.c_str(), &existing) == 0)
            for (const Source &other : sources) {
                struct stat source;
                if (fstat(other.fd, &source) == 0 && existing.st_dev == source.st_dev &&
                    existing.st_ino == source.st_ino) {
                    undo();
                    throw SourceError{"cannot record into " + path + ": it is the source of box " +
                                      std::to_string(other.box)};
                }
            }
        s.recordFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (s.recordFd < 0) {
            // errno is saved first, because undo calls close and unlink.
            const int error = errno;
            undo();
            throw SourceError{"cannot record into " + path + ": " + Reason(error)};
        }
        created.push_back(path);
    }
}

void CloseSource(Source &source)
{
    // Only descriptors above 0 are closed, so standard input and -1 are skipped; both are reset to
    // -1, so a second call closes nothing.
    if (source.fd > STDIN_FILENO)
        close(source.fd);
    source.fd = -1;
    if (source.recordFd >= 0)
        close(source.recordFd);
    source.recordFd = -1;
}
