/*
 * Wraps a record file so that its writes are made durable about once a second rather than on each
 * write. Write marks the file dirty, Tick syncs it once a second has passed since the last sync,
 * and Finish syncs a last time and closes it. The first failure is reported and kept. After it,
 * Write returns 0 and Tick stops syncing.
 */
#include "DurableFile.h"

#include "Messages.h"

DurableFile::DurableFile(std::string path, platform::RecordFile file)
    : path_(std::move(path)), file_(std::move(file)), lastSync_(std::chrono::steady_clock::now())
{
}

void DurableFile::Fail(const std::string &what, const std::string &reason)
{
    // Only the first failure is kept and reported, so failure_ names the first cause.
    if (failed())
        return;
    failure_ = "cannot " + what + " " + path_ + ": " + reason;
    messages::Report(failure_);
}

size_t DurableFile::Write(const void *bytes, size_t size)
{
    if (failed())
        return 0;
    size_t written = 0;
    const std::string reason = file_.Write(static_cast<const unsigned char *>(bytes), size, written);
    if (!reason.empty())
        Fail("write", reason);
    // Bytes written before an error still leave the file dirty.
    dirty_ = dirty_ || written > 0;
    return written;
}

void DurableFile::Sync()
{
    // Sync also notices a file that was deleted (its folder removed):
    // what is written to it from then on is lost.
    if (const std::string reason = file_.Sync(); !reason.empty())
        Fail("make durable", reason);
    // dirty_ is cleared even after a failed sync. failed() then keeps Tick from trying again.
    dirty_ = false;
    lastSync_ = std::chrono::steady_clock::now();
}

void DurableFile::Tick()
{
    if (dirty_ && !failed() && std::chrono::steady_clock::now() - lastSync_ >= std::chrono::seconds(1))
        Sync();
}

bool DurableFile::Finish()
{
    if (!failed())
        Sync();
    // Close runs even after a failure. Its error is recorded only if nothing failed before.
    if (const std::string reason = file_.Close(); !reason.empty())
        Fail("close", reason);
    return !failed();
}
