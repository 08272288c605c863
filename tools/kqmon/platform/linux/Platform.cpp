// The POSIX side of kqmon: poll over non-blocking descriptors, a self-pipe
// for stop signals, termios for serial lines.
#include "../Platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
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

FileIdentity IdentityOf(const struct stat &st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }


} // namespace

void PrepareProcess()
{
    // A closed standard stream would hand its number to the next open, and
    // a recording could then receive the printed table.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = open("/dev/null", O_RDWR);
            if (null != fd) // the lowest free number is fd; anything else is beyond repair
                _exit(1);
        }
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        _exit(1);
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

std::optional<FileIdentity> IdentifyPath(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return IdentityOf(st);
}

// ---- recordings

struct RecordFile::Handle {
    Descriptor fd;
};

RecordFile::RecordFile(std::unique_ptr<Handle> handle, bool created) : handle_(std::move(handle)), created_(created) {}
RecordFile::RecordFile(RecordFile &&) noexcept = default;
RecordFile &RecordFile::operator=(RecordFile &&) noexcept = default;
RecordFile::~RecordFile() = default;

RecordFile RecordFile::Create(const std::string &path, bool overwrite)
{
    auto handle = std::make_unique<Handle>();
    handle->fd = Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (handle->fd.Valid())
        return RecordFile(std::move(handle), true);
    int error = errno;
    if (error == EEXIST) {
        // A recording is a regular file: a named pipe would block the start
        // (or take the bytes away), a device would swallow them.
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            error = EISDIR;
        else if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw StartError{"cannot record into " + path + ": it is not a regular file"};
        else if (!overwrite)
            throw StartError{"cannot record into " + path + ": the file exists (--overwrite replaces it)"};
        else {
            // Not blocking, should it have become a named pipe since.
            handle->fd = Descriptor(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (handle->fd.Valid()) {
                if (fstat(handle->fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
                    throw StartError{"cannot record into " + path + ": it is not a regular file"};
                return RecordFile(std::move(handle), false);
            }
            error = errno;
        }
    }
    throw StartError{"cannot record into " + path + ": " + Reason(error)};
}

RecordFile RecordFile::CreateBeside(const std::string &path, std::string &name)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = path.substr(folder.size());
    for (unsigned attempt = 0;; ++attempt) {
        name = folder + "." + base + ".kqmon-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        auto handle = std::make_unique<Handle>();
        handle->fd = Descriptor(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (handle->fd.Valid())
            return RecordFile(std::move(handle), true);
        // Left by an earlier run of the same process number that was killed.
        if (errno != EEXIST || attempt == 100)
            throw StartError{"cannot write " + path + ": " + Reason(errno)};
    }
}

FileIdentity RecordFile::Identity() const
{
    struct stat st;
    return fstat(handle_->fd.Get(), &st) == 0 ? IdentityOf(st) : FileIdentity{};
}

std::string RecordFile::Truncate() { return ftruncate(handle_->fd.Get(), 0) == 0 ? "" : Reason(errno); }

std::string RecordFile::Write(const unsigned char *bytes, size_t size, size_t &written)
{
    written = 0;
    while (written < size) {
        const ssize_t n = write(handle_->fd.Get(), bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? Reason(errno) : "nothing written";
        written += size_t(n);
    }
    return "";
}

std::string RecordFile::Sync()
{
    if (fdatasync(handle_->fd.Get()) != 0)
        return Reason(errno);
    // A file without a name (its folder removed while recording) takes
    // every write and keeps none of it.
    struct stat st;
    if (fstat(handle_->fd.Get(), &st) == 0 && st.st_nlink == 0)
        return "it was deleted (was the recording folder removed?); what it held is gone";
    return "";
}

std::string RecordFile::Close()
{
    if (handle_ && handle_->fd.Valid() && handle_->fd.Reset() != 0)
        return Reason(errno);
    return "";
}

void RemoveFile(const std::string &path) { unlink(path.c_str()); }

std::string PutFileInPlace(const std::string &from, const std::string &to)
{
    if (rename(from.c_str(), to.c_str()) != 0)
        return Reason(errno);
    // The new name is durable once its folder is.
    const size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    const Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid() || fsync(dir.Get()) != 0)
        return Reason(errno);
    return "";
}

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

struct Io::State {
    std::vector<Source> sources;
    Stream out{STDOUT_FILENO};
    Stream err{STDERR_FILENO};

    Opened Add(Source s)
    {
        struct stat st;
        if (fstat(s.fd, &st) != 0)
            throw StartError{"cannot read " + s.path + ": " + Reason(errno)};
        Opened opened{sources.size(), TypeOf(st, s.fd), IdentityOf(st)};
        s.device = opened.type == NodeType::SerialDevice;
        sources.push_back(std::move(s));
        return opened;
    }
};

Io::Io() : state_(std::make_unique<State>()) {}

Io::~Io()
{
    for (size_t i = 0; i < state_->sources.size(); ++i)
        Close(i);
}

Opened Io::OpenStandardInput()
{
    Source s;
    s.path = "standard input";
    s.fd = STDIN_FILENO;
    return state_->Add(std::move(s));
}

Opened Io::Open(const std::string &path)
{
    Source s;
    s.path = path;
    // Never blocking: a named pipe without a writer or a device waiting for
    // its carrier would otherwise hold the start, deaf to signals.
    s.owned = Descriptor(open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!s.owned.Valid()) {
        if (errno == EBUSY)
            throw StartError{"cannot open " + path + ": another program has claimed it (" + Reason(errno) + ")"};
        const int error = errno;
        throw StartError{"cannot open " + path + ": " + Reason(error) +
                         (error == EACCES || error == EPERM ? PermissionHint(path) : "")};
    }
    s.fd = s.owned.Get();
    return state_->Add(std::move(s));
}

LineSettings Io::ClaimLine(size_t source, unsigned baud)
{
    Source &s = state_->sources[source];
    s.claimed = true;
    return ClaimSerialLine(s.fd, s.path, baud, s.saved);
}

Opened Io::Connect(const std::string &host, const std::string &port, const std::string &name)
{
    Source s;
    s.path = name;
    s.tcp = std::make_unique<TcpConnection>(host, port, name);
    const Opened opened{state_->sources.size(), NodeType::Pipe, s.tcp->Identity()};
    state_->sources.push_back(std::move(s));
    return opened;
}

bool Io::Connected(size_t source)
{
    const Source &s = state_->sources[source];
    return s.tcp && s.tcp->Connected();
}

std::string Io::Send(size_t source, const unsigned char *bytes, size_t size)
{
    Source &s = state_->sources[source];
    return s.tcp ? s.tcp->Send(bytes, size) : "not connected";
}

Wake Io::Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
              std::chrono::milliseconds timeout)
{
    std::vector<pollfd> fds{{stopPipe[0], POLLIN, 0}};
    std::vector<size_t> polled;
    Wake wake;
    for (size_t i : sources) {
        const Source &s = state_->sources[i];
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
        fds.push_back({state_->out.fd, POLLOUT, 0});
    const size_t errorsAt = fds.size();
    if (wantErrors)
        fds.push_back({state_->err.fd, POLLOUT, 0});

    if (poll(fds.data(), fds.size(), int(timeout.count())) <= 0)
        return wake; // timed out, or interrupted (a stop shows on the pipe)
    if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(stopPipe[0], drain, sizeof drain) > 0) {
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

ReadResult Io::Read(size_t source, unsigned char *buffer, size_t capacity)
{
    Source &s = state_->sources[source];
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

void Io::Close(size_t source)
{
    Source &s = state_->sources[source];
    if (s.claimed && s.owned.Valid())
        ReleaseSerialLine(s.owned.Get(), s.saved);
    s.claimed = false;
    s.owned.Reset();
    s.fd = -1;
    s.tcp.reset();
}

Written Io::WriteOutput(const char *bytes, size_t size) { return state_->out.Write(bytes, size); }
Written Io::WriteErrors(const char *bytes, size_t size) { return state_->err.Write(bytes, size); }
bool Io::ErrorsToTerminal() { return isatty(STDERR_FILENO) == 1; }

unsigned Io::ErrorColumns()
{
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

bool Io::OutputSharesErrorTerminal()
{
    // Asked before each write to standard output: the answer cannot change.
    static const bool shared = [] {
        struct stat out, err;
        return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 && fstat(STDOUT_FILENO, &out) == 0 &&
               fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
    }();
    return shared;
}

Clock::time_point Io::Now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                         std::chrono::nanoseconds(now.tv_nsec)));
}

bool OutputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool OutputTakesColour()
{
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

} // namespace platform
