// The files kqmon writes: recordings, and files written whole beside their
// place and renamed into it.
#include "System.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Descriptor.h"

namespace platform::os {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// fdatasync, and a check that the file still has a name: one without (its
// folder removed while recording) takes every write and keeps none of it.
std::string SyncDescriptor(int fd)
{
    if (fdatasync(fd) != 0)
        return Reason(errno);
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink == 0)
        return "it was deleted (was the recording folder removed?); what it held is gone";
    return "";
}

class File final : public RecordFile {
public:
    File(Descriptor fd, bool created) : fd_(std::move(fd)), created_(created) {}
    ~File() override { StopSyncer(); }

    bool Created() const override { return created_; }

    FileIdentity Identity() const override
    {
        struct stat st;
        return fstat(fd_.Get(), &st) == 0 ? IdentityOf(st) : FileIdentity{};
    }

    std::string Truncate() override { return ftruncate(fd_.Get(), 0) == 0 ? "" : Reason(errno); }

    std::string Write(const unsigned char *bytes, size_t size, size_t &written) override
    {
        written = 0;
        while (written < size) {
            const ssize_t n = write(fd_.Get(), bytes + written, size - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? Reason(errno) : "nothing written";
            written += size_t(n);
        }
        return "";
    }

    std::string Sync() override
    {
        std::string earlier;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_.wait(lock, [this] { return !asked_ && !running_; });
            earlier = std::exchange(failure_, {});
        }
        return earlier.empty() ? SyncDescriptor(fd_.Get()) : earlier;
    }

    // fdatasync waits for the disk, up to a tenth of a second and more on a
    // busy one; on the loop's thread every byte that arrives meanwhile would
    // be stamped late. The syncer thread is started at the first one.
    std::string SyncSoon() override
    {
        std::string earlier;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            earlier = std::exchange(failure_, {});
            asked_ = true;
        }
        if (!syncer_.joinable())
            StartSyncer();
        else
            asked_cv_.notify_one();
        return earlier;
    }

    std::string SyncEnded() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(failure_, {});
    }

    std::string Close() override
    {
        StopSyncer();
        if (fd_.Valid() && fd_.Reset() != 0)
            return Reason(errno);
        return "";
    }

    // An open file description's lock, not a process's (F_SETLK): closing
    // any other descriptor of the file in this process would drop that.
    LockResult Lock(std::string &why) override
    {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd_.Get(), F_OFD_SETLK, &lock) == 0)
            return LockResult::Taken;
        if (errno == EAGAIN || errno == EACCES)
            return LockResult::Busy;
        why = Reason(errno);
        return LockResult::Unavailable;
    }

private:
    void StartSyncer()
    {
        // Signals stay with the loop's thread, whose waits they interrupt.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        syncer_ = std::thread([this] { RunSyncer(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void RunSyncer()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            asked_cv_.wait(lock, [this] { return asked_ || stopping_; });
            if (!asked_)
                return;
            asked_ = false;
            running_ = true;
            lock.unlock();
            std::string reason = SyncDescriptor(fd_.Get());
            lock.lock();
            running_ = false;
            // The first failure is the one told; the file is written no more.
            if (failure_.empty())
                failure_ = std::move(reason);
            idle_.notify_all();
        }
    }

    // A sync already asked for runs first: the thread never leaves the
    // file half done.
    void StopSyncer()
    {
        if (!syncer_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        asked_cv_.notify_one();
        syncer_.join();
    }

    Descriptor fd_;
    bool created_;
    std::mutex mutex_;
    std::condition_variable asked_cv_, idle_;
    bool asked_ = false, running_ = false, stopping_ = false;
    std::string failure_; // of a sync aside, until it is told
    std::thread syncer_;  // last: joined before the rest goes
};

} // namespace

bool Locked(const std::string &path)
{
    // Not blocking, should it be a named pipe.
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd.Get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

FileIdentity IdentityOf(const struct stat &st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

std::optional<FileIdentity> IdentifyPath(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return IdentityOf(st);
}

std::unique_ptr<RecordFile> NewFile(const std::string &path, bool overwrite)
{
    Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.Valid())
        return std::make_unique<File>(std::move(fd), true);
    int error = errno;
    if (error == EEXIST) {
        // A recording is a regular file: a named pipe would block the start
        // (or take the bytes away), a device would swallow them.
        // A link is refused, not followed: its target, which may be any
        // file of the user's, is not the recording's to write.
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw Error{ErrorCategory::Start, "cannot record into " + path +
                                                  ": it is a symbolic link (kqmon records into no link; remove it)"};
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            error = EISDIR;
        else if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw Error{ErrorCategory::Start, "cannot record into " + path + ": it is not a regular file"};
        else if (!overwrite)
            throw Error{ErrorCategory::Start,
                        "cannot record into " + path + ": the file exists (--overwrite replaces it)"};
        else {
            // Not blocking, should it have become a named pipe since.
            fd = Descriptor(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.Valid()) {
                if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
                    throw Error{ErrorCategory::Start, "cannot record into " + path + ": it is not a regular file"};
                return std::make_unique<File>(std::move(fd), false);
            }
            error = errno;
        }
    }
    throw Error{ErrorCategory::Start, "cannot record into " + path + ": " + Reason(error)};
}

std::unique_ptr<RecordFile> NewFileBeside(const std::string &path, std::string &name)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = path.substr(folder.size());
    for (unsigned attempt = 0;; ++attempt) {
        name = folder + "." + base + ".kqmon-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        Descriptor fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.Valid())
            return std::make_unique<File>(std::move(fd), true);
        // Left by an earlier run of the same process number that was killed.
        if (errno != EEXIST || attempt == 100)
            throw Error{ErrorCategory::Start, "cannot write " + path + ": " + Reason(errno)};
    }
}

void RemoveFile(const std::string &path) { unlink(path.c_str()); }

std::string NewKeyFile(const std::string &path, const std::string &text, bool secret)
{
    // O_EXCL refuses anything at the name, a dangling link included, and
    // the mode is the file's from its creation: a file opened 0644 and
    // narrowed afterwards can be opened by another user in between, and
    // what that user opened stays readable.
    Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, secret ? 0600 : 0644));
    if (!fd.Valid())
        return errno == EEXIST ? "exists" : Reason(errno);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd.Get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string why = n < 0 ? Reason(errno) : "nothing written";
            unlink(path.c_str());
            return why;
        }
        written += size_t(n);
    }
    if (fsync(fd.Get()) != 0 || fd.Reset() != 0) {
        const std::string why = Reason(errno);
        unlink(path.c_str());
        return why;
    }
    return "";
}

bool StaleSocket(const std::string &path)
{
    struct stat st;
    sockaddr_un address = {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const Descriptor s(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.Valid())
        return false;
    // Refused means no one listens; a listener whose queue is full answers
    // EAGAIN instead, and one that takes it is in use.
    return connect(s.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
           errno == ECONNREFUSED;
}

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

} // namespace platform::os
