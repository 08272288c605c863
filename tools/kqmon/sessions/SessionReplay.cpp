#include "SessionReplay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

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
    }
    lastUs_ = header_.startUs;
    for (const SessionBox &b : header_.boxes) {
        const std::string path = dir + "/box" + std::to_string(b.box) + ".bin";
        RequireRegularFile(dir, path);
        auto in = std::make_unique<std::ifstream>();
        in->rdbuf()->pubsetbuf(nullptr, 0); // BoxFile reads ahead itself
        BoxFile f;
        f.box = b.box;
        f.path = path;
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
        } else {
            in->seekg(0, std::ios::end);
            f.left = uint64_t(std::max<std::streamoff>(in->tellg(), 0));
            in->seekg(0);
            f.in = std::move(in);
            f.buffer.resize(kReadBuffer);
        }
        files_.push_back(std::move(f));
    }
}

size_t SessionReplay::BoxFile::Take(unsigned char *to, size_t size)
{
    size_t taken = 0;
    while (taken < size && in) {
        if (at == end) {
            // A file still being written has more after the end a read
            // met; the stream looks again once put back in its place.
            if (!*in) {
                in->clear();
                in->seekg(std::streamoff(read));
            }
            in->read(reinterpret_cast<char *>(buffer.data()), std::streamsize(buffer.size()));
            at = 0;
            end = size_t(std::max<std::streamsize>(in->gcount(), 0));
            read += end;
            if (end == 0)
                break;
        }
        const size_t n = std::min(size - taken, end - at);
        std::memcpy(to + taken, buffer.data() + at, n);
        at += n;
        taken += n;
    }
    return taken;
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
        notes_.push_back(indexPath_ + ": the last record is cut short (the recording was cut short: kqmon or "
                                      "the machine stopped while recording)");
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
            if (!reader_->Next(record)) {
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
        }
        lastUs_ = record.timeUs;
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
        case IndexRecord::Chunk:
            StartChunk(record);
            break;
        }
    }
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
        f.why = ": cannot be read on after " + std::to_string(f.replayed) + " bytes";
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
        if (n == 0) {
            ++leftoverBox_;
            continue;
        }
        if (notes_.empty() || notes_.back().find(f.path) == std::string::npos)
            notes_.push_back(f.path + ": bytes beyond the index, replayed at its last time");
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

std::optional<std::pair<int64_t, int64_t>> SessionReplay::Span() const
{
    std::ifstream in(indexPath_, std::ios::binary);
    SessionIndexReader reader(in);
    try {
        reader.ReadHeader();
        std::optional<int64_t> first, last;
        for (IndexRecord r; reader.Next(r);) {
            if (!first)
                first = r.timeUs;
            last = last ? std::max(*last, r.timeUs) : r.timeUs;
        }
        if (first)
            return std::make_pair(*first, *last);
    } catch (const Error &) {
    }
    return std::nullopt;
}
