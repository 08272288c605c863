/*
 * Replays a recording folder by opening its index and the raw file of each box the header lists.
 * Next walks the index records, reads each chunk's bytes in order from its box's file, and hands
 * on source-gone and source-back records with their text. Each box file tracks how many bytes are
 * left and whether it ended early. Once the index is exhausted, NextLeftover hands on raw bytes
 * the index never covered in 4096-byte pieces, stamped with the last index time. Problems that do
 * not stop the replay are collected as notes, while a malformed index throws SessionIndexError
 * prefixed with the index path.
 */
#include "SessionReplay.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// Leftover raw bytes are handed on in pieces of this size.
constexpr size_t kLeftoverPiece = 4096;

// Session files are regular files. Anything else (a named pipe would block
// the open forever, a device never ends) is refused before it is opened.
void RequireRegularFile(const std::string &dir, const std::string &path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A path that does not exist passes here, and the open that follows reports it with its own
    // message.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw SessionIndexError{"cannot replay " + dir + ": " + path + " is not a regular file"};
}

} // namespace

SessionReplay::SessionReplay(const std::string &dir) : indexPath_(dir + "/" + kSessionIndexName)
{
    // The index given for its folder is an easy slip; say what to give.
    std::error_code error;
    if (std::filesystem::is_regular_file(dir, error)) {
        // For example, "rec/session.idx" suggests "rec"; a bare file name has an empty parent,
        // shown as ".".
        const std::string folder = std::filesystem::path(dir).parent_path().string();
        throw SessionIndexError{"cannot replay " + dir + ": --replay takes the session's folder (" +
                                (folder.empty() ? "." : folder) + "), not a file in it"};
    }
    RequireRegularFile(dir, indexPath_);
    index_.open(indexPath_, std::ios::binary);
    if (!index_)
        throw SessionIndexError{"cannot replay " + dir + ": no " + kSessionIndexName +
                                " (a folder written by --record)"};
    reader_ = std::make_unique<SessionIndexReader>(index_);
    try {
        header_ = reader_->ReadHeader();
    } catch (const SessionIndexError &e) {
        throw SessionIndexError{indexPath_ + ": " + e.message};
    }
    // Leftover bytes are stamped with lastUs_, so an index with no records replays them at the
    // session start.
    lastUs_ = header_.startUs;
    for (const SessionBox &b : header_.boxes) {
        const std::string path = dir + "/box" + std::to_string(b.box) + ".bin";
        RequireRegularFile(dir, path);
        auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
        if (!*in)
            throw SessionIndexError{"cannot replay " + dir + ": cannot open " + path};
        // The size is measured by seeking to the end; a failed tellg gives -1, which is clamped to
        // 0.
        in->seekg(0, std::ios::end);
        const auto size = uint64_t(std::max<std::streamoff>(in->tellg(), 0));
        in->seekg(0);
        files_.push_back({b.box, path, std::move(in), size});
    }
}

SessionReplay::BoxFile &SessionReplay::FileOf(unsigned box)
{
    for (BoxFile &f : files_)
        if (f.box == box)
            return f;
    throw SessionIndexError{indexPath_ + ": a record of box " + std::to_string(box) +
                            ", which the header does not list"};
}

void SessionReplay::IndexDone()
{
    indexDone_ = true;
    // A cut-off record is noted in preference to a missing end record, and a missing end record is
    // only noted for headers of version 2 or later.
    if (reader_->truncated())
        notes_.push_back(indexPath_ + ": the last record is cut short (the recording was cut short: kqmon or "
                                      "the machine stopped while recording)");
    else if (!sawEnd_ && header_.version >= 2)
        notes_.push_back(indexPath_ + ": no end record (the recording was cut short: kqmon or the machine "
                                      "stopped while recording)");
}

bool SessionReplay::Next(ReplayChunk &chunk)
{
    IndexRecord record;
    // The loop moves past End records, chunks of boxes that already ended, and empty reads, so it
    // returns true only with bytes or an event.
    while (!indexDone_) {
        try {
            if (!reader_->Next(record)) {
                IndexDone();
                break;
            }
        } catch (const SessionIndexError &e) {
            throw SessionIndexError{indexPath_ + ": " + e.message};
        }
        lastUs_ = record.timeUs;
        chunk.kind = record.kind;
        chunk.box = record.box;
        chunk.timeUs = record.timeUs;
        chunk.bytes.clear();
        chunk.reason.clear();
        switch (record.kind) {
        case IndexRecord::End:
            sawEnd_ = true;
            if (!record.text.empty())
                notes_.push_back(indexPath_ + ": the recording ended early: " + record.text);
            continue;
        case IndexRecord::SourceGone:
        case IndexRecord::SourceBack:
            // Called only so that a box the header does not list throws.
            FileOf(record.box);
            chunk.reason = record.text;
            return true;
        case IndexRecord::Chunk:
            break;
        }
        BoxFile &f = FileOf(record.box);
        if (f.ended)
            continue;
        // Capping at left keeps the read within the size measured when the file was opened.
        chunk.bytes.resize(size_t(std::min(record.length, f.left)));
        f.in->read(reinterpret_cast<char *>(chunk.bytes.data()), std::streamsize(chunk.bytes.size()));
        const auto n = uint64_t(f.in->gcount());
        f.left -= n;
        // For example, a 100-byte record with 60 bytes left hands on 60 and notes 40 missing. The
        // box is then marked ended, so its later records are skipped and it gets no leftover pass.
        if (n != record.length) {
            // The raw file was not made durable as far as the index (a
            // machine that went down): replay what there is.
            f.ended = true;
            notes_.push_back(f.path + " ends before " + indexPath_ + " does (" +
                             std::to_string(record.length - n) + " bytes missing)");
            chunk.bytes.resize(size_t(n));
        }
        if (!chunk.bytes.empty())
            return true;
    }
    return NextLeftover(chunk);
}

bool SessionReplay::NextLeftover(ReplayChunk &chunk)
{
    while (leftoverBox_ < files_.size()) {
        BoxFile &f = files_[leftoverBox_];
        if (f.ended) {
            ++leftoverBox_;
            continue;
        }
        chunk.bytes.resize(kLeftoverPiece);
        f.in->read(reinterpret_cast<char *>(chunk.bytes.data()), std::streamsize(kLeftoverPiece));
        const auto n = size_t(f.in->gcount());
        if (n == 0) {
            ++leftoverBox_;
            continue;
        }
        // One note per file: later pieces of the same file find its path in the last note and add
        // nothing.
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

// Reads the index through a fresh stream, so Next's position is untouched. It returns the first
// record's time and the latest time seen, which may come from a record before the last.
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
    } catch (const SessionIndexError &) {
    }
    // Reached when there are no records, and also when the index is malformed, since the error is
    // swallowed.
    return std::nullopt;
}
