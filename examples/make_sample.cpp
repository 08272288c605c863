// Writes the sample session: what boxes 0, 1 and 4 sent, as raw received
// bytes (boxN.bin) and the session index (session.idx) of when each piece
// arrived, and what kqmon must print for it, worked out here from the
// frames written rather than by running kqmon:
//
//   expected.jsonl, expected.table, expected.csv   the events of
//       kqmon --box 0=box0.bin --box 1=box1.bin --box 4=box4.bin --no-time --stamps --format F
//   expected-summary.csv                           the summary of
//       kqmon --replay DIR --summary --format csv
//   expected.hex                                   the bytes of
//       kqmon --replay DIR --format hex --no-time
//
//   make_sample OUTPUT_DIR
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "SessionIndex.h"
#include "UtcTime.h"

namespace {

// One printed line: an event (kind 2, 3, or 4 for a start notice) or a
// box's last time stamp.
struct Line {
    unsigned box, kind, line;
    uint32_t value;
    bool stamp = false;
};

struct Box {
    explicit Box(unsigned n) : number(n) {}

    unsigned number;
    std::vector<uint8_t> bytes;
    std::string marks; // per byte: ~ noise, [ or { a frame's start, ] or } its end, . inside
    std::vector<Line> events;
    uint32_t stamp = 1000; // each box is opened before its first byte
    bool noticeSent = false;
    uint64_t noise = 0, stampFrames = 0, eventFrames = 0, handedOut = 0, slips = 0;
    bool afterFrame = false, shortNoiseAfterFrame = false;
    size_t noiseRun = 0;
    // --format hex's line for a slip, by the byte that shows it (none of the
    // sample's frames holds a start byte where a frame would fit instead).
    std::map<size_t, std::string> slipLines;
    std::vector<uint32_t> stamps;
    uint64_t byKind[2][4] = {};

    void Value(uint8_t start, uint32_t value)
    {
        // A short run of noise between two frames is what a lost or added
        // byte leaves: kqmon counts it as a framing slip.
        if (shortNoiseAfterFrame) {
            ++slips;
            slipLines[bytes.size()] = "! framing slip at byte " + std::to_string(bytes.size() - noiseRun) + ": " +
                                      std::to_string(noiseRun) + " noise byte" + (noiseRun == 1 ? "" : "s") +
                                      " between frames";
        }
        shortNoiseAfterFrame = false;
        afterFrame = true;
        bytes.push_back(start);
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(uint8_t(value >> shift));
        marks += start == 0xFF ? "{...}" : "[...]";
    }
    void Noise(std::vector<uint8_t> idle)
    {
        shortNoiseAfterFrame = afterFrame && idle.size() <= 4;
        noiseRun = idle.size();
        afterFrame = false;
        bytes.insert(bytes.end(), idle.begin(), idle.end());
        marks.append(idle.size(), '~');
        noise += idle.size();
    }
    void Stamp(uint32_t value)
    {
        Value(0xFF, value);
        stamp = value;
        stamps.push_back(value);
    }
    void Event(uint8_t start, uint32_t value)
    {
        Value(start, value);
        ++eventFrames;
        if (number == 4)
            return; // box 4's events are never handed out
        ++handedOut;
        const unsigned kind = start >= 0xEC ? 3 : 2, line = start & 3, box = number & 3;
        if (!noticeSent) {
            events.push_back({box, 4, 0, stamp});
            noticeSent = true;
        }
        events.push_back({box, kind, line, value});
        ++byKind[kind - 2][line];
    }
};

const char *Name(unsigned kind) { return kind == 4 ? "start" : kind == 2 ? "event2" : "event3"; }

unsigned Code(const Line &l) { return l.kind * 256 + l.box * 4 + l.line; }

std::string CodeHex(const Line &l)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", Code(l));
    return text;
}

std::string Jsonl(const Line &l)
{
    if (l.stamp)
        return "{\"box\":" + std::to_string(l.box) + ",\"value\":" + std::to_string(l.value) +
               ",\"event\":\"stamp\"}";
    return "{\"box\":" + std::to_string(l.box) + ",\"kind\":" + std::to_string(l.kind) + ",\"line\":" +
           std::to_string(l.line) + ",\"code\":" + std::to_string(Code(l)) + ",\"code_hex\":\"" + CodeHex(l) +
           "\",\"value\":" + std::to_string(l.value) + ",\"event\":\"" + Name(l.kind) + "\"}";
}

std::string Csv(const Line &l)
{
    if (l.stamp)
        return std::to_string(l.box) + ",,,,," + std::to_string(l.value) + ",stamp";
    return std::to_string(l.box) + "," + std::to_string(l.kind) + "," + std::to_string(l.line) + "," +
           std::to_string(Code(l)) + "," + CodeHex(l) + "," + std::to_string(l.value) + "," + Name(l.kind);
}

std::string Table(const Line &l)
{
    char text[96];
    if (l.stamp)
        std::snprintf(text, sizeof text, "box %u last time stamp 0x%08X %u", l.box, l.value, l.value);
    else
        std::snprintf(text, sizeof text, "%-4u %-5u %-5u %-6s 0x%08X %u", l.box, l.kind, l.line, CodeHex(l).c_str(),
                      l.value, l.value);
    return text;
}

// One piece of a box as --format hex shows it: each byte in hex, a frame
// in brackets ({} a time stamp's), a noise byte after a tilde.
std::string Hex(const Box &b, size_t from, size_t length)
{
    std::string line = std::to_string(b.number) + "    ";
    for (size_t i = from; i < from + length; ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "%02X", b.bytes[i]);
        const char mark = b.marks[i];
        line += (i == from ? "" : " ") + std::string(mark == '~' || mark == '[' || mark == '{' ? 1 : 0, mark) +
                byte + std::string(mark == ']' || mark == '}' ? 1 : 0, mark);
    }
    return line;
}

// Microseconds as milliseconds with three decimals, as the summary shows a span.
std::string SpanMs(int64_t us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", (long long)(us / 1000), (long long)(us % 1000));
    return text;
}

bool Write(const std::string &path, const void *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

bool Write(const std::string &path, const std::string &text) { return Write(path, text.data(), text.size()); }

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];

    Box box0{0};
    box0.Noise({0x00, 0x13, 0x7F, 0xA5}); // line noise before the first frame
    box0.Stamp(5000);
    box0.Event(0xE8, 1);
    box0.Noise({0x0D, 0x0A});
    box0.Event(0xEE, 0xDEADBEEF);
    box0.Stamp(5250);
    box0.Event(0xEB, 300);
    box0.Event(0xED, 0x00FFE8FF); // start bytes inside the value are payload

    Box box1{1};
    box1.Event(0xEC, 42); // before any time stamp: the notice carries 1000
    box1.Noise({0x10, 0x42, 0xF5, 0xE7, 0xF0});
    box1.Stamp(0x00ABCDEF);
    box1.Event(0xE9, 7);
    box1.Event(0xEF, 0xFFFFFFFF);

    Box box4{4};
    box4.Stamp(123456);
    box4.Event(0xEA, 99);
    box4.Noise({0x55});

    Box *const boxes[] = {&box0, &box1, &box4};

    // When the pieces arrived: the boxes interleaved, frames split over
    // pieces, box 1's source away for half a second, a pause of a minute
    // before the last piece.
    struct Piece {
        Box *box;
        int64_t atUs; // after the start
        size_t length;
    };
    const Piece pieces[] = {
        {&box0, 0, 4},          {&box0, 120'250, 10},   {&box1, 125'000, 5},   {&box4, 130'017, 3},
        {&box4, 131'042, 2},    {&box0, 380'500, 2},    {&box1, 381'542, 5},   {&box0, 383'001, 5},
        {&box1, 1'500'000, 5},  {&box4, 1'502'999, 6},  {&box0, 2'750'123, 8}, {&box1, 2'751'000, 10},
        {&box0, 2'752'004, 2},  {&box0, 62'000'000, 5},
    };
    const int64_t goneUs = 1'600'000, backUs = 2'100'000, endUs = 62'001'000;
    const int64_t startUs = 1'772'442'000'000'000; // 2026-03-02T09:00:00.000000Z
    SessionHeader header;
    header.kqmonVersion = header.libraryVersion = "1.0.0";
    header.baud = 9600;
    header.startUs = startUs;
    for (const Box *b : boxes)
        header.boxes.push_back({b->number, "/dev/ttyUSB" + std::to_string(b->number)});
    SessionIndexWriter writer;
    std::string index = writer.Header(header);
    std::vector<int64_t> first(5, -1), last(5, -1);
    std::vector<size_t> indexed(5, 0);
    bool wentAway = false;
    std::string hex = "box  bytes: [event frame] {time-stamp frame} ~noise\n";
    for (const Piece &p : pieces) {
        hex += Hex(*p.box, indexed[p.box->number], p.length) + "\n";
        for (size_t i = indexed[p.box->number]; i < indexed[p.box->number] + p.length; ++i)
            if (p.box->slipLines.count(i))
                hex += std::to_string(p.box->number) + "    " + p.box->slipLines.at(i) + "\n";
        if (p.atUs > backUs && !wentAway) {
            writer.SourceGone(index, 1, startUs + goneUs, "device hung up");
            writer.SourceBack(index, 1, startUs + backUs);
            wentAway = true;
        }
        writer.Chunk(index, p.box->number, startUs + p.atUs, p.length);
        indexed[p.box->number] += p.length;
        if (first[p.box->number] < 0)
            first[p.box->number] = startUs + p.atUs;
        last[p.box->number] = startUs + p.atUs;
    }
    writer.End(index, startUs + endUs, "");
    for (const Box *b : boxes)
        if (indexed[b->number] != b->bytes.size()) {
            std::fprintf(stderr, "make_sample: the pieces of box %u do not add up to its bytes\n", b->number);
            return 1;
        }

    std::vector<Line> lines;
    for (const Box *b : boxes)
        lines.insert(lines.end(), b->events.begin(), b->events.end());
    for (const Box *b : boxes)
        lines.push_back({b->number, 0, 0, b->stamp, true});
    std::string jsonl, csv = "box,kind,line,code,code_hex,value,event\n", table = "box  kind  line  code   value\n";
    for (const Line &l : lines) {
        jsonl += Jsonl(l) + "\n";
        csv += Csv(l) + "\n";
        table += Table(l) + "\n";
    }

    std::string summary = "box,bytes,missing_bytes,noise,stamp_frames,event_frames,event_frames_handed_out,start_notices";
    for (unsigned kind = 2; kind <= 3; ++kind)
        for (unsigned line = 0; line < 4; ++line)
            summary += ",kind" + std::to_string(kind) + "_line" + std::to_string(line);
    summary += ",first_stamp,last_stamp,first_arrival,last_arrival,arrival_span_ms,slips,gaps,gap_ms,clock_fit,"
               "stamps_per_s,"
               "box_clock_hz,box_clock_given,rate_hz,drift_ppm,drift_uncertainty_ppm,clock_zero,jitter_median_ms,"
               "jitter_p99_ms,jitter_max_ms,largest_delay_at\n";
    for (const Box *b : boxes) {
        const unsigned n = b->number;
        summary += std::to_string(n) + "," + std::to_string(b->bytes.size()) + ",0," + std::to_string(b->noise) +
                   "," + std::to_string(b->stamps.size()) + "," + std::to_string(b->eventFrames) + "," +
                   std::to_string(b->handedOut) + "," + (b->noticeSent ? "1" : "0");
        for (const auto &kind : b->byKind)
            for (uint64_t count : kind)
                summary += "," + std::to_string(count);
        summary += "," + (b->stamps.empty() ? "" : std::to_string(b->stamps.front())) + "," +
                   (b->stamps.empty() ? "" : std::to_string(b->stamps.back())) + "," + FormatUtc(first[n], 6) +
                   "," + FormatUtc(last[n], 6) + "," + SpanMs(last[n] - first[n]) + "," +
                   std::to_string(b->slips) + "," + (n == 1 ? "1," + SpanMs(backUs - goneUs) : "0,0.000") +
                   ",too few stamps (" + std::to_string(b->stamps.size()) + " of 5)" +
                   std::string(11, ',') + "\n";
        // Five stamps over a second would make a clock fit, which this
        // generator does not work out.
        if (b->stamps.size() >= 5) {
            std::fprintf(stderr, "make_sample: box %u has enough time stamps for a clock fit\n", n);
            return 1;
        }
    }

    bool ok = true;
    for (const Box *b : boxes)
        ok = ok && Write(dir + "/box" + std::to_string(b->number) + ".bin", b->bytes.data(), b->bytes.size());
    ok = ok && Write(dir + "/" + kSessionIndexName, index) && Write(dir + "/expected.jsonl", jsonl) &&
         Write(dir + "/expected.csv", csv) && Write(dir + "/expected.table", table) &&
         Write(dir + "/expected-summary.csv", summary) && Write(dir + "/expected.hex", hex);
    return ok ? 0 : 1;
}
