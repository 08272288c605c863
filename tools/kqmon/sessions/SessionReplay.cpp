#include "SessionReplay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ios>
#include <system_error>

#include "ReplayPace.h"

namespace {

// The index and raw files are read in pieces this large: a session
// recorded in pieces of a few bytes costs no system call per piece.
constexpr size_t kReadBuffer = 256 * 1024;

// Session files are regular files. Anything else (a named pipe would block
// the open forever, a device never ends) is refused before it is opened.
void RequireRegularFile(const std::string &dir, const std::string &path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw Error{ErrorCategory::Session, "cannot replay " + dir + ": " + path + " is not a regular file"};
}

// Why `path` could not be opened: missing, or there and unreadable (no
// permission, a loop of symbolic links), with the system's reason.
std::string WhyNotOpened(const std::string &path, int openError)
{
    std::error_code error;
    const bool there = std::filesystem::exists(path, error);
    if (!error && there && openError != 0)
        error = std::error_code(openError, std::generic_category());
    return error ? error.message() : "";
}

// The system's reason for a read that failed: the stream's buffer throws
// it, naming errno, from the read that failed.
std::string ReadFailure(const std::ios_base::failure &e)
{
    return e.code().category() == std::system_category() || e.code().category() == std::generic_category()
               ? e.code().message()
               : std::string("read error");
}

// Opens `path` for reading; returns the error of a failed open.
int OpenForReading(std::ifstream &in, const std::string &path)
{
    errno = 0;
    in.open(path, std::ios::binary);
    return in ? 0 : errno;
}

} // namespace

SessionReplay::SessionReplay(const std::string &dir) : indexPath_(dir + "/" + kSessionIndexName)
{
    // The index given for its folder is an easy slip; say what to give.
    std::error_code error;
    if (std::filesystem::is_regular_file(dir, error)) {
        const std::string folder = std::filesystem::path(dir).parent_path().string();
        throw Error{ErrorCategory::Session, "cannot replay " + dir + ": --replay takes the session's folder (" +
                                                (folder.empty() ? "." : folder) + "), not a file in it"};
    }
    if (!std::filesystem::exists(dir, error) && !error)
        throw Error{ErrorCategory::Session, "cannot replay " + dir + ": no such folder"};
    RequireRegularFile(dir, indexPath_);
    // The stream's buffer is set before the open, as it requires.
    indexBuffer_ = std::make_unique<char[]>(kReadBuffer);
    index_.rdbuf()->pubsetbuf(indexBuffer_.get(), std::streamsize(kReadBuffer));
    int openError = OpenForReading(index_, indexPath_);
    if (!index_) {
        const std::string why = WhyNotOpened(indexPath_, openError);
        if (!why.empty())
            throw Error{ErrorCategory::Session, "cannot replay " + dir + ": cannot open " + indexPath_ + ": " + why};
        throw Error{ErrorCategory::Session,
                    "cannot replay " + dir + ": no " + kSessionIndexName + " (a folder written by --record)"};
    }
    reader_ = std::make_unique<SessionIndexReader>(index_);
    try {
        header_ = reader_->ReadHeader();
    } catch (const Error &e) {
        throw Error{ErrorCategory::Session, indexPath_ + ": " + e.message};
    } catch (const std::ios_base::failure &e) {
        throw Error{ErrorCategory::Session, "cannot replay " + dir + ": cannot read " + indexPath_ + ": " + ReadFailure(e)};
    }
    lastUs_ = header_.startUs;
    for (const SessionBox &b : header_.boxes) {
        const std::string path = dir + "/box" + std::to_string(b.box) + ".bin";
        RequireRegularFile(dir, path);
        auto in = std::make_unique<std::ifstream>();
        BoxFile f;
        f.box = b.box;
        f.path = path;
        // The stream reads ahead into the box's own buffer, set before the
        // open as it requires; the vector's memory stays where it is when
        // the file is moved into files_.
        f.buffer.resize(kReadBuffer);
        in->rdbuf()->pubsetbuf(reinterpret_cast<char *>(f.buffer.data()), std::streamsize(f.buffer.size()));
        openError = OpenForReading(*in, path);
        if (!*in) {
            // A lost raw file loses that box alone; one that is there and
            // cannot be read is the reader's to mend, so it is refused.
            const std::string why = WhyNotOpened(path, openError);
            if (!why.empty() || std::filesystem::exists(path, error))
                throw Error{ErrorCategory::Session,
                            "cannot replay " + dir + ": cannot open " + path + (why.empty() ? "" : ": " + why)};
            f.ended = true;
            f.why = ": no such file";
            f.buffer = {};
        } else {
            in->seekg(0, std::ios::end);
            f.left = uint64_t(std::max<std::streamoff>(in->tellg(), 0));
            in->seekg(0);
            f.in = std::move(in);
        }
        files_.push_back(std::move(f));
    }
}

// One read of the file at a time, so that the bytes a read gave before one
// failed (a disk that fails part way) are handed on, and the failure is
// kept with its reason rather than thrown through the replay.
size_t SessionReplay::BoxFile::Take(unsigned char *to, size_t size)
{
    size_t taken = 0;
    std::streambuf &file = *in->rdbuf();
    if (skipped > 0 && in) {
        file.pubseekoff(std::streamoff(skipped), std::ios::cur, std::ios::in);
        skipped = 0;
    }
    while (taken < size && in && readError.empty()) {
        try {
            if (file.sgetc() == std::char_traits<char>::eof())
                break;
        } catch (const std::ios_base::failure &e) {
            readError = ReadFailure(e);
            break;
        }
        // What the read gave is in the stream's buffer: a copy, no read.
        const auto there = size_t(std::max<std::streamsize>(file.in_avail(), 1));
        const size_t n = std::min(size - taken, there);
        taken += size_t(file.sgetn(reinterpret_cast<char *>(to + taken), std::streamsize(n)));
    }
    return taken;
}

// The chunks' sizes were checked against the file's, so what is skipped is
// there; the file is moved on only when next read, once for many chunks
// (the stream's seek counts from what was taken, whatever it read ahead).
uint64_t SessionReplay::BoxFile::Skip(uint64_t size)
{
    skipped += size;
    return size;
}

uint64_t SessionReplay::passedOver(unsigned box) const
{
    for (const BoxFile &f : files_)
        if (f.box == box)
            return f.passedOver;
    return 0;
}

uint64_t SessionReplay::position(unsigned box) const
{
    for (const BoxFile &f : files_)
        if (f.box == box)
            return f.replayed + f.beyond;
    return 0;
}

BoxState SessionReplay::StateAt(unsigned box, uint64_t at, uint64_t from, const BoxState &base) const
{
    // Enough for a box that stamps a few times a second; a box that stamps
    // rarely takes a few more reads, each reaching eight times as far back.
    constexpr uint64_t kFirstLookBack = 4096;
    std::vector<unsigned char> piece(kReadBuffer);
    std::ifstream in;
    for (const BoxFile &f : files_)
        if (f.box == box && at > from)
            in.open(f.path, std::ios::binary);
    // Follows bytes `start` to `at` of the file; a read that fails ends
    // them, as it ends the box in a replay.
    const auto follow = [&](uint64_t start, const auto &tracker) {
        in.clear();
        in.seekg(std::streamoff(start));
        for (uint64_t left = at - start; left > 0 && in;) {
            in.read(reinterpret_cast<char *>(piece.data()), std::streamsize(std::min<uint64_t>(left, piece.size())));
            const auto n = size_t(std::max<std::streamsize>(in.gcount(), 0));
            if (n == 0)
                break;
            tracker(piece.data(), n);
            left -= n;
        }
    };
    for (uint64_t back = kFirstLookBack; at - from > back && in.is_open(); back *= 8) {
        BoxStateFinder finder(box);
        follow(at - back, [&](const unsigned char *bytes, size_t n) { finder.Bytes(bytes, n); });
        if (const std::optional<BoxState> found = finder.Found(base.started))
            return *found;
    }
    BoxStateTracker tracker;
    BoxState start = base;
    start.box = box;
    tracker.Seed(start);
    if (in.is_open())
        follow(from, [&](const unsigned char *bytes, size_t n) { tracker.Bytes(box, bytes, n); });
    return tracker.State(box);
}

SessionReplay::BoxFile &SessionReplay::FileOf(unsigned box)
{
    for (BoxFile &f : files_)
        if (f.box == box)
            return f;
    throw Error{ErrorCategory::Session,
                indexPath_ + ": a record of box " + std::to_string(box) + ", which the header does not list"};
}

void SessionReplay::Remeasure(BoxFile &f)
{
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(f.path, error);
    if (!error && size > f.replayed)
        f.left = size - f.replayed;
}

void SessionReplay::IndexDone()
{
    indexDone_ = true;
    if (reader_->truncated())
        notes_.push_back(indexPath_ + ": the last record is cut short (the recording was cut short: the index "
                                      "could not be written whole, its disk full, or kqmon or the machine stopped "
                                      "while recording)");
    else if (!ending_ && header_.version >= 2)
        notes_.push_back(indexPath_ + ": no end record (the recording was cut short: kqmon or the machine "
                                      "stopped while recording)");
}

bool SessionReplay::Next(ReplayChunk &chunk)
{
    IndexRecord record;
    while (true) {
        if (pieceLeft_ > 0) {
            if (NextPiece(chunk))
                return true;
            if (pieceLeft_ > 0) // still being recorded: the rest is not there yet
                return false;
            continue;
        }
        if (indexDone_)
            return NextLeftover(chunk);
        try {
            if (!NextRecord(record)) {
                if (live_ && !ending_) {
                    // Where the recording has got to; a record it is
                    // writing is read whole next time.
                    reader_->Resume();
                    return false;
                }
                IndexDone();
                continue;
            }
        } catch (const Error &e) {
            throw Error{ErrorCategory::Session, indexPath_ + ": " + e.message};
        } catch (const std::ios_base::failure &e) {
            throw Error{ErrorCategory::Session, "cannot read " + indexPath_ + " on after record " +
                                                    std::to_string(reader_->records()) + ": " + ReadFailure(e) +
                                                    "; the records after it are not replayed"};
        }
        lastUs_ = record.timeUs;
        if (record.timeUs >= passOverBefore_)
            passOverBefore_ = INT64_MIN;
        switch (record.kind) {
        case IndexRecord::End:
            if (!ending_)
                ending_ = Ending{record.timeUs, record.text};
            if (!record.text.empty())
                notes_.push_back(indexPath_ + ": the recording ended early: " + record.text);
            break;
        case IndexRecord::SourceGone:
        case IndexRecord::SourceBack:
            FileOf(record.box);
            chunk.kind = record.kind;
            chunk.box = record.box;
            chunk.timeUs = record.timeUs;
            chunk.bytes.clear();
            chunk.reason = std::move(record.text);
            return true;
        case IndexRecord::State:
            FileOf(record.box);
            chunk.kind = record.kind;
            chunk.box = record.box;
            chunk.timeUs = record.timeUs;
            chunk.bytes.clear();
            chunk.reason.clear();
            chunk.state = std::move(record.state);
            return true;
        case IndexRecord::Marker:
            chunk.kind = record.kind;
            chunk.box = 0;
            chunk.timeUs = record.timeUs;
            chunk.bytes.clear();
            chunk.reason = std::move(record.text);
            chunk.sentUs = record.sentUs;
            chunk.fields = std::move(record.fields);
            return true;
        case IndexRecord::Chunk:
            StartChunk(record);
            break;
        }
    }
}

// The next record of the index, the chunks before passOverBefore_ that
// StartChunk would skip passed over in bulk and skipped here the same way.
bool SessionReplay::NextRecord(IndexRecord &record)
{
    if (passOverBefore_ == INT64_MIN)
        return reader_->Next(record);
    std::array<uint64_t, 5> room{};
    for (const BoxFile &f : files_)
        room[f.box] = f.ended ? UINT64_MAX : f.left;
    SessionIndexReader::PassedOver passed;
    const auto skip = [&]() {
        for (BoxFile &f : files_) {
            const uint64_t n = passed.bytes[f.box];
            f.listed = n > UINT64_MAX - f.listed ? UINT64_MAX : f.listed + n;
            if (f.ended || n == 0)
                continue;
            f.Skip(n);
            f.left -= n;
            f.replayed += n;
            f.passedOver += n;
        }
        if (passed.lastUs != INT64_MIN)
            lastUs_ = passed.lastUs;
    };
    bool more;
    try {
        more = reader_->NextPassingOver(passOverBefore_, room, passed, record);
    } catch (...) {
        skip();
        throw;
    }
    skip();
    return more;
}

// A chunk's length is checked against what its raw file still holds before
// anything is read, so a damaged length costs no memory: the bytes there
// are replayed, and the box ends.
void SessionReplay::StartChunk(const IndexRecord &record)
{
    BoxFile &f = FileOf(record.box);
    // A damaged length may be near 2^64: the sum stops there.
    f.listed = record.length > UINT64_MAX - f.listed ? UINT64_MAX : f.listed + record.length;
    if (f.ended)
        return;
    piece_ = &f;
    pieceLeft_ = record.length;
    // Its size was read when the replay began; a recording still going (or
    // one that ended since) has written more, and the index lists it.
    if (record.length > f.left)
        Remeasure(f);
    if (record.length > f.left && !live_) {
        // The raw file was not made durable as far as the index (a
        // machine that went down), or the length is damaged.
        f.ended = true;
        f.why = " ends before " + indexPath_ + " does (record " + std::to_string(reader_->records()) + " lists " +
                std::to_string(record.length) + " bytes, the file holds " + std::to_string(f.left) + " more)";
        pieceLeft_ = f.left;
    }
    if (record.timeUs < passOverBefore_) {
        const uint64_t n = f.Skip(pieceLeft_);
        f.left -= n;
        f.replayed += n;
        f.passedOver += n;
        pieceLeft_ = 0;
    }
}

// The next piece of the chunk begun, at most kMaxPiece bytes, with its time.
bool SessionReplay::NextPiece(ReplayChunk &chunk)
{
    BoxFile &f = *piece_;
    size_t want = size_t(std::min<uint64_t>(pieceLeft_, kMaxPiece));
    if (live_ && want > f.left) {
        // Listed, but not in the raw file yet: not missing, only not there.
        Remeasure(f);
        want = size_t(std::min<uint64_t>(want, f.left));
        if (want == 0)
            return false;
    }
    chunk.bytes.resize(want);
    const size_t n = f.Take(chunk.bytes.data(), want);
    f.left -= n;
    f.replayed += n;
    pieceLeft_ -= n;
    if (n < want) { // the file shrank, or cannot be read on
        f.ended = true;
        f.why = ": cannot be read on after " + std::to_string(f.replayed) + " bytes" +
                (f.readError.empty() ? "" : " (" + f.readError + ")");
        pieceLeft_ = 0;
        chunk.bytes.resize(n);
    }
    if (n == 0)
        return false;
    chunk.kind = IndexRecord::Chunk;
    chunk.box = f.box;
    chunk.timeUs = lastUs_;
    chunk.reason.clear();
    return true;
}

bool SessionReplay::NextLeftover(ReplayChunk &chunk)
{
    while (leftoverBox_ < files_.size()) {
        BoxFile &f = files_[leftoverBox_];
        if (f.ended) {
            ++leftoverBox_;
            continue;
        }
        chunk.bytes.resize(kMaxPiece);
        const size_t n = f.Take(chunk.bytes.data(), kMaxPiece);
        if (n > 0 && (notes_.empty() || notes_.back().find(f.path) == std::string::npos))
            notes_.push_back(f.path + ": bytes beyond the index, replayed at its last time");
        f.beyond += n;
        if (!f.readError.empty()) {
            // What lies beyond cannot be counted: the file says no more.
            f.ended = true;
            unreadable_ = true;
            notes_.push_back(f.path + ": cannot be read on after " + std::to_string(f.replayed + f.beyond) +
                             " bytes (" + f.readError + "); what it holds beyond that is not replayed");
        }
        if (n == 0) {
            ++leftoverBox_;
            continue;
        }
        chunk.kind = IndexRecord::Chunk;
        chunk.bytes.resize(n);
        chunk.box = f.box;
        chunk.timeUs = lastUs_;
        chunk.reason.clear();
        return true;
    }
    return false;
}

uint64_t SessionReplay::missingBytes(unsigned box) const
{
    for (const BoxFile &f : files_)
        if (f.box == box && f.ended)
            return f.listed - std::min(f.listed, f.replayed);
    return 0;
}

bool SessionReplay::missingBytes() const
{
    return std::any_of(files_.begin(), files_.end(), [this](const BoxFile &f) { return missingBytes(f.box) > 0; });
}

bool SessionReplay::incomplete() const
{
    return missingBytes() || unreadable_ || (ending_ && !ending_->failure.empty()) || reader_->truncated();
}

std::vector<std::string> SessionReplay::notes() const
{
    std::vector<std::string> all = notes_;
    if (stillRecorded())
        all.push_back(indexPath_ + ": still being recorded (kqmon holds its lock): replayed as far as the "
                                   "recording had got");
    for (const BoxFile &f : files_) {
        if (f.why.empty())
            continue;
        const uint64_t missing = missingBytes(f.box);
        const std::string box = "box " + std::to_string(f.box);
        if (f.listed == 0)
            all.push_back(f.path + f.why + " (the index lists none of box " + std::to_string(f.box) + "'s bytes)");
        else if (f.replayed == 0 && missing == f.listed)
            all.push_back(f.path + f.why + ": " + box + " is not replayed (all " + std::to_string(missing) +
                          " bytes the index lists are missing)");
        else
            all.push_back(f.path + f.why + ": " + box +
                          " is replayed as far as its bytes go (" + std::to_string(missing) + " of the " +
                          std::to_string(f.listed) + " bytes the index lists are missing)");
    }
    return all;
}

std::optional<int64_t> SessionReplay::Length(std::optional<int64_t> maxPauseUs, std::optional<int64_t> fromUs,
                                             std::optional<int64_t> toUs) const
{
    std::ifstream in(indexPath_, std::ios::binary);
    SessionIndexReader reader(in);
    ReplayPace pace(maxPauseUs);
    try {
        if (!in)
            return std::nullopt;
        reader.ReadHeader();
        // The records Next hands on; the end record is not one.
        for (IndexRecord r; reader.Next(r);)
            if (r.kind != IndexRecord::End && (r.kind != IndexRecord::Chunk || r.length > 0) &&
                !(fromUs && r.timeUs < *fromUs)) {
                if (toUs && r.timeUs >= *toUs)
                    break;
                pace.Next(r.timeUs);
            }
    } catch (const Error &) {
        return std::nullopt;
    } catch (const std::ios_base::failure &) { // the replay itself names it
        return std::nullopt;
    }
    return pace.Started() ? std::optional<int64_t>(pace.Elapsed()) : std::nullopt;
}
