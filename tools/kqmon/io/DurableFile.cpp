/*
 * Writes one file of a recording through a platform RecordFile, keeping the first failure and
 * saying it once; after that, Write takes nothing. Write marks bytes as unsynced, and Tick either
 * starts an aside sync a second after the last one or collects the outcome of one already started.
 * Finish syncs, closes, and puts a file written whole in place of its target. Temporary owns the
 * new file's name and removes it unless Finish cleared it. CheckTarget and CheckBindPlace throw
 * usage Errors before anything is written or bound.
 */
#include "DurableFile.h"

#include <filesystem>
#include <system_error>

#include "Messages.h"

DurableFile::DurableFile(platform::Backend &backend, Reporter &reporter, std::string path,
                         std::unique_ptr<platform::RecordFile> file)
    : backend_(&backend), reporter_(&reporter), path_(std::move(path)), file_(std::move(file)),
      lastSync_(backend.Elapsed())
{
}

DurableFile DurableFile::Replacing(platform::Backend &backend, Reporter &reporter, const std::string &path)
{
    std::string name;
    std::unique_ptr<platform::RecordFile> file = backend.NewFileBeside(path, name);
    DurableFile whole(backend, reporter, path, std::move(file));
    // The assignment lands on an empty Temporary, so nothing is removed here. A move on return
    // leaves the moved-from Temporary empty, so its destructor does not delete the new file.
    whole.temporary_ = Temporary(backend, name);
    return whole;
}

DurableFile::Temporary &DurableFile::Temporary::operator=(Temporary &&other) noexcept
{
    if (this != &other) {
        // The file this one held is removed first, so taking the other's name never leaves it
        // behind.
        Remove();
        backend = other.backend;
        path = std::exchange(other.path, {});
    }
    return *this;
}

void DurableFile::Temporary::Remove()
{
    if (!path.empty())
        backend->RemoveFile(std::exchange(path, {}));
}

void DurableFile::Fail(const std::string &what, const std::string &reason)
{
    // Only the first failure is kept and said: if a write fails and then the close fails, failure_
    // still holds the write's message.
    if (failed())
        return;
    failure_ = "cannot " + what + " " + path_ + ": " + reason;
    reporter_->Report(failure_);
}

size_t DurableFile::Write(const void *bytes, size_t size)
{
    if (failed())
        return 0;
    size_t written = 0;
    const std::string reason = file_->Write(static_cast<const unsigned char *>(bytes), size, written);
    if (!reason.empty())
        Fail("write", reason);
    dirty_ = dirty_ || written > 0;
    return written;
}

void DurableFile::Sync()
{
    // Sync also notices a file that was deleted (its folder removed):
    // what is written to it from then on is lost.
    if (const std::string reason = file_->Sync(); !reason.empty())
        Fail("make durable", reason);
    dirty_ = false;
    lastSync_ = backend_->Elapsed();
}

// The once-a-second sync runs aside (see RecordFile::SyncSoon); its failure
// is told here at the next tick, as if it had happened then.
void DurableFile::Tick()
{
    if (failed())
        return;
    std::string reason;
    // Example: with the last sync at 10.0 s, a tick at 10.4 s only polls SyncEnded. The first tick
    // at 11.0 s or later starts SyncSoon and counts the second again from then.
    if (dirty_ && backend_->Elapsed() - lastSync_ >= std::chrono::seconds(1)) {
        reason = file_->SyncSoon();
        dirty_ = false;
        lastSync_ = backend_->Elapsed();
    } else {
        reason = file_->SyncEnded();
    }
    if (!reason.empty())
        Fail("make durable", reason);
}

bool DurableFile::Finish()
{
    if (!failed())
        Sync();
    if (const std::string reason = file_->Close(); !reason.empty())
        Fail("close", reason);
    // The file is put in place only if writing, syncing and closing all went through. Clearing the
    // name keeps the Remove below from deleting the placed file. On failure, Remove deletes the
    // new file and leaves what was at path_ untouched.
    if (!temporary_.path.empty() && !failed()) {
        if (const std::string reason = backend_->PutFileInPlace(temporary_.path, path_); reason.empty())
            temporary_.path.clear();
        else
            Fail("replace", reason);
    }
    temporary_.Remove();
    return !failed();
}

namespace {

bool SamePlace(const std::string &a, const std::string &b)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // weakly_canonical resolves the existing part of each path, so two spellings of one place
    // compare equal. If the first path cannot be resolved, both are compared lexically; if only
    // the second fails, they count as different.
    const fs::path first = fs::weakly_canonical(a, error);
    if (error)
        return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
    const fs::path second = fs::weakly_canonical(b, error);
    return !error && first == second;
}

} // namespace

void CheckTarget(platform::Backend &backend, const std::string &what, const std::string &path,
                 const std::vector<KeptFile> &kept, bool overwrite)
{
    namespace fs = std::filesystem;
    const auto refuse = [&](const std::string &why) {
        throw Error{ErrorCategory::Usage, "cannot write " + what + " " + path + ": " + why};
    };
    // A kept file is matched by identity where both exist, which also catches another name for the
    // same file. It is matched by path where it is yet to be written.
    const std::optional<platform::FileIdentity> identity = backend.Identify(path);
    for (const KeptFile &k : kept)
        if ((identity && k.identity && *identity == *k.identity) || (!k.path.empty() && SamePlace(k.path, path)))
            refuse("it is " + k.what);
    std::error_code error;
    // Put in place, the new file would replace the link and leave what it
    // names as it was: the two names would then disagree.
    if (fs::is_symlink(fs::symlink_status(path, error)))
        refuse("it is a symbolic link (give the file it names, or remove the link)");
    // status follows links, so it is read only after a link was refused. A path where nothing
    // exists passes every check.
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status))
        refuse("it is a folder");
    if (fs::exists(status) && !fs::is_regular_file(status))
        refuse("it is not a regular file");
    if (fs::exists(status) && !overwrite)
        refuse("the file exists (--overwrite replaces it)");
}

void CheckBindPlace(platform::Backend &backend, const std::string &endpoint, const std::string &path,
                    const std::vector<KeptFile> &kept)
{
    namespace fs = std::filesystem;
    const auto refuse = [&](const std::string &why) {
        throw Error{ErrorCategory::Usage, "cannot publish on " + endpoint + ": " + why};
    };
    const std::optional<platform::FileIdentity> identity = backend.Identify(path);
    for (const KeptFile &k : kept)
        if ((identity && k.identity && *identity == *k.identity) || (!k.path.empty() && SamePlace(k.path, path)))
            refuse(path + " is " + k.what);
    std::error_code error;
    // symlink_status makes a link at the path count as something there. A missing path is the only
    // error let through, since then nothing is there to be removed.
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        refuse("cannot look at " + path + ": " + error.message());
    if (!fs::exists(status) || backend.StaleSocket(path))
        return;
    refuse(path + (fs::is_socket(status) ? " is a socket in use" : " exists") +
           ", and binding there would remove it; name a path where nothing is (a socket nothing listens on is "
           "replaced)");
}
