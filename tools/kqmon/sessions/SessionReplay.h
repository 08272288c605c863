#pragma once
// Reads a recorded session folder back: the index's records in arrival
// order, each chunk with its bytes from the box's raw file.
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SessionIndex.h"

// A chunk of a box's bytes, or a source that went away (`reason` says why)
// or came back.
struct ReplayChunk {
    IndexRecord::Kind kind = IndexRecord::Chunk;
    unsigned box = 0;
    int64_t timeUs = 0;
    std::vector<unsigned char> bytes;
    std::string reason;
    BoxState state; // IndexRecord::State
    // IndexRecord::Marker: the label is in `reason`.
    std::optional<int64_t> sentUs;
    std::string fields;
};

class SessionReplay {
public:
    // Opens DIR/session.idx and DIR/boxN.bin of every box it lists; each
    // must be a regular file. A raw file that is not there is a box whose
    // bytes are all missing: the other boxes replay. Throws
    // a session Error naming the file and what is wrong.
    explicit SessionReplay(const std::string &dir);

    const SessionHeader &header() const { return header_; }
    // The recorded time a replay goes through, from the first record it
    // hands on to the last, with each pause cut to `maxPauseUs` (--max-pause)
    // as the replay cuts it: read through the whole index once (for a status
    // line); nothing for an index that cannot be read through or has no
    // record to hand on.
    std::optional<int64_t> Length(std::optional<int64_t> maxPauseUs = std::nullopt,
                                  std::optional<int64_t> fromUs = std::nullopt,
                                  std::optional<int64_t> toUs = std::nullopt) const;
    // DIR/session.idx, whose lock its recorder holds while it records.
    const std::string &indexPath() const { return indexPath_; }
    // Whether the recording is still going (its recorder holds the index's
    // lock: platform::Backend::Locked), as the caller found before reading
    // on. While it is, the end of the index is where the recording has got
    // to, not where it was cut short: Next returns false there, and when
    // called again goes on with what was added since (a record half written
    // included). Bytes a chunk lists that are not in its raw file yet are
    // handed on once they are, and bytes beyond the index wait for their
    // record. Once the recording has ended, SetLive(false) and a last read
    // to the end hand on the rest and say how it ended.
    void SetLive(bool live) { live_ = live; }
    // Still being recorded, as far as this replay has read: no end record
    // yet.
    bool stillRecorded() const { return live_ && !ending_; }

    // The next chunk, source or box state record, or false at the end. A chunk longer
    // than kMaxPiece comes in pieces of at most that size, each with the
    // chunk's time. Bytes a raw file holds beyond what the index lists (a
    // session cut short between the two writes) come last, with the time of
    // the last record. Throws a session Error when the index is
    // malformed. A chunk longer than what its raw file holds (a raw file
    // shorter than the index, or a damaged length) ends that box's replay
    // after the bytes there are; the records after it are counted as
    // missing. `chunk.bytes` keeps its memory from call to call.
    bool Next(ReplayChunk &chunk);
    static constexpr size_t kMaxPiece = 64 * 1024;

    // Chunks before the first record at or after `timeUs` are passed over:
    // their bytes are skipped in the raw files, not read, so a reader that
    // wants a stretch late in a long session pays for its index alone.
    // Source and end records still come. Before the first Next.
    void PassOverBefore(int64_t timeUs) { passOverBefore_ = timeUs; }
    // The bytes of `box` passed over so far.
    uint64_t passedOver(unsigned box) const;
    // The bytes of `box`'s raw file replayed or passed over so far: where
    // its next byte is.
    uint64_t position(unsigned box) const;
    // The state of `box` (BoxState.h) before byte `at` of its raw file, its
    // state before byte `from` being `base`: found from the bytes just
    // before `at` (BoxStateFinder), reading back further only where they do
    // not tell it, as far as `from` at most. Reads the raw file on the side,
    // so a box passed over costs its last few kilobytes, not all its bytes.
    BoxState StateAt(unsigned box, uint64_t at, uint64_t from, const BoxState &base) const;

    // What the reader noticed on the way (a recording cut short or ended by
    // a failure, extra bytes, and last each raw file with bytes missing and
    // how many, as far as the index was read), one line each; empty for a
    // complete session.
    std::vector<std::string> notes() const;
    // How the recording ended, once the index's end record was read: when,
    // and the failure that ended it (empty: cleanly).
    struct Ending {
        int64_t timeUs;
        std::string failure;
    };
    const std::optional<Ending> &ending() const { return ending_; }
    // Bytes the index lists were not in the raw files (one of the notes
    // says which): the replay is not the session as it was recorded.
    bool missingBytes() const;
    // The replay knows it is not the whole session: bytes the index lists
    // were missing, a file could not be read to its end, the recording
    // ended on a failure, or the index's last record is cut short (the
    // index could not be written whole). A recording that merely has no end
    // record (kqmon killed) and lacks nothing it lists is whole.
    bool incomplete() const;
    // How many of the bytes the index lists for `box` were not there.
    uint64_t missingBytes(unsigned box) const;

private:
    // A raw file, read ahead in large pieces whatever the chunks' sizes: a
    // chunk of a few bytes is a copy out of memory.
    struct BoxFile {
        unsigned box;
        std::string path;
        std::unique_ptr<std::ifstream> in;
        uint64_t left = 0;  // bytes not replayed yet: no chunk may claim more
        bool ended = false; // shorter than the index says
        // What the index lists for the box and what of it was replayed;
        // why the rest is missing, to follow the file's name in a note.
        uint64_t listed = 0, replayed = 0;
        std::string why;
        uint64_t beyond = 0; // replayed after the index ended
        std::vector<unsigned char> buffer; // the stream's own
        std::string readError;             // why the file cannot be read on
        // Copies up to `size` bytes to `to`; fewer only at the file's end
        // or when it cannot be read on (readError says why).
        size_t Take(unsigned char *to, size_t size);
        // Moves on by `size` bytes without reading them.
        uint64_t Skip(uint64_t size);
        uint64_t passedOver = 0, skipped = 0;
    };
    BoxFile &FileOf(unsigned box);
    // Reads again how much of the raw file is not replayed yet.
    static void Remeasure(BoxFile &f);
    bool NextRecord(IndexRecord &record);
    void StartChunk(const IndexRecord &record);
    bool NextPiece(ReplayChunk &chunk);
    bool NextLeftover(ReplayChunk &chunk);
    void IndexDone();

    std::string indexPath_;
    std::unique_ptr<char[]> indexBuffer_;
    std::ifstream index_;
    SessionHeader header_;
    std::unique_ptr<SessionIndexReader> reader_;
    std::vector<BoxFile> files_;
    int64_t lastUs_ = 0;
    bool indexDone_ = false;
    bool live_ = false;
    std::optional<Ending> ending_;
    // The chunk being handed on in pieces: its file and the bytes left.
    BoxFile *piece_ = nullptr;
    uint64_t pieceLeft_ = 0;
    size_t leftoverBox_ = 0;
    std::vector<std::string> notes_;
    int64_t passOverBefore_ = INT64_MIN;
    bool unreadable_ = false; // a raw file failed beyond the index
};
