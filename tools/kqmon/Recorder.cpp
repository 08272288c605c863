/*
 * Copies each box's received bytes into one record file per source inside an existing folder. The
 * constructor refuses any record path that turns out to be one of the sources, both before and
 * after opening it, and removes what it created if anything throws. Start then truncates the
 * pre-existing files being overwritten. Chunk writes, Tick syncs at most once a second while data
 * is unsynced, and Finish syncs and closes. A failing file is marked and skipped from then on
 * while the others go on, and failure_ keeps only the first reason.
 */
#include "Recorder.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

using platform::StartError;

namespace {

void CheckFolder(const std::string &dir)
{
    std::error_code error;
    const auto status = std::filesystem::status(dir, error);
    // Covers a path that does not exist or cannot be examined.
    if (error)
        throw StartError{"cannot record into " + dir + ": " + error.message()};
    if (!std::filesystem::is_directory(status))
        throw StartError{"cannot record into " + dir + ": not a folder"};
}

} // namespace

Recorder::Recorder(const std::string &dir, const std::vector<Source> &sources, bool overwrite)
{
    CheckFolder(dir);
    // Finds the source whose file identity matches, or null.
    auto sourceBox = [&](const platform::FileIdentity &id) -> const Source * {
        for (const Source &s : sources)
            if (s.identity == id)
                return &s;
        return nullptr;
    };
    try {
        for (const Source &s : sources) {
            const std::string path = dir + "/box" + std::to_string(s.box) + ".bin";
            // Checked before and after opening: a recording never replaces a source.
            const auto existing = platform::IdentifyPath(path);
            if (const Source *other = existing ? sourceBox(*existing) : nullptr)
                throw StartError{"cannot record into " + path + ": it is the source of box " +
                                 std::to_string(other->box)};
            // With overwrite unset, Create is expected to refuse an existing file; an existing
            // file it does open is emptied only later, by Start.
            platform::RecordFile file = platform::RecordFile::Create(path, overwrite);
            files_.push_back({s.box, path, std::move(file)});
            if (const Source *other = sourceBox(files_.back().file.Identity()))
                throw StartError{"cannot record into " + path + ": it is the source of box " +
                                 std::to_string(other->box)};
        }
    } catch (...) {
        // Closes every file opened so far and removes those this run created before the exception
        // goes on.
        Abandon();
        throw;
    }
    // The first periodic sync comes at least a second after construction.
    lastSync_ = platform::Clock::now();
}

void Recorder::Start()
{
    for (File &f : files_)
        if (!f.file.Created())
            if (const std::string reason = f.file.Truncate(); !reason.empty())
                throw StartError{"cannot record into " + f.path + ": " + reason};
}

void Recorder::Abandon()
{
    for (File &f : files_) {
        f.file.Close();
        // Files that existed before are closed but kept, untouched.
        if (f.file.Created())
            platform::RemoveFile(f.path);
    }
    files_.clear();
}

Recorder::~Recorder() = default;

void Recorder::Fail(File &f, const std::string &what, const std::string &reason)
{
    std::fprintf(stderr, "kqmon: box %u: cannot %s recording %s: %s\n", f.box, what.c_str(), f.path.c_str(),
                 reason.c_str());
    f.failed = true;
    // Only the first failure is kept; later ones are printed but not stored.
    if (failure_.empty())
        failure_ = "cannot " + what + " " + f.path + ": " + reason;
}

void Recorder::Chunk(unsigned box, UtcMicros, const unsigned char *bytes, size_t size)
{
    // Every file of the chunk's box that has not failed gets the bytes; a failed file gets nothing
    // more.
    for (File &f : files_)
        if (f.box == box && !f.failed) {
            if (const std::string reason = f.file.Write(bytes, size); !reason.empty())
                Fail(f, "write", reason);
            dirty_ = true;
        }
}

void Recorder::SyncAll()
{
    for (File &f : files_)
        if (!f.failed)
            if (const std::string reason = f.file.Sync(); !reason.empty())
                Fail(f, "sync", reason);
    dirty_ = false;
}

void Recorder::Tick(platform::Clock::time_point now)
{
    // Bytes written 0.3 s after the last sync wait for the first Tick that comes a second or more
    // after that sync.
    if (dirty_ && now - lastSync_ >= std::chrono::seconds(1)) {
        SyncAll();
        lastSync_ = now;
    }
}

bool Recorder::Finish()
{
    // Syncs and then closes each file that has not failed. The result is true only if no file
    // failed at any point in the run.
    SyncAll();
    for (File &f : files_)
        if (!f.failed)
            if (const std::string reason = f.file.Close(); !reason.empty())
                Fail(f, "close", reason);
    return failure_.empty();
}
