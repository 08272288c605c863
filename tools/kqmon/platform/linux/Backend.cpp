// The Linux backend: poll over non-blocking descriptors (the stop signals'
// pipe among them), termios for serial lines, and the units beside this one
// for files, ports and connections.
#include "System.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Descriptor.h"
#include "SerialLine.h"
#include "TcpConnection.h"

namespace platform {
namespace os {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// A serial device refused for want of permission: the first wall of every
// user who is not root. Its group (dialout, uucp, tty...) is the way in.
std::string PermissionHint(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return "";
    const group *g = getgrgid(st.st_gid);
    if (!g || st.st_gid == 0)
        return "";
    const std::string name = g->gr_name;
    return "; the device belongs to the group " + name + ": join it with 'sudo usermod -aG " + name +
           " $USER' and log in again";
}



} // namespace

// ---- sources and standard output

namespace {

struct Source {
    std::string path;
    Descriptor owned; // empty for standard input, which is not ours to close
    int fd = -1;
    bool device = false; // a terminal device: its end is a hang-up, not a plain end
    bool claimed = false;
    SavedLine saved; // the line's settings as found, put back on close
    std::unique_ptr<TcpConnection> tcp; // a serial server's connection, which reads for itself
};

NodeType TypeOf(const struct stat &st, int fd)
{
    if (S_ISDIR(st.st_mode))
        return NodeType::Folder;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return NodeType::File;
    if (S_ISCHR(st.st_mode))
        return isatty(fd) ? NodeType::SerialDevice : NodeType::OtherDevice;
    return NodeType::Pipe;
}

// Standard output or standard error, written without waiting.
struct Stream {
    int number = -1;     // 1 or 2
    int fd = -1;         // what is written to
    Descriptor reopened; // the stream opened again, non-blocking, when it can be
    int restoreFlags = -1; // else its flags before O_NONBLOCK was set on it

    explicit Stream(int n) : number(n), fd(n)
    {
        struct stat st;
        if (fstat(number, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
            return; // a file takes writes without waiting for a reader
        // O_NONBLOCK on the descriptor itself would also change it for the
        // programs that share it (the shell, the other stream on the same
        // terminal); an open file of our own has its own flags.
        Descriptor own(open(("/proc/self/fd/" + std::to_string(number)).c_str(),
                            O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat ownSt;
        if (own.Valid() && fstat(own.Get(), &ownSt) == 0 && IdentityOf(ownSt) == IdentityOf(st)) {
            reopened = std::move(own);
            fd = reopened.Get();
            return;
        }
        const int flags = fcntl(number, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(number, F_SETFL, flags | O_NONBLOCK) == 0)
            restoreFlags = flags;
    }
    ~Stream()
    {
        if (restoreFlags >= 0)
            fcntl(number, F_SETFL, restoreFlags);
    }

    Written Write(const char *bytes, size_t size)
    {
        Written w;
        for (;;) {
            const ssize_t n = write(fd, bytes, size);
            if (n >= 0)
                w.size = size_t(n);
            else if (errno == EINTR)
                continue;
            else if (errno == EPIPE)
                w.closed = true;
            else if (errno != EAGAIN)
                w.error = Reason(errno);
            return w;
        }
    }
};

} // namespace

struct System::State {
    std::vector<Source> sources_;
    // Made on first use: a backend used only for files (the session
    // library's) leaves the process's standard streams alone.
    std::optional<Stream> out_, err_;
    Stream &Out() { return out_ ? *out_ : out_.emplace(STDOUT_FILENO); }
    Stream &Err() { return err_ ? *err_ : err_.emplace(STDERR_FILENO); }

    Opened Add(Source s)
    {
        struct stat st;
        if (fstat(s.fd, &st) != 0)
            throw Error{ErrorCategory::Start, "cannot read " + s.path + ": " + Reason(errno)};
        Opened opened{sources_.size(), TypeOf(st, s.fd), IdentityOf(st)};
        s.device = opened.type == NodeType::SerialDevice;
        sources_.push_back(std::move(s));
        return opened;
    }
};

Written System::WriteOutput(const char *bytes, size_t size) { return state_->Out().Write(bytes, size); }
Written System::WriteErrors(const char *bytes, size_t size) { return state_->Err().Write(bytes, size); }

System::System() : state_(std::make_unique<State>()) {}

System::~System()
{
    // Closed by now where kqmon ran to its end, which says what failed;
    // these are what an exception left open, with nobody left to tell.
    for (size_t i = 0; i < state_->sources_.size(); ++i)
        (void)Close(i);
}

Opened System::OpenStandardInput()
{
    Source s;
    s.path = "standard input";
    s.fd = STDIN_FILENO;
    return state_->Add(std::move(s));
}

Opened System::Open(const std::string &path)
{
    Source s;
    s.path = path;
    // Never blocking: a named pipe without a writer or a device waiting for
    // its carrier would otherwise hold the start, deaf to signals.
    s.owned = Descriptor(open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!s.owned.Valid()) {
        if (errno == EBUSY)
            throw Error{ErrorCategory::Start,
                        "cannot open " + path + ": another program has claimed it (" + Reason(errno) + ")"};
        const int error = errno;
        throw Error{ErrorCategory::Start, "cannot open " + path + ": " + Reason(error) +
                                              (error == EACCES || error == EPERM ? PermissionHint(path) : "")};
    }
    s.fd = s.owned.Get();
    return state_->Add(std::move(s));
}

LineSettings System::ClaimLine(size_t source, unsigned baud)
{
    Source &s = state_->sources_[source];
    s.claimed = true;
    return ClaimSerialLine(s.fd, s.path, baud, s.saved);
}

Opened System::Connect(const std::string &host, const std::string &port)
{
    Source s;
    s.path = host + ":" + port;
    s.tcp = std::make_unique<TcpConnection>(host, port);
    const Opened opened{state_->sources_.size(), NodeType::Pipe, {}};
    state_->sources_.push_back(std::move(s));
    return opened;
}

std::optional<FileIdentity> System::Resolved(size_t source)
{
    const Source &s = state_->sources_[source];
    return s.tcp ? s.tcp->Identity() : std::nullopt;
}

bool System::Connected(size_t source)
{
    const Source &s = state_->sources_[source];
    return s.tcp && s.tcp->Connected();
}

std::string System::Send(size_t source, const unsigned char *bytes, size_t size)
{
    Source &s = state_->sources_[source];
    return s.tcp ? s.tcp->Send(bytes, size) : "not connected";
}

std::optional<size_t> System::Watch(intptr_t handle)
{
    Source s;
    s.path = "a watched descriptor";
    s.fd = int(handle); // not owned: Close forgets it
    const size_t source = state_->sources_.size();
    state_->sources_.push_back(std::move(s));
    return source;
}

Wake System::Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
              std::chrono::milliseconds timeout)
{
    std::vector<pollfd> fds{{StopSignals(), POLLIN, 0}};
    std::vector<size_t> polled;
    Wake wake;
    for (size_t i : sources) {
        const Source &s = state_->sources_[i];
        if (s.tcp && s.tcp->Fd() < 0) {
            wake.readable.push_back(i); // no address took the connection: Read says why
            timeout = std::chrono::milliseconds(0);
        } else if (s.tcp) {
            fds.push_back({s.tcp->Fd(), s.tcp->Events(), 0});
            polled.push_back(i);
        } else if (s.fd >= 0) {
            fds.push_back({s.fd, POLLIN, 0});
            polled.push_back(i);
        }
    }
    const size_t outputAt = fds.size();
    if (wantOutput)
        fds.push_back({state_->Out().fd, POLLOUT, 0});
    const size_t errorsAt = fds.size();
    if (wantErrors)
        fds.push_back({state_->Err().fd, POLLOUT, 0});

    if (poll(fds.data(), fds.size(), int(timeout.count())) <= 0)
        return wake; // timed out, or interrupted (a stop shows on the pipe)
    if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(StopSignals(), drain, sizeof drain) > 0) {
        }
        wake.stop = true;
    }
    for (size_t i = 0; i < polled.size(); ++i)
        if (fds[i + 1].revents != 0)
            wake.readable.push_back(polled[i]);
    // A write will say what POLLERR meant.
    wake.outputReady = wantOutput && fds[outputAt].revents != 0;
    wake.errorsReady = wantErrors && fds[errorsAt].revents != 0;
    return wake;
}

ReadResult System::Read(size_t source, unsigned char *buffer, size_t capacity)
{
    Source &s = state_->sources_[source];
    if (s.tcp)
        return s.tcp->Read(buffer, capacity);
    ReadResult r;
    const ssize_t n = read(s.fd, buffer, capacity);
    if (n > 0) {
        r.kind = ReadResult::Bytes;
        r.size = size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        r.kind = ReadResult::Nothing;
    } else if (s.device && (n == 0 || errno == EIO || errno == ENODEV || errno == ENXIO)) {
        // End of input on a serial line (EIO on a pseudo-terminal, ENODEV
        // for an adapter pulled out) is a hang-up.
        r.kind = ReadResult::Gone;
        r.error = "device hung up";
    } else if (n == 0) {
        r.kind = ReadResult::Ended;
    } else {
        r.kind = ReadResult::Failed;
        r.error = "read error: " + Reason(errno);
    }
    return r;
}

std::optional<Error> System::Close(size_t source)
{
    Source &s = state_->sources_[source];
    std::optional<Error> error;
    if (s.claimed && s.owned.Valid())
        error = ReleaseSerialLine(s.owned.Get(), s.saved);
    s.claimed = false;
    s.owned.Reset();
    s.fd = -1;
    s.tcp.reset();
    return error;
}

bool System::ErrorsToTerminal() { return isatty(STDERR_FILENO) == 1; }

unsigned System::ErrorColumns()
{
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

bool System::OutputSharesErrorTerminal()
{
    // Asked before each write to standard output: the answer cannot change.
    static const bool shared = [] {
        struct stat out, err;
        return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 && fstat(STDOUT_FILENO, &out) == 0 &&
               fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
    }();
    return shared;
}

Clock::time_point System::Now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                         std::chrono::nanoseconds(now.tv_nsec)));
}

bool System::OutputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool System::OutputTakesColour()
{
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

} // namespace os

std::unique_ptr<Backend> SystemBackend() { return std::make_unique<os::System>(); }

} // namespace platform
