#include "Recording.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// Creates `dir` and the parents it lacks; returns the folders it made,
// outermost first.
std::vector<std::string> CreateFolders(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> missing;
    std::error_code error;
    fs::path folder = fs::path(dir).lexically_normal();
    if (!folder.has_filename()) // "a/b/"
        folder = folder.parent_path();
    for (fs::path p = folder; !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
        missing.push_back(p.string());
        if (p == p.parent_path())
            break;
    }
    std::reverse(missing.begin(), missing.end());
    std::vector<std::string> created;
    for (const std::string &f : missing) {
        if (!fs::create_directory(f, error) && error)
            break;
        created.push_back(f);
    }
    if (error || !fs::is_directory(folder, error)) {
        for (auto it = created.rbegin(); it != created.rend(); ++it)
            fs::remove(*it, error);
        throw Error{ErrorCategory::Start,
                    "cannot record into " + dir + ": " + (error ? error.message() : "not a folder")};
    }
    return created;
}

void RefuseSource(const std::string &path, const platform::FileIdentity &id, const std::vector<BoxIdentity> &sources)
{
    for (const BoxIdentity &s : sources)
        if (s.identity == id)
            throw Error{ErrorCategory::Start,
                        "cannot record into " + path + ": it is the source of box " + std::to_string(s.box)};
}

} // namespace

Recording::Recording(platform::Backend &backend, Reporter &reporter, const std::string &dir,
                     const SessionHeader &header, const std::vector<BoxIdentity> &sources, bool overwrite)
    : backend_(backend), reporter_(reporter), header_(header), createdFolders_(CreateFolders(dir))
{
    try {
        for (const SessionBox &b : header.boxes)
            raw_.push_back({b.box, Open(dir + "/box" + std::to_string(b.box) + ".bin", sources, overwrite)});
        index_ = std::make_unique<DurableFile>(Open(dir + "/" + kSessionIndexName, sources, overwrite));
        // Held until the index is closed: readers tell a recording still
        // going from one cut short by it, and a second recorder is kept out
        // of a folder --overwrite would otherwise let it share.
        std::string why;
        switch (index_->file().Lock(why)) {
        case platform::RecordFile::LockResult::Taken:
            break;
        case platform::RecordFile::LockResult::Busy:
            throw Error{ErrorCategory::Start, "cannot record into " + index_->path() +
                                                  ": another kqmon is recording into it (it holds its lock)"};
        case platform::RecordFile::LockResult::Unavailable:
            reporter_.Report(index_->path() + ": cannot lock it (" + why +
                             "), so a replay cannot tell this recording is still going");
            break;
        }
    } catch (...) {
        Abandon();
        throw;
    }
}

Recording::~Recording()
{
    if (!committed_)
        Abandon();
}

// Checked before and after opening: a recording never replaces a source.
DurableFile Recording::Open(const std::string &path, const std::vector<BoxIdentity> &sources, bool overwrite)
{
    if (const auto existing = backend_.Identify(path))
        RefuseSource(path, *existing, sources);
    DurableFile file(backend_, reporter_, path, backend_.NewFile(path, overwrite));
    try {
        RefuseSource(path, file.file().Identity(), sources);
    } catch (...) {
        file.file().Close();
        if (file.file().Created())
            backend_.RemoveFile(path);
        throw;
    }
    return file;
}

void Recording::Abandon()
{
    auto drop = [this](DurableFile &f) {
        f.file().Close();
        if (f.file().Created())
            backend_.RemoveFile(f.path());
    };
    for (RawFile &r : raw_)
        drop(r.file);
    if (index_)
        drop(*index_);
    raw_.clear();
    index_.reset();
    std::error_code ignored;
    for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it)
        std::filesystem::remove(*it, ignored);
    createdFolders_.clear();
}

void Recording::Commit()
{
    auto empty = [](DurableFile &f) {
        if (!f.file().Created())
            if (const std::string reason = f.file().Truncate(); !reason.empty())
                throw Error{ErrorCategory::Start, "cannot record into " + f.path() + ": " + reason};
    };
    for (RawFile &r : raw_)
        empty(r.file);
    empty(*index_);
    record_ = writer_.Header(header_);
    WriteIndex();
    if (index_->failed())
        throw Error{ErrorCategory::Start, "cannot record into " + index_->path() + ": " + index_->failure()};
    committed_ = true;
}

void Recording::WriteIndex()
{
    index_->Write(record_.data(), record_.size());
    record_.clear();
    Noticed(*index_);
}

void Recording::Noticed(const DurableFile &file)
{
    if (file.failed() && std::find(failures_.begin(), failures_.end(), file.failure()) == failures_.end())
        failures_.push_back(file.failure());
}

void Recording::Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    for (RawFile &r : raw_)
        if (r.box == box) {
            // A raw file that failed ends its box's part of the index; the
            // part of a chunk it took before failing is listed, at the
            // chunk's time, so the replay hands it on when it came.
            const size_t written = r.file.Write(bytes, size);
            Noticed(r.file);
            if (written == 0)
                return;
            writer_.Chunk(record_, box, arrival.time_since_epoch().count(), written);
            WriteIndex();
        }
}

void Recording::SourceGone(unsigned box, UtcMicros time, const std::string &reason)
{
    writer_.SourceGone(record_, box, time.time_since_epoch().count(), reason);
    WriteIndex();
}

void Recording::SourceBack(unsigned box, UtcMicros time)
{
    writer_.SourceBack(record_, box, time.time_since_epoch().count());
    WriteIndex();
}

void Recording::Tick(platform::Clock::time_point)
{
    for (RawFile &r : raw_) {
        r.file.Tick();
        Noticed(r.file);
    }
    index_->Tick();
    Noticed(*index_);
}

bool Recording::Finish()
{
    bool ok = true;
    for (RawFile &r : raw_) {
        ok = r.file.Finish() && ok;
        Noticed(r.file);
    }
    std::string failures;
    for (const std::string &f : failures_)
        failures += (failures.empty() ? "" : "; ") + f;
    writer_.End(record_, std::chrono::floor<std::chrono::microseconds>(backend_.Now()).time_since_epoch().count(), failures);
    WriteIndex();
    return index_->Finish() && ok;
}
