#pragma once
// One file of a recording, written as bytes arrive. Made durable at most
// once a second while bytes arrive (often enough that a machine going down
// costs about a second, rarely enough that a fast line does not wait on the
// disk), aside from the read loop where the backend can, and at the end,
// waited for. The first failure is said once, on standard error;
// after it the file is written no more.
//
// A file kqmon writes whole (the plot, the BIDS sidecar) is written under a
// new name beside its place and put there only once complete: a run that
// is refused or fails leaves what was there as it was.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"
#include "Messages.h"

class DurableFile {
public:
    // A failure is said to `reporter` once, when it happens.
    DurableFile(platform::Backend &backend, Reporter &reporter, std::string path,
                std::unique_ptr<platform::RecordFile> file);
    // A file written whole: its bytes go to a new file beside `path`, which
    // Finish() puts in place of `path`. Dropped before, or failed, the new
    // file is removed. Throws a start Error.
    static DurableFile Replacing(platform::Backend &backend, Reporter &reporter, const std::string &path);

    const std::string &path() const { return path_; }
    const platform::RecordFile &file() const { return *file_; }
    platform::RecordFile &file() { return *file_; }

    // The bytes written: all of them, fewer when the file fails on the way
    // (a full disk may take part of them), none once it has failed.
    size_t Write(const void *bytes, size_t size);
    // Starts making the bytes written durable when a second has passed since
    // the last time, and tells the failure of one started before.
    void Tick();
    // Makes the file durable and closes it (and puts a file written whole in
    // its place); false when it failed at any time.
    bool Finish();

    bool failed() const { return !failure_.empty(); }
    // What failed, "cannot write PATH: reason", or empty.
    const std::string &failure() const { return failure_; }

private:
    void Sync();
    void Fail(const std::string &what, const std::string &reason);

    // The new file beside path_ until it is put in place; removed with the
    // DurableFile otherwise. Declared before file_, which is closed first.
    struct Temporary {
        platform::Backend *backend = nullptr;
        std::string path;
        Temporary() = default;
        Temporary(platform::Backend &b, std::string p) : backend(&b), path(std::move(p)) {}
        Temporary(Temporary &&other) noexcept : backend(other.backend), path(std::exchange(other.path, {})) {}
        Temporary &operator=(Temporary &&other) noexcept;
        ~Temporary() { Remove(); }
        void Remove();
    };

    platform::Backend *backend_;
    Reporter *reporter_;
    std::string path_;
    Temporary temporary_;
    std::unique_ptr<platform::RecordFile> file_;
    std::string failure_;
    bool dirty_ = false;
    platform::Monotonic::time_point lastSync_;
};

// A file a file written whole must never replace: a source of the run or a
// file of the session it replays or records. Known by its identity where it
// exists, by its path where it is yet to be written.
struct KeptFile {
    std::string what; // "the source of box 0", in words
    std::optional<platform::FileIdentity> identity;
    std::string path; // empty: known by identity only
};

// Checks the place of a file written whole (`what`: "the plot") before
// anything is written: it must not be one of `kept`, a folder or other than
// a regular file, nor, without `overwrite`, an existing file. Throws
// a usage Error.
void CheckTarget(platform::Backend &backend, const std::string &what, const std::string &path,
                 const std::vector<KeptFile> &kept, bool overwrite);

// Checks the path a local socket is to be bound at (`endpoint`:
// --publish ipc://PATH). ZeroMQ removes whatever is at the path before it
// binds there, so it must be nothing, or a socket nothing listens on (one
// a killed program left behind, which is replaced); never one of `kept`.
// Throws a usage Error naming the endpoint.
void CheckBindPlace(platform::Backend &backend, const std::string &endpoint, const std::string &path,
                    const std::vector<KeptFile> &kept);
