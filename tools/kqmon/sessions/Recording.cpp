/*
 * Records what the boxes send into a folder as one transaction. The constructor makes the folder
 * and opens one raw file per box plus the index, refusing any file that is a box's source, and
 * locks the index; a failure at any step undoes only what this run made. Commit truncates reused
 * files and writes the index header; until it runs, the destructor removes everything created.
 * Each observer call first asks Before whether a --split piece is due, then appends its encoded
 * record to record_ and writes it through WriteIndex. File failures gather in failures_ and go
 * into each piece's end record, written by EndPiece.
 */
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
    // lexically_normal keeps a trailing slash as an empty filename, as in "a/b/"; dropping it
    // makes the walk up start at "a/b" itself.
    fs::path folder = fs::path(dir).lexically_normal();
    if (!folder.has_filename()) // "a/b/"
        folder = folder.parent_path();
    // Collects every missing level up to the first that exists: for "x/y/z" with only "x" present,
    // it collects "x/y/z" then "x/y". A root is its own parent, which ends the walk there.
    for (fs::path p = folder; !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
        missing.push_back(p.string());
        if (p == p.parent_path())
            break;
    }
    // Parents first, so each create_directory finds its parent already made.
    std::reverse(missing.begin(), missing.end());
    std::vector<std::string> created;
    for (const std::string &f : missing) {
        // A false result with no error means the folder already exists, which is not a failure.
        if (!fs::create_directory(f, error) && error)
            break;
        created.push_back(f);
    }
    // A path that exists as a file ends here too, with "not a folder". The folders made so far are
    // removed innermost first, so each one is empty when removed.
    if (error || !fs::is_directory(folder, error)) {
        for (auto it = created.rbegin(); it != created.rend(); ++it)
            fs::remove(*it, error);
        throw Error{ErrorCategory::Start,
                    "cannot record into " + dir + ": " + (error ? error.message() : "not a folder")};
    }
    return created;
}

// Compares file identities rather than path texts, so another name for a source's file is refused
// as well.
void RefuseSource(const std::string &path, const platform::FileIdentity &id, const std::vector<BoxIdentity> &sources)
{
    for (const BoxIdentity &s : sources)
        if (s.identity == id)
            throw Error{ErrorCategory::Start,
                        "cannot record into " + path + ": it is the source of box " + std::to_string(s.box)};
}

} // namespace

// CreateFolders runs in the initializer list, so a failure there throws before any file is opened.
// folders_ starts with dir, the first piece.
Recording::Recording(platform::Backend &backend, Reporter &reporter, const std::string &dir,
                     const SessionHeader &header, const std::vector<BoxIdentity> &sources, bool overwrite)
    : backend_(backend), reporter_(reporter), header_(header), createdFolders_(CreateFolders(dir)),
      sources_(sources), folders_{dir}
{
    // Past this point, any throw (a refused open, a source match or a busy lock) reaches Abandon,
    // which removes only files and folders this run created.
    try {
        for (const SessionBox &b : header.boxes)
            raw_.push_back({b.box, Open(dir + "/box" + std::to_string(b.box) + ".bin", sources, overwrite)});
        index_ = std::make_unique<DurableFile>(Open(dir + "/" + kSessionIndexName, sources, overwrite));
        // Held until the index is closed: readers tell a recording still
        // going from one cut short by it, and a second recorder is kept out
        // of a folder --overwrite would otherwise let it share.
        std::string why;
        // Only Busy refuses the start. Unavailable only warns and recording goes on without a
        // lock.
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
    // The first check refuses an existing source before NewFile touches it. The second checks the
    // file that was actually opened.
    if (const auto existing = backend_.Identify(path))
        RefuseSource(path, *existing, sources);
    DurableFile file(backend_, reporter_, path, backend_.NewFile(path, overwrite));
    try {
        RefuseSource(path, file.file().Identity(), sources);
    } catch (...) {
        // Only a file NewFile created is removed, so an existing file is left as it was.
        file.file().Close();
        if (file.file().Created())
            backend_.RemoveFile(path);
        throw;
    }
    return file;
}

// Closes every open file and removes those the run created, then removes the folders it made,
// innermost first. The containers are cleared afterwards, so nothing is closed or removed twice.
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

namespace {

constexpr int64_t kHourUs = 3'600'000'000, kDayUs = 24 * kHourUs;

// Rounds down toward minus infinity, where plain division rounds toward zero. For example,
// FloorTo(25, 10) is 20, and FloorTo(-1, 10) is 0 - 10 = -10.
int64_t FloorTo(int64_t us, int64_t period) { return us / period * period - (us % period < 0 ? period : 0); }

} // namespace

// Split writes this name followed by the piece number into the header, for example "hourly 3" or
// "1000000 2".
std::string SplitRule::Name() const
{
    switch (kind) {
    case Hourly: return "hourly";
    case Daily: return "daily";
    case Size: return std::to_string(bytes);
    case None: break;
    }
    return "";
}

// The first boundary is the period edge after the session's start: a start at 10:20 with Hourly
// gives 11:00. Size never reads nextBoundaryUs_.
void Recording::Split(SplitRule rule, std::function<std::string(int64_t)> folderFor)
{
    split_ = rule;
    folderFor_ = std::move(folderFor);
    const int64_t period = rule.kind == SplitRule::Daily ? kDayUs : kHourUs;
    nextBoundaryUs_ = FloorTo(header_.startUs, period) + period;
    header_.split = rule.Name() + " 1";
}

void Recording::Before(int64_t us)
{
    if (split_.kind == SplitRule::None)
        return;
    if (split_.kind == SplitRule::Size) {
        // Records of one time stay in one piece, so that a piece is the
        // window of the whole between its start and the next one's.
        if (pieceBytes_ >= split_.bytes && us > lastUs_)
            Roll(us);
        lastUs_ = std::max(lastUs_, us);
        return;
    }
    // A record exactly on the boundary opens the new piece. The start is the floor of the record's
    // own time, so a quiet gap makes no empty pieces: with the boundary at 11:00, a record at
    // 13:05 opens a piece at 13:00, next due at 14:00.
    if (us < nextBoundaryUs_)
        return;
    const int64_t period = split_.kind == SplitRule::Daily ? kDayUs : kHourUs;
    const int64_t start = FloorTo(us, period);
    nextBoundaryUs_ = start + period;
    Roll(start);
}

// The next piece is made before the current one ends: one that cannot be
// made leaves the recording going on in the current one, said.
void Recording::Roll(int64_t startUs)
{
    // Reset even when the new piece cannot be made, so Size waits for another full piece's bytes
    // before trying again.
    pieceBytes_ = 0;
    std::string dir = folderFor_(startUs);
    // A pattern that names a folder again (%H on the next day) is not
    // meant to replace it.
    for (unsigned n = 2; backend_.Identify(dir) && n < 1000; ++n)
        dir = folderFor_(startUs) + "." + std::to_string(n);
    std::vector<std::string> created;
    std::vector<RawFile> raw;
    std::unique_ptr<DurableFile> index;
    try {
        created = CreateFolders(dir);
        for (const SessionBox &b : header_.boxes)
            raw.push_back({b.box, Open(dir + "/box" + std::to_string(b.box) + ".bin", sources_, false)});
        index = std::make_unique<DurableFile>(Open(dir + "/" + kSessionIndexName, sources_, false));
    } catch (const Error &e) {
        for (RawFile &r : raw) {
            r.file.file().Close();
            backend_.RemoveFile(r.file.path());
        }
        std::error_code ignored;
        for (auto it = created.rbegin(); it != created.rend(); ++it)
            std::filesystem::remove(*it, ignored);
        reporter_.Report(e.message + "; the recording goes on in " + folders_.back());
        return;
    }
    // The old piece's end record carries the new piece's start time. EndPiece runs before the &&
    // so it is never skipped.
    piecesOk_ = EndPiece(startUs) && piecesOk_;
    raw_ = std::move(raw);
    index_ = std::move(index);
    folders_.push_back(dir);
    // Each end record lists only its own piece's failures.
    failures_.clear();
    header_.startUs = startUs;
    header_.split = split_.Name() + " " + std::to_string(++piece_);
    // A fresh writer, so time differences start again from this piece's start, which Header sets.
    writer_ = SessionIndexWriter();
    record_ = writer_.Header(header_);
    // Source-away records go before states, so the piece replays on its own.
    for (const SessionBox &b : header_.boxes)
        if (const std::optional<std::string> away = boxes_.Away(b.box))
            writer_.SourceGone(record_, b.box, startUs, *away);
    for (const SessionBox &b : header_.boxes)
        if (const BoxState state = boxes_.State(b.box); !state.Fresh())
            writer_.State(record_, startUs, state);
    WriteIndex();
}

void Recording::Commit()
{
    // Only files that existed before are emptied, and only now, after every check has passed. A
    // failed truncate throws before the header is written.
    auto empty = [](DurableFile &f) {
        if (!f.file().Created())
            if (const std::string reason = f.file().Truncate(); !reason.empty())
                throw Error{ErrorCategory::Start, "cannot record into " + f.path() + ": " + reason};
    };
    for (RawFile &r : raw_)
        empty(r.file);
    empty(*index_);
    // Carries header_.split if Split ran before Commit.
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
    // Compared by message, so a file that keeps failing with the same reason is listed once.
    if (file.failed() && std::find(failures_.begin(), failures_.end(), file.failure()) == failures_.end())
        failures_.push_back(file.failure());
}

void Recording::Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    if (split_.kind != SplitRule::None) {
        Before(arrival.time_since_epoch().count());
        boxes_.Bytes(box, bytes, size);
        pieceBytes_ += size;
    }
    for (RawFile &r : raw_)
        if (r.box == box) {
            // A raw file that failed ends its box's part of the index; the
            // part of a chunk it took before failing is listed, at the
            // chunk's time, so the replay hands it on when it came.
            const size_t written = r.file.Write(bytes, size);
            Noticed(r.file);
            // With nothing written, no index record is made, so a replay never looks for bytes the
            // raw file lacks.
            if (written == 0)
                return;
            writer_.Chunk(record_, box, arrival.time_since_epoch().count(), written);
            WriteIndex();
        }
}

void Recording::SourceGone(unsigned box, UtcMicros time, const std::string &reason)
{
    // Before comes first, so the record lands in the piece whose window holds its time. boxes_
    // keeps the absence for the next piece's opening.
    Before(time.time_since_epoch().count());
    boxes_.Gone(box, reason);
    writer_.SourceGone(record_, box, time.time_since_epoch().count(), reason);
    WriteIndex();
}

void Recording::SourceBack(unsigned box, UtcMicros time)
{
    Before(time.time_since_epoch().count());
    boxes_.Back(box);
    writer_.SourceBack(record_, box, time.time_since_epoch().count());
    WriteIndex();
}

void Recording::State(unsigned, UtcMicros time, const BoxState &state)
{
    // The box comes from state.box, not from the first parameter.
    Before(time.time_since_epoch().count());
    boxes_.Seed(state);
    writer_.State(record_, time.time_since_epoch().count(), state);
    WriteIndex();
}

void Recording::Marker(const MarkerSeen &marker)
{
    const int64_t us = marker.arrival.time_since_epoch().count();
    Before(us);
    writer_.Marker(record_, us, marker.sentUs, marker.label, marker.fields);
    WriteIndex();
}

void Recording::Tick(platform::Clock::time_point)
{
    // Each file's failure is noticed right after its Tick, keeping failures_ in the order they
    // happened.
    for (RawFile &r : raw_) {
        r.file.Tick();
        Noticed(r.file);
    }
    index_->Tick();
    Noticed(*index_);
}

bool Recording::Finish()
{
    // Uses EndAt's time when one was given, else the backend's clock floored to microseconds. It
    // returns false if this piece or any earlier one failed.
    return EndPiece(endUs_.value_or(
               std::chrono::floor<std::chrono::microseconds>(backend_.Now()).time_since_epoch().count())) &&
           piecesOk_;
}

bool Recording::EndPiece(int64_t endUs)
{
    bool ok = true;
    // The raw files finish before the end record is written, so their failures appear in it,
    // joined with "; ".
    for (RawFile &r : raw_) {
        ok = r.file.Finish() && ok;
        Noticed(r.file);
    }
    std::string failures;
    for (const std::string &f : failures_)
        failures += (failures.empty() ? "" : "; ") + f;
    writer_.End(record_, endUs, failures);
    WriteIndex();
    return index_->Finish() && ok;
}
