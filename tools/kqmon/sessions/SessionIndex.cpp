#include "SessionIndex.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "UtcTime.h"

const char *const kSessionIndexName = "session.idx";

namespace {

const char *const kMagicPrefix = "kqmon session index ";
const char *const kHeaderEnd = "end";
// A header line longer than this is damage, not a header.
constexpr size_t kMaxHeaderLine = 64 * 1024;

// Every record starts with a tag byte. Version 2:
//   1bbbllll  a chunk of llll+1 (1-16) bytes of box bbb; then the time
//             difference in microseconds, 2 bytes little-endian (0-65535).
//   0bbb0000  a chunk of any size: the time difference (zigzag) and the
//             length, both LEB128.
//   0bbbkkkk  (kkkk 1-15) a typed record: the size of the rest (LEB128),
//             then the time difference (zigzag LEB128) and the kind's
//             fields. A reader skips kinds it does not know, so new kinds
//             need no new version.
// Version 1 had the same long chunk (in milliseconds) and a short chunk
// 1bbbddll of dd (0-3) ms and ll+1 (1-4) bytes.
constexpr unsigned kShortFlag = 0x80;
constexpr unsigned kKindGone = 1, kKindBack = 2, kKindState = 3, kKindMarker = 4, kKindEnd = 15;
// A marker record's flags, and the longest label.
constexpr unsigned kMarkerSent = 1;
constexpr uint64_t kMaxLabel = 64;
// A state record's flags.
constexpr unsigned kStateStamp = 1, kStateStarted = 2;
constexpr int64_t kCompactMaxDelta = 0xFFFF;
constexpr uint64_t kCompactMaxLength = 16;
// Texts in records (a reason, a failure) are kept to this length, and a
// typed record longer than the reader's limit is damage.
constexpr size_t kMaxText = 1024;
constexpr uint64_t kMaxTypedRecord = 64 * 1024;

void PutVarint(std::string &out, uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(char(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(char(value));
}

uint64_t Zigzag(int64_t v) { return (uint64_t(v) << 1) ^ (v < 0 ? ~uint64_t(0) : 0); }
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
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

bool ReadLine(std::streambuf &in, std::string &line)
{
    line.clear();
    for (int c; (c = in.sbumpc()) != EOF;) {
        if (c == '\n')
            return true;
        if (line.size() == kMaxHeaderLine)
            throw Error{ErrorCategory::Session,
                        "a header line is longer than " + std::to_string(kMaxHeaderLine) + " bytes"};
        line.push_back(char(c));
    }
    return !line.empty();
}

std::string Truncated(const std::string &text) { return text.substr(0, kMaxText); }

} // namespace

BoxClocks ClocksWithStored(BoxClocks given, const SessionHeader &header)
{
    for (size_t box = 0; box < given.size(); ++box)
        if (!given[box])
            given[box] = header.boxClocks[box];
    return given;
}

std::string SessionIndexWriter::Header(const SessionHeader &h)
{
    std::string out = kMagicPrefix + std::to_string(kSessionIndexVersion) + "\n";
    out += "kqmon " + Escape(h.kqmonVersion) + "\n";
    out += "kqlib " + Escape(h.libraryVersion) + "\n";
    out += "baud " + std::to_string(h.baud) + "\n";
    out += "start " + std::to_string(h.startUs) + " " + FormatUtc(h.startUs, 6) + "\n";
    for (const SessionBox &b : h.boxes)
        out += "box " + std::to_string(b.box) + " " + Escape(b.source) + "\n";
    // Keys a version-2 reader of before did not know: it skips them.
    if (!h.note.empty())
        out += "note " + Escape(h.note) + "\n";
    for (unsigned box = 0; box < h.boxClocks.size(); ++box)
        if (h.boxClocks[box]) {
            char hz[64];
            std::snprintf(hz, sizeof hz, "%.17g", *h.boxClocks[box]);
            out += "clock " + std::to_string(box) + " " + hz + "\n";
        }
    if (h.cut) {
        const auto end = [](const std::optional<int64_t> &us) { return us ? std::to_string(*us) : std::string("-"); };
        out += "cut " + end(h.cut->fromUs) + " " + end(h.cut->toUs) + " " + Escape(h.cut->source) + "\n";
    }
    if (!h.split.empty())
        out += "split " + h.split + "\n";
    if (!h.markers.empty())
        out += "markers " + Escape(h.markers) + "\n";
    out += std::string(kHeaderEnd) + "\n";
    lastUs_ = h.startUs;
    return out;
}

// The writer is handed clock readings, all within a few centuries of 1970,
// whose differences cannot overflow; the reader checks every sum.
uint64_t SessionIndexWriter::Delta(int64_t timeUs)
{
    const int64_t delta = timeUs - lastUs_;
    lastUs_ = timeUs;
    return Zigzag(delta);
}

void SessionIndexWriter::Chunk(std::string &out, unsigned box, int64_t timeUs, uint64_t length)
{
    const int64_t delta = timeUs - lastUs_;
    if (delta >= 0 && delta <= kCompactMaxDelta && length >= 1 && length <= kCompactMaxLength) {
        lastUs_ = timeUs;
        out.push_back(char(kShortFlag | box << 4 | unsigned(length - 1)));
        out.push_back(char(delta & 0xFF));
        out.push_back(char(delta >> 8));
        return;
    }
    out.push_back(char(box << 4));
    PutVarint(out, Delta(timeUs));
    PutVarint(out, length);
}

void SessionIndexWriter::Typed(std::string &out, unsigned kind, unsigned box, int64_t timeUs,
                               const std::string &fields)
{
    std::string rest;
    PutVarint(rest, Delta(timeUs));
    rest += fields;
    out.push_back(char(box << 4 | kind));
    PutVarint(out, rest.size());
    out += rest;
}

void SessionIndexWriter::SourceGone(std::string &out, unsigned box, int64_t timeUs, const std::string &reason)
{
    Typed(out, kKindGone, box, timeUs, Truncated(reason));
}

void SessionIndexWriter::SourceBack(std::string &out, unsigned box, int64_t timeUs)
{
    Typed(out, kKindBack, box, timeUs, "");
}

void SessionIndexWriter::State(std::string &out, int64_t timeUs, const BoxState &state)
{
    std::string fields(1, char((state.stamp ? kStateStamp : 0) | (state.started ? kStateStarted : 0)));
    if (state.stamp)
        PutVarint(fields, *state.stamp);
    fields.push_back(char(state.open.size()));
    fields.append(state.open.begin(), state.open.end());
    Typed(out, kKindState, state.box, timeUs, fields);
}

void SessionIndexWriter::Marker(std::string &out, int64_t timeUs, std::optional<int64_t> sentUs,
                                const std::string &label, const std::string &fields)
{
    std::string rest(1, char(sentUs ? kMarkerSent : 0));
    if (sentUs)
        PutVarint(rest, Zigzag(*sentUs));
    PutVarint(rest, label.size());
    rest += label;
    rest += fields;
    Typed(out, kKindMarker, 0, timeUs, rest);
}

void SessionIndexWriter::End(std::string &out, int64_t timeUs, const std::string &failure)
{
    Typed(out, kKindEnd, 0, timeUs, Truncated(failure));
}

SessionHeader SessionIndexReader::ReadHeader()
{
    std::string line;
    const std::string prefix = kMagicPrefix;
    int64_t version = 0;
    if (!ReadLine(in_, line))
        throw Error{ErrorCategory::Session, "empty (the recording stopped before it began)"};
    if ( line.compare(0, prefix.size(), prefix) != 0 ||
        !ParseInt(line.substr(prefix.size()), version) || version < 1)
        throw Error{ErrorCategory::Session, "not a kqmon session index (the first line is not '" + prefix + "N')"};
    if (version > int64_t(kSessionIndexVersion))
        throw Error{ErrorCategory::Session, "session index version " + line.substr(prefix.size()) +
                                                " is newer than this kqmon reads (versions 1 to " +
                                                std::to_string(kSessionIndexVersion) + ")"};
    SessionHeader h;
    h.version = version_ = unsigned(version);
    bool sawStart = false;
    while (true) {
        if (!ReadLine(in_, line))
            throw Error{ErrorCategory::Session, "the header has no '" + std::string(kHeaderEnd) + "' line"};
        if (line == kHeaderEnd)
            break;
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        int64_t number = 0;
        if (key == "kqmon") {
            h.kqmonVersion = Unescape(value);
        } else if (key == "kqlib") {
            h.libraryVersion = Unescape(value);
        } else if (key == "baud") {
            if (!ParseInt(value, number) || number < 0 || number > 100'000'000)
                throw Error{ErrorCategory::Session, "bad header line '" + line + "'"};
            h.baud = unsigned(number);
        } else if (key == "start") {
            // Version 1 kept milliseconds.
            if (!ParseInt(value.substr(0, value.find(' ')), number) ||
                (version_ == 1 && !MulChecked(number, 1000, number)) || !IsRealTime(number))
                throw Error{ErrorCategory::Session,
                            "the start time in '" + line + "' is not a real time (before 1970 or after 9999)"};
            h.startUs = number;
            sawStart = true;
        } else if (key == "box") {
            const auto sep = value.find(' ');
            if (sep == std::string::npos || !ParseInt(value.substr(0, sep), number) || number < 0 ||
                number > 4)
                throw Error{ErrorCategory::Session, "bad header line '" + line + "'"};
            for (const SessionBox &b : h.boxes)
                if (b.box == unsigned(number))
                    throw Error{ErrorCategory::Session, "box " + std::to_string(number) + " is listed twice"};
            h.boxes.push_back({unsigned(number), Unescape(value.substr(sep + 1))});
        } else if (key == "note") {
            h.note = Unescape(value);
        } else if (key == "clock") {
            const auto sep = value.find(' ');
            char *end = nullptr;
            const double hz = sep == std::string::npos ? 0 : std::strtod(value.c_str() + sep + 1, &end);
            if (sep == std::string::npos || !ParseInt(value.substr(0, sep), number) || number < 0 || number > 4 ||
                *end != '\0' || !(hz >= 1 && hz <= 1e9))
                throw Error{ErrorCategory::Session, "bad header line '" + line + "'"};
            h.boxClocks[size_t(number)] = hz;
        } else if (key == "cut") {
            // FROM TO SOURCE, an open end written '-'.
            const auto first = value.find(' ');
            const auto second = first == std::string::npos ? first : value.find(' ', first + 1);
            if (second == std::string::npos)
                throw Error{ErrorCategory::Session, "bad header line '" + line + "'"};
            SessionHeader::Cut cut;
            const auto end = [&](const std::string &text, std::optional<int64_t> &us) {
                if (text == "-")
                    return;
                if (!ParseInt(text, number) || !IsRealTime(number))
                    throw Error{ErrorCategory::Session, "bad header line '" + line + "'"};
                us = number;
            };
            end(value.substr(0, first), cut.fromUs);
            end(value.substr(first + 1, second - first - 1), cut.toUs);
            cut.source = Unescape(value.substr(second + 1));
            h.cut = cut;
        } else if (key == "markers") {
            h.markers = Unescape(value);
        }
        // Other keys are left for later versions to add.
    }
    if (!sawStart)
        throw Error{ErrorCategory::Session, "the header has no start time"};
    next_ = in_.pubseekoff(0, std::ios::cur, std::ios::in);
    if (h.boxes.empty())
        throw Error{ErrorCategory::Session, "the header lists no box"};
    lastUs_ = h.startUs;
    return h;
}

void SessionIndexReader::Resume()
{
    if (next_ >= 0)
        in_.pubseekpos(next_, std::ios::in);
    taken_ = 0;
    truncated_ = false;
}

void SessionIndexReader::Fail(const std::string &what) const
{
    throw Error{ErrorCategory::Session, "record " + std::to_string(records_ + 1) + ": " + what};
}

bool SessionIndexReader::ReadVarint(std::streambuf &in, uint64_t &value)
{
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        const int c = &in == &in_ ? Take() : in.sbumpc();
        if (c == EOF)
            return false;
        if (shift == 63 && (c & 0x7E))
            Fail("number too large");
        value |= uint64_t(c & 0x7F) << shift;
        if ((c & 0x80) == 0)
            return true;
    }
    Fail("number too long");
}

bool SessionIndexReader::ReadVarint(uint64_t &value) { return ReadVarint(in_, value); }

// The record's time: the previous one's plus `delta` units (1000 for the
// milliseconds of version 1), which must be a real time.
void SessionIndexReader::Advance(IndexRecord &record, int64_t delta, int64_t unit)
{
    int64_t time;
    if (!MulChecked(delta, unit, delta) || !AddChecked(lastUs_, delta, time))
        Fail("its time overflows");
    if (!IsRealTime(time))
        Fail("its time (" + std::to_string(time) + " us since 1970) is not a real time (before 1970 or after 9999)");
    lastUs_ = record.timeUs = time;
}

bool SessionIndexReader::Next(IndexRecord &record)
{
    while (true) {
        taken_ = 0;
        const int tag = Take();
        if (tag == EOF)
            return false;
        if (ended_)
            Fail("it comes after the end record");
        const unsigned box = (unsigned(tag) >> 4) & 7;
        if (box > 4)
            Fail("box " + std::to_string(box) + " does not exist");
        // Field by field: a new record would cost its text's memory each time.
        record.kind = IndexRecord::Chunk;
        record.box = box;
        record.length = 0;
        record.text.clear();
        record.state.stamp.reset();
        record.state.started = false;
        record.state.open.clear();
        record.sentUs.reset();
        record.fields.clear();
        const bool known = version_ == 1 ? NextV1(record, tag) : NextV2(record, tag);
        if (truncated_)
            return false;
        ++records_;
        if (next_ >= 0)
            next_ += std::streamoff(taken_);
        if (known)
            return true;
    }
}

bool SessionIndexReader::NextV1(IndexRecord &record, int tag)
{
    int64_t delta;
    if (unsigned(tag) & kShortFlag) {
        delta = (tag >> 2) & 3;
        record.length = uint64_t(tag & 3) + 1;
    } else {
        if (tag & 0x0F)
            Fail("unknown kind of record");
        uint64_t zigzag;
        if (!ReadVarint(zigzag) || !ReadVarint(record.length)) {
            truncated_ = true;
            return false;
        }
        if (record.length == 0)
            Fail("empty chunk");
        delta = Unzigzag(zigzag);
    }
    Advance(record, delta, 1000);
    return true;
}

// False for a kind this kqmon does not know (skipped).
bool SessionIndexReader::NextV2(IndexRecord &record, int tag)
{
    if (unsigned(tag) & kShortFlag) {
        const int low = Take();
        const int high = low == EOF ? EOF : Take();
        if (high == EOF) {
            truncated_ = true;
            return false;
        }
        record.length = uint64_t(tag & 0x0F) + 1;
        Advance(record, int64_t(low | high << 8), 1);
        return true;
    }
    const unsigned kind = unsigned(tag) & 0x0F;
    uint64_t value;
    if (kind == 0) {
        if (!ReadVarint(value) || !ReadVarint(record.length)) {
            truncated_ = true;
            return false;
        }
        if (record.length == 0)
            Fail("empty chunk");
        Advance(record, Unzigzag(value), 1);
        return true;
    }
    if (!ReadVarint(value)) {
        truncated_ = true;
        return false;
    }
    if (value > kMaxTypedRecord)
        Fail("a record of " + std::to_string(value) + " bytes is longer than any kqmon writes");
    std::string rest(size_t(value), '\0');
    const auto got = in_.sgetn(rest.data(), std::streamsize(rest.size()));
    taken_ += uint64_t(std::max<std::streamsize>(got, 0));
    if (uint64_t(got) != value) {
        truncated_ = true;
        return false;
    }
    std::stringbuf fields(rest);
    if (!ReadVarint(fields, value))
        Fail("a record too short for its time");
    Advance(record, Unzigzag(value), 1);
    const std::string text = rest.substr(size_t(fields.pubseekoff(0, std::ios::cur, std::ios::in)));
    switch (kind) {
    case kKindGone:
        record.kind = IndexRecord::SourceGone;
        record.text = text;
        return true;
    case kKindBack:
        record.kind = IndexRecord::SourceBack;
        return true;
    case kKindState: {
        // flags, the stamp (when flagged), the open frame's size and bytes;
        // fields a later kqmon adds come after.
        const size_t at = size_t(fields.pubseekoff(0, std::ios::cur, std::ios::in));
        size_t i = at;
        const auto bad = [&]() { Fail("a box state record that is malformed"); };
        if (i >= rest.size())
            bad();
        const unsigned flags = (unsigned char)rest[i++];
        BoxState &s = record.state;
        s.box = record.box;
        s.started = flags & kStateStarted;
        if (flags & kStateStamp) {
            fields.pubseekoff(std::streamoff(i), std::ios::beg, std::ios::in);
            if (!ReadVarint(fields, value) || value > UINT32_MAX)
                bad();
            s.stamp = uint32_t(value);
            i = size_t(fields.pubseekoff(0, std::ios::cur, std::ios::in));
        }
        if (i >= rest.size())
            bad();
        const size_t open = (unsigned char)rest[i++];
        if (open > 4 || rest.size() - i < open || (open > 0 && !FrameTracker::IsStartByte((unsigned char)rest[i])))
            bad();
        const auto *bytes = reinterpret_cast<const unsigned char *>(rest.data()) + i;
        s.open.assign(bytes, bytes + open);
        record.kind = IndexRecord::State;
        return true;
    }
    case kKindMarker: {
        // flags, sent_us (when flagged), the label's length and bytes, then
        // the fields' JSON text to the record's end.
        const auto bad = [&]() { Fail("a marker record that is malformed"); };
        const int flags = fields.sbumpc();
        if (flags == EOF)
            bad();
        if (unsigned(flags) & kMarkerSent) {
            if (!ReadVarint(fields, value))
                bad();
            record.sentUs = Unzigzag(value);
        }
        if (!ReadVarint(fields, value))
            bad();
        const size_t at = size_t(fields.pubseekoff(0, std::ios::cur, std::ios::in));
        if (value == 0 || value > kMaxLabel || value > rest.size() - at)
            bad();
        record.text = rest.substr(at, size_t(value));
        record.fields = rest.substr(at + size_t(value));
        // Every format prints the label and fields as they are: a control
        // character (which compact JSON escapes, and a label never holds)
        // would break a line, a cell or a JSON string.
        const auto control = [](const std::string &bytes) {
            return std::any_of(bytes.begin(), bytes.end(),
                               [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
        };
        if (control(record.text) || control(record.fields))
            bad();
        record.kind = IndexRecord::Marker;
        return true;
    }
    case kKindEnd:
        record.kind = IndexRecord::End;
        record.text = text;
        ended_ = true;
        return true;
    default:
        return false;
    }
}

namespace {

// What a stream has read ahead, looked at in place: a stream lets only
// classes derived from it at its buffer, and a window late in a long
// session passes over millions of records.
uint64_t LittleEndian(uint64_t word)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(word);
#else
    return word;
#endif
}

struct ReadAhead : std::streambuf {
    static const unsigned char *Begin(std::streambuf &in)
    {
        return reinterpret_cast<const unsigned char *>((in.*&ReadAhead::gptr)());
    }
    static const unsigned char *End(std::streambuf &in)
    {
        return reinterpret_cast<const unsigned char *>((in.*&ReadAhead::egptr)());
    }
    static void Consume(std::streambuf &in, ptrdiff_t n) { (in.*&ReadAhead::gbump)(int(n)); }
};

// A LEB128 number of at most 8 bytes at `p`, whose 8 bytes are there,
// taken apart without a branch per byte (their number varies from record
// to record, which no branch predictor follows); null for a longer one.
inline const unsigned char *ReadVarintAt(const unsigned char *p, uint64_t &value)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    word = LittleEndian(word);
    const uint64_t last = ~word & 0x8080808080808080u; // bytes that end a number
    if (last == 0)
        return nullptr;
    const unsigned bytes = unsigned(__builtin_ctzll(last)) / 8 + 1;
    uint64_t x = word & ~uint64_t(0) >> (64 - 8 * bytes) & 0x7F7F7F7F7F7F7F7Fu;
    x = (x & 0x007F007F007F007Fu) | (x & 0x7F007F007F007F00u) >> 1;
    x = (x & 0x00003FFF00003FFFu) | (x & 0x3FFF00003FFF0000u) >> 2;
    value = (x & 0x000000000FFFFFFFu) | (x & 0x0FFFFFFF00000000u) >> 4;
    return p + bytes;
}

} // namespace

// Only a chunk Next would read as one, whole in the read-ahead, is passed
// over here; anything else, a record that is cut short or malformed
// included, is left to Next, which says what is wrong with it.
bool SessionIndexReader::NextPassingOver(int64_t beforeUs, const std::array<uint64_t, 5> &room, PassedOver &passed,
                                         IndexRecord &record)
{
    // A chunk's record is at most its tag and two numbers of 10 bytes.
    constexpr ptrdiff_t kLongestChunk = 21;
    while (version_ >= 2 && !ended_) {
        const unsigned char *const begin = ReadAhead::Begin(in_), *const end = ReadAhead::End(in_);
        const unsigned char *p = begin;
        int64_t lastUs = lastUs_;
        uint64_t records = 0;
        bool stopped = false;
        // What each box may still take; none for boxes 5 to 7, which do
        // not exist, so one test stops at them too.
        std::array<uint64_t, 8> left{};
        for (size_t box = 0; box < room.size(); ++box)
            left[box] = room[box] - passed.bytes[box];
        // A short chunk's time only grows: one test for both ends.
        const int64_t until = std::min(beforeUs, kLatestUs + 1);
        while (end - p >= kLongestChunk) {
            const unsigned tag = *p;
            uint64_t length;
            int64_t time;
            const unsigned char *after;
            if (tag & kShortFlag) {
                length = (tag & 0x0F) + 1;
                time = lastUs + int64_t(p[1] | unsigned(p[2]) << 8);
                after = p + 3;
            } else {
                uint64_t zigzag;
                if ((tag & 0x0F) != 0 || !(after = ReadVarintAt(p + 1, zigzag)) ||
                    !(after = ReadVarintAt(after, length)) || !AddChecked(lastUs, Unzigzag(zigzag), time) ||
                    time < kEarliestUs) {
                    stopped = true;
                    break;
                }
            }
            // An empty chunk (length 0) stops here too.
            uint64_t &boxLeft = left[tag >> 4 & 7];
            if (time >= until || length - 1 >= boxLeft) {
                stopped = true;
                break;
            }
            boxLeft -= length;
            lastUs = time;
            p = after;
            ++records;
        }
        for (size_t box = 0; box < room.size(); ++box)
            passed.bytes[box] = room[box] - left[box];
        ReadAhead::Consume(in_, p - begin);
        if (next_ >= 0)
            next_ += std::streamoff(p - begin);
        records_ += records;
        if (records > 0)
            passed.lastUs = lastUs_ = lastUs;
        if (stopped)
            break;
        // Too little read ahead to hold a whole record: Next reads on.
        if (!Next(record))
            return false;
        if (record.kind != IndexRecord::Chunk || record.timeUs >= beforeUs ||
            room[record.box] - passed.bytes[record.box] < record.length)
            return true;
        passed.bytes[record.box] += record.length;
        passed.lastUs = record.timeUs;
    }
    return Next(record);
}
