// The process: standard streams made safe, and the stop signals turned into
// bytes on a pipe that every wait watches.
#include "System.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

// Written to by the stop handler, waited on with the sources, so a stop is
// seen in every state of the loop; both ends non-blocking.
int stopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    (void)!write(stopPipe[1], &byte, 1);
    errno = saved;
}

// Ends the process before anything else began, saying why with write(2):
// the standard streams are not all there yet, and stdio would buffer for
// the one that takes the number it frees.
[[noreturn]] void Abandon(const char *what)
{
    const std::string line = std::string("kqmon: ") + what + ": " + std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(1);
}

} // namespace

int os::StopSignals() { return stopPipe[0]; }

namespace {

// Past this a column asks for transparent huge pages: a 4 KiB page fault
// costs microseconds on a virtual machine, and a week's columns are
// hundreds of MB. Below it, a small session is not made to hold 2 MB pages.
constexpr size_t kLargeColumn = size_t(4) << 20;

void *Mapped(void *p, size_t bytes)
{
    if (p == MAP_FAILED)
        return nullptr;
    if (bytes >= kLargeColumn)
        (void)madvise(p, bytes, MADV_HUGEPAGE); // a hint: without it, plain pages
    return p;
}

} // namespace

void *ReserveColumn(size_t bytes)
{
    return Mapped(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), bytes);
}

// mremap moves the pages themselves, not their contents.
void *GrowColumn(void *column, size_t bytes, size_t newBytes)
{
    return Mapped(mremap(column, bytes, newBytes, MREMAP_MAYMOVE), newBytes);
}

void FreeColumn(void *column, size_t bytes) { munmap(column, bytes); }

void PrepareProcess()
{
    // A closed standard stream would hand its number to the next open, and
    // a recording could then receive the printed table.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = open("/dev/null", O_RDWR);
            if (null != fd) // the lowest free number is fd; anything else is beyond repair
                Abandon("cannot open /dev/null in place of a closed standard stream");
        }
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        Abandon("cannot make the pipe that tells a stop");
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The terminal closed: end the run as for any stop, everything flushed;
    // under nohup (SIGHUP ignored) go on as asked.
    struct sigaction hangUp = {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
    // A closed reader of standard output is a write error like any other.
    signal(SIGPIPE, SIG_IGN);
    // Likewise a recording past the file size limit (ulimit -f): the write
    // fails and is reported, instead of the signal ending kqmon.
    signal(SIGXFSZ, SIG_IGN);
}

} // namespace platform
