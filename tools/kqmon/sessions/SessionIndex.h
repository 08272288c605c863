#pragma once
// The session index: what a recording needs, beside the raw per-box files,
// to be replayed as it happened. A short text header (versions, boxes and
// their sources, baud rate, start time), then binary records in arrival
// order: one per chunk read (its box, arrival time and length), sources
// that went away and came back, and how the recording ended. The format is
// described in docs/session-format.md.
#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "BoxState.h"
#include "Error.h"

// File name of the index inside a recording folder.
extern const char *const kSessionIndexName;

// The version kqmon writes; it reads this one and every earlier one.
constexpr unsigned kSessionIndexVersion = 2;

struct SessionBox {
    unsigned box;
    std::string source; // as given on the command line; "-" for standard input
};

struct SessionHeader {
    unsigned version = kSessionIndexVersion; // as read; the writer writes its own
    std::string kqmonVersion;
    std::string libraryVersion;
    unsigned baud = 0;
    int64_t startUs = 0; // UTC, microseconds since 1970
    std::vector<SessionBox> boxes;
    std::string note;                               // --note, as given
    std::array<std::optional<double>, 5> boxClocks; // --box-clock: ticks per second, as given
    // A session cut out of another (--replay S --record, or a piece of
    // --split): the window's ends as given (UTC, none for an open end) and
    // the session it came from.
    struct Cut {
        std::optional<int64_t> fromUs, toUs;
        std::string source;
    };
    std::optional<Cut> cut;
    // The endpoint the run took markers on (--markers); empty: none.
    std::string markers;
    // A piece of a --split recording: the rule and the piece's number from 1
    // ("hourly 3"); written, not read.
    std::string split;
};

using BoxClocks = std::array<std::optional<double>, 5>;
// The box clocks a replay uses: each one given, else the one the session
// keeps.
BoxClocks ClocksWithStored(BoxClocks given, const SessionHeader &header);

// One record of the index, in arrival order.
struct IndexRecord {
    enum Kind {
        Chunk,      // `length` bytes of `box` arrived (the next ones in its raw file)
        SourceGone, // the source of `box` went away; `text` says why
        SourceBack, // the source of `box` is read again
        End,        // the recording ended: cleanly when `text` is empty, else
                    // `text` names the file that failed and why
        State,      // `box` is in `state` here (a session cut out of another starts so)
        Marker,     // an experiment's marker arrived: `text` is its label
    };
    Kind kind = Chunk;
    unsigned box = 0;
    int64_t timeUs = 0; // UTC, microseconds since 1970
    uint64_t length = 0;
    std::string text;
    BoxState state = {}; // State
    // Marker: the sender's clock, if it gave it, and the fields as compact
    // JSON object text ("" when none).
    std::optional<int64_t> sentUs = std::nullopt;
    std::string fields = {};
};

// Turns the header and records into the bytes to append to the index, in
// the current version. Times are stored as differences from the previous
// record, so a chunk of up to 16 bytes within 65 ms of the one before
// costs three bytes.
class SessionIndexWriter {
public:
    std::string Header(const SessionHeader &header);
    // Each appends one record to `out`. A chunk has length > 0.
    void Chunk(std::string &out, unsigned box, int64_t timeUs, uint64_t length);
    void SourceGone(std::string &out, unsigned box, int64_t timeUs, const std::string &reason);
    void SourceBack(std::string &out, unsigned box, int64_t timeUs);
    void State(std::string &out, int64_t timeUs, const BoxState &state);
    // A marker an experiment sent: `fields` compact JSON object text, or
    // empty.
    void Marker(std::string &out, int64_t timeUs, std::optional<int64_t> sentUs, const std::string &label,
                const std::string &fields);
    // `failure` empty: the recording ended cleanly.
    void End(std::string &out, int64_t timeUs, const std::string &failure);

private:
    uint64_t Delta(int64_t timeUs);
    void Typed(std::string &out, unsigned kind, unsigned box, int64_t timeUs, const std::string &fields);

    int64_t lastUs_ = 0;
};

// Reads an index of any version up to the current one.
class SessionIndexReader {
public:
    // Reads through the stream's buffer, byte by byte without the stream's
    // checks: a replay reads millions of records.
    explicit SessionIndexReader(std::istream &in) : in_(*in.rdbuf()) {}
    // Throws a session Error.
    SessionHeader ReadHeader();
    // The next record, or false at the end. A record cut short by a crash
    // ends the index (truncated() tells); a malformed one throws, naming
    // it. Kinds of record a later kqmon may add are skipped.
    bool Next(IndexRecord &record);
    // Next, passing over the chunks before `beforeUs` in bulk, without a
    // record made for each (a few nanoseconds a chunk rather than tens):
    // each one's length is added to `passed.bytes[box]` as long as that
    // stays within `room[box]`. Returns the first record not passed over (a chunk
    // at or after `beforeUs` or one that does not fit, any other record)
    // as Next returns it, or false at the end.
    struct PassedOver {
        std::array<uint64_t, 5> bytes{}; // by box
        int64_t lastUs = INT64_MIN;      // the last chunk's time (none: INT64_MIN)
    };
    bool NextPassingOver(int64_t beforeUs, const std::array<uint64_t, 5> &room, PassedOver &passed,
                         IndexRecord &record);
    bool truncated() const { return truncated_; }
    // At the end of a recording still being written, which may end in a
    // record it has not finished writing: the next Next reads on from the
    // start of that record, once more of it is there. The stream is put
    // back at the record's place (a seekable stream: a file), as a stream
    // at its end need not look again by itself.
    void Resume();
    // Records read so far (the last one read is this number).
    uint64_t records() const { return records_; }

private:
    // A byte of the index; the bytes taken of the record being read are
    // counted, so that one cut short can be read again from its start.
    int Take()
    {
        const int c = in_.sbumpc();
        taken_ += c != EOF;
        return c;
    }
    bool ReadVarint(uint64_t &value);
    bool ReadVarint(std::streambuf &in, uint64_t &value);
    bool NextV1(IndexRecord &record, int tag);
    bool NextV2(IndexRecord &record, int tag);
    void Advance(IndexRecord &record, int64_t delta, int64_t unit);
    [[noreturn]] void Fail(const std::string &what) const;

    std::streambuf &in_;
    unsigned version_ = 0;
    int64_t lastUs_ = 0;
    bool truncated_ = false, ended_ = false;
    uint64_t records_ = 0;
    uint64_t taken_ = 0;
    std::streamoff next_ = -1; // where the next record starts; -1: not known
};
