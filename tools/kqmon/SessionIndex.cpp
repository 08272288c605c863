/*
 * Writes and reads the session index: a text header of "key value" lines closed by an "end" line,
 * then one binary record per chunk whose time is stored as the difference from the previous
 * record's. The writer and the reader each keep lastMs_, and Header or ReadHeader sets it to the
 * start time. Records must therefore follow the header and be written and read in the same order.
 * A short record packs box, a 0-3 ms difference and a length of 1-4 into one byte. Any other
 * record is a tag byte followed by a zigzag difference and a length, both as LEB128. Read errors
 * are thrown as SessionIndexError, while a record cut off by the end of the stream only sets
 * truncated_.
 */
#include "SessionIndex.h"

#include <cstdlib>

#include "UtcTime.h"

const char *const kSessionIndexName = "session.idx";

namespace {

const char *const kMagic = "kqmon session index 1";
const char *const kHeaderEnd = "end";

// A short record is one byte: 1 bbb dd ll (box, time difference 0-3 ms,
// length 1-4). Anything else is a long record: 0 bbb 0000, then the time
// difference (zigzag, so a clock set back stays exact) and the length, both
// as LEB128.
constexpr unsigned kShortFlag = 0x80;
constexpr int64_t kShortMaxDelta = 3;
constexpr uint64_t kShortMaxLength = 4;

void PutVarint(std::string &out, uint64_t value)
{
    // LEB128 stores the low seven bits first and sets the high bit on every byte but the last, so
    // 300 becomes 0xAC 0x02.
    while (value >= 0x80) {
        out.push_back(char(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(char(value));
}

// Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, so a small negative difference stays a one-byte varint;
// v >> 63 is all ones for a negative v, so -3 becomes 5.
uint64_t Zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
// Undoes Zigzag: 5 gives 2 ^ -1, which is -3.
int64_t Unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

// Sources are file names; a newline or backslash in one is escaped so the
// header stays one line per box.
std::string Escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Any escaped character other than 'n' stands for itself, and a lone trailing backslash is
        // kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

bool ParseInt(const std::string &text, int64_t &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be the number, so "12x" fails; strtoll still lets a leading sign or
    // whitespace through.
    return *end == '\0';
}

} // namespace

std::string SessionIndexWriter::Header(const SessionHeader &h)
{
    std::string out = std::string(kMagic) + "\n";
    out += "kqmon " + Escape(h.kqmonVersion) + "\n";
    out += "kqlib " + Escape(h.libraryVersion) + "\n";
    out += "baud " + std::to_string(h.baud) + "\n";
    // The readable UTC time after the number is for people only; ReadHeader parses just the number
    // before the first space.
    out += "start " + std::to_string(h.startMs) + " " + FormatUtcMs(h.startMs) + "\n";
    for (const SessionBox &b : h.boxes)
        out += "box " + std::to_string(b.box) + " " + Escape(b.source) + "\n";
    out += std::string(kHeaderEnd) + "\n";
    // Starting from the header's time makes the first record's difference relative to the session
    // start, as ReadHeader assumes.
    lastMs_ = h.startMs;
    return out;
}

void SessionIndexWriter::Chunk(std::string &out, unsigned box, int64_t timeMs, uint64_t length)
{
    const int64_t delta = timeMs - lastMs_;
    lastMs_ = timeMs;
    // For example, box 1, 2 ms after the previous record, 3 bytes gives 0x80 | 0x10 | 0x08 | 0x02
    // = 0x9A; the box must be below 8 to fit its three bits.
    if (delta >= 0 && delta <= kShortMaxDelta && length >= 1 && length <= kShortMaxLength) {
        out.push_back(char(kShortFlag | box << 4 | unsigned(delta) << 2 | unsigned(length - 1)));
        return;
    }
    // The long tag keeps its low four bits zero, which Next checks before reading the two varints.
    out.push_back(char(box << 4));
    PutVarint(out, Zigzag(delta));
    PutVarint(out, length);
}

SessionHeader SessionIndexReader::ReadHeader()
{
    std::string line;
    if (!std::getline(in_, line) || line != kMagic)
        throw SessionIndexError{"not a kqmon session index (first line is not '" + std::string(kMagic) + "')"};
    SessionHeader h;
    bool sawStart = false;
    while (true) {
        if (!std::getline(in_, line))
            throw SessionIndexError{"the header has no '" + std::string(kHeaderEnd) + "' line"};
        if (line == kHeaderEnd)
            break;
        // The key is the text before the first space; a line with no space has an empty value, so
        // a bare "baud" fails ParseInt.
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        int64_t number = 0;
        if (key == "kqmon") {
            h.kqmonVersion = Unescape(value);
        } else if (key == "kqlib") {
            h.libraryVersion = Unescape(value);
        } else if (key == "baud") {
            if (!ParseInt(value, number) || number < 0)
                throw SessionIndexError{"bad header line '" + line + "'"};
            h.baud = unsigned(number);
        } else if (key == "start") {
            if (!ParseInt(value.substr(0, value.find(' ')), number))
                throw SessionIndexError{"bad header line '" + line + "'"};
            h.startMs = number;
            sawStart = true;
        } else if (key == "box") {
            const auto sep = value.find(' ');
            if (sep == std::string::npos || !ParseInt(value.substr(0, sep), number) || number < 0 ||
                number > 4)
                throw SessionIndexError{"bad header line '" + line + "'"};
            // A box listed twice is refused rather than letting the later source shadow the
            // earlier.
            for (const SessionBox &b : h.boxes)
                if (b.box == unsigned(number))
                    throw SessionIndexError{"box " + std::to_string(number) + " is listed twice"};
            h.boxes.push_back({unsigned(number), Unescape(value.substr(sep + 1))});
        }
        // Other keys are left for later versions to add.
    }
    if (!sawStart)
        throw SessionIndexError{"the header has no start time"};
    if (h.boxes.empty())
        throw SessionIndexError{"the header lists no box"};
    // The first record's difference is added to this, matching the writer.
    lastMs_ = h.startMs;
    return h;
}

bool SessionIndexReader::ReadVarint(uint64_t &value)
{
    value = 0;
    // At most ten bytes are read; running out of input mid-number returns false, which Next takes
    // as a cut-off record.
    for (int shift = 0; shift < 64; shift += 7) {
        const int c = in_.get();
        if (c == EOF)
            return false;
        value |= uint64_t(c & 0x7F) << shift;
        if ((c & 0x80) == 0)
            return true;
    }
    throw SessionIndexError{"record " + std::to_string(records_ + 1) + ": number too long"};
}

bool SessionIndexReader::Next(IndexRecord &record)
{
    const int tag = in_.get();
    if (tag == EOF)
        return false;
    // Bits 4-6 hold the box and bit 7 the short flag; values 5-7 fit the field but are refused
    // here.
    const unsigned box = (unsigned(tag) >> 4) & 7;
    if (box > 4)
        throw SessionIndexError{"record " + std::to_string(records_ + 1) + ": box " + std::to_string(box) +
                                " does not exist"};
    int64_t delta;
    uint64_t length;
    if (tag & kShortFlag) {
        delta = (tag >> 2) & 3;
        length = uint64_t(tag & 3) + 1;
    } else {
        if (tag & 0x0F)
            throw SessionIndexError{"record " + std::to_string(records_ + 1) + ": unknown kind of record"};
        uint64_t zigzag;
        // An index cut off inside a long record ends quietly here instead of throwing, so a
        // crashed recording still replays up to that point.
        if (!ReadVarint(zigzag) || !ReadVarint(length)) {
            truncated_ = true;
            return false;
        }
        if (length == 0)
            throw SessionIndexError{"record " + std::to_string(records_ + 1) + ": empty chunk"};
        delta = Unzigzag(zigzag);
    }
    // Differences accumulate, and a negative one moves the time back, as happens when the clock
    // was set back.
    lastMs_ += delta;
    record = {box, lastMs_, length};
    ++records_;
    return true;
}
