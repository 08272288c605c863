#pragma once
// The session index: what a recording needs, beside the raw per-box files,
// to be replayed as it happened. A short text header (versions, boxes and
// their sources, baud rate, start time), then one binary record per chunk
// read: its box, arrival time and length, in arrival order. The format is
// described in docs/session-format.md.
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// File name of the index inside a recording folder.
extern const char *const kSessionIndexName;

struct SessionBox {
    unsigned box;
    std::string source; // as given on the command line; "-" for standard input
};

struct SessionHeader {
    std::string kqmonVersion;
    std::string libraryVersion;
    unsigned baud = 0;
    int64_t startMs = 0; // UTC, milliseconds since 1970
    std::vector<SessionBox> boxes;
};

// One chunk as it was read: `length` bytes of `box`, arrived at `timeMs`.
struct IndexRecord {
    unsigned box = 0;
    int64_t timeMs = 0;
    uint64_t length = 0;
};

// A session index that cannot be read; the message says where and why.
struct SessionIndexError {
    std::string message;
};

// Turns the header and chunks into the bytes to append to the index.
// Times are stored as differences from the previous record, so an hour of
// small chunks costs about a byte each.
class SessionIndexWriter {
public:
    std::string Header(const SessionHeader &header);
    // Appends the record of one chunk (length > 0) to `out`.
    void Chunk(std::string &out, unsigned box, int64_t timeMs, uint64_t length);

private:
    int64_t lastMs_ = 0;
};

// Reads an index written by SessionIndexWriter.
class SessionIndexReader {
public:
    explicit SessionIndexReader(std::istream &in) : in_(in) {}
    // Throws SessionIndexError.
    SessionHeader ReadHeader();
    // The next record, or false at the end. A record cut short by a crash
    // ends the index (truncated() tells); a malformed one throws.
    bool Next(IndexRecord &record);
    bool truncated() const { return truncated_; }

private:
    bool ReadVarint(uint64_t &value);

    std::istream &in_;
    int64_t lastMs_ = 0;
    bool truncated_ = false;
    uint64_t records_ = 0;
};
