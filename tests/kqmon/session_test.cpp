// The session index, its replay and the summary, as kqmon uses them.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "OutputQueue.h"
#include "Scripted.h"
#include "SessionFeed.h"
#include "SessionIndex.h"
#include "SessionReplay.h"
#include "Summary.h"
#include "SummaryFeed.h"
#include "UtcTime.h"
#include "Formats.h"

// Records compare by what they say (gtest finds this beside the type).
bool operator==(const IndexRecord &a, const IndexRecord &b)
{
    return a.kind == b.kind && a.box == b.box && a.timeUs == b.timeUs && a.length == b.length && a.text == b.text &&
           a.state.stamp == b.state.stamp && a.state.started == b.state.started && a.state.open == b.state.open &&
           a.sentUs == b.sentUs && a.fields == b.fields;
}

void PrintTo(const IndexRecord &r, std::ostream *os)
{
    *os << "{kind " << r.kind << ", box " << r.box << ", " << r.timeUs << " us, " << r.length << " bytes, '"
        << r.text << "', state " << (r.state.stamp ? std::to_string(*r.state.stamp) : "-") << "/"
        << r.state.started << "/" << r.state.open.size() << ", sent " << (r.sentUs ? std::to_string(*r.sentUs) : "-")
        << ", fields '" << r.fields << "'}";
}

namespace {

using Bytes = std::vector<unsigned char>;

// The summary as --summary prints it in `format`.
std::string Formatted(const Summary &s, const char *format, bool showTime)
{
    platform::ScriptedBackend io;
    Reporter reporter(io);
    OutputQueue out(1 << 20, reporter);
    FindFormat(format)->make({showTime, 27, false, {}, {}, {}})->Summary(out, s);
    return out.Contents();
}

SessionHeader SampleHeader(int64_t startUs)
{
    SessionHeader h;
    h.kqmonVersion = "1.2.3";
    h.libraryVersion = "1.0.0";
    h.baud = 9600;
    h.startUs = startUs;
    h.boxes = {{0, "/dev/ttyUSB0"}, {3, "odd\\name\nwith newline"}, {4, "-"}};
    h.note = "subject 7\nrun 2";
    h.boxClocks[3] = 32768;
    h.boxClocks[4] = 1000.5;
    return h;
}

std::vector<IndexRecord> ReadAll(const std::string &index, bool *truncated = nullptr)
{
    std::istringstream in(index);
    SessionIndexReader reader(in);
    reader.ReadHeader();
    std::vector<IndexRecord> records;
    IndexRecord r;
    while (reader.Next(r))
        records.push_back(r);
    if (truncated)
        *truncated = reader.truncated();
    return records;
}

IndexRecord Chunk(unsigned box, int64_t timeUs, uint64_t length)
{
    return {IndexRecord::Chunk, box, timeUs, length, ""};
}

IndexRecord Marker(int64_t timeUs, std::optional<int64_t> sentUs, std::string label, std::string fields)
{
    IndexRecord r;
    r.kind = IndexRecord::Marker;
    r.timeUs = timeUs;
    r.sentUs = sentUs;
    r.text = std::move(label);
    r.fields = std::move(fields);
    return r;
}

std::string Write(const SessionHeader &h, const std::vector<IndexRecord> &records)
{
    SessionIndexWriter w;
    std::string out = w.Header(h);
    for (const IndexRecord &r : records)
        switch (r.kind) {
        case IndexRecord::Chunk:
            w.Chunk(out, r.box, r.timeUs, r.length);
            break;
        case IndexRecord::SourceGone:
            w.SourceGone(out, r.box, r.timeUs, r.text);
            break;
        case IndexRecord::SourceBack:
            w.SourceBack(out, r.box, r.timeUs);
            break;
        case IndexRecord::End:
            w.End(out, r.timeUs, r.text);
            break;
        case IndexRecord::State:
            w.State(out, r.timeUs, r.state);
            break;
        case IndexRecord::Marker:
            w.Marker(out, r.timeUs, r.sentUs, r.text, r.fields);
            break;
        }
    return out;
}

// Every edge of the record forms, every kind, and a clock that is set back.
TEST(SessionIndex, RecordsComeBackExactly)
{
    const int64_t start = 1'797'000'000'123'456;
    const std::vector<IndexRecord> records = {
        Chunk(0, start, 1),
        Chunk(4, start + 65'535, 16),
        Chunk(3, start + 65'535, 17),
        Chunk(1, start + 131'071, 1),
        Chunk(2, start + 131'072, 4096),
        {IndexRecord::SourceGone, 2, start + 131'072, 0, "device hung up"},
        Chunk(0, start - 5'000'000, 2),
        Chunk(4, start - 4'999'999, 1ull << 40),
        {IndexRecord::SourceBack, 2, start - 4'000'000, 0, ""},
        Chunk(3, start + 86'400'000'000, 1),
        Chunk(0, start + 86'400'000'003, 4),
        {IndexRecord::State, 1, start + 86'400'000'003, 0, "", {1, 0xFFFFFFFF, true, {0xFF, 0, 1, 2}}},
        {IndexRecord::State, 4, start, 0, "", {4, std::nullopt, false, {0xEB}}},
        {IndexRecord::State, 0, start, 0, "", {0, 0, false, {}}},
        // Markers: a sender's clock behind 1970 and far ahead, none, and a
        // label whose bytes would end it early were it not counted.
        Marker(start + 1, -5, "stim_on", R"({"trial":12,"side":"left"})"),
        Marker(start + 1, INT64_MAX, "a\"{b", ""),
        Marker(start - 7, std::nullopt, "x", "{}"),
        {IndexRecord::End, 0, start + 86'400'000'003, 0, "cannot write x/box3.bin: No space left on device"},
    };
    SessionHeader h = SampleHeader(start);
    h.cut = SessionHeader::Cut{start - 1, std::nullopt, "week\\a\nb"};
    h.markers = "tcp://127.0.0.1:5560";
    const std::string index = Write(h, records);
    EXPECT_EQ(ReadAll(index), records);

    std::istringstream in(index);
    SessionIndexReader reader(in);
    const SessionHeader back = reader.ReadHeader();
    EXPECT_EQ(back.version, 2u);
    EXPECT_EQ(back.kqmonVersion, "1.2.3");
    EXPECT_EQ(back.libraryVersion, "1.0.0");
    EXPECT_EQ(back.baud, 9600u);
    EXPECT_EQ(back.startUs, start);
    ASSERT_EQ(back.boxes.size(), 3u);
    EXPECT_EQ(back.boxes[1].box, 3u);
    EXPECT_EQ(back.boxes[1].source, "odd\\name\nwith newline");
    EXPECT_EQ(back.note, "subject 7\nrun 2");
    EXPECT_EQ(back.boxClocks, (std::array<std::optional<double>, 5>{std::nullopt, std::nullopt, std::nullopt, 32768,
                                                                     1000.5}));
    EXPECT_NE(index.find("start 1797000000123456 2026-12-11T14:40:00.123456Z\n"), std::string::npos);
    ASSERT_TRUE(back.cut);
    EXPECT_EQ(back.cut->fromUs, start - 1);
    EXPECT_EQ(back.cut->toUs, std::nullopt);
    EXPECT_EQ(back.cut->source, "week\\a\nb");
    EXPECT_EQ(back.markers, "tcp://127.0.0.1:5560");
}

// Version 1 kept milliseconds: its records read as the same times.
TEST(SessionIndex, ReadsVersion1)
{
    const std::string index = std::string("kqmon session index 1\nstart 1772442000000 x\nbox 0 a\nbox 4 b\nend\n") +
                              "\x80"                            // short: box 0, 0 ms, 1 byte
                              "\xCF"                            // short: box 4, 3 ms, 4 bytes
                              "\x40\x03\x05" +                  // long: box 4, -2 ms, 5 bytes
                              std::string("\x00\xE0\xD4\x03\x01", 5); // long: box 0, 30000 ms, 1 byte
    const int64_t start = 1'772'442'000'000'000;
    EXPECT_EQ(ReadAll(index), (std::vector<IndexRecord>{Chunk(0, start, 1), Chunk(4, start + 3000, 4),
                                                        Chunk(4, start + 1000, 5), Chunk(0, start + 30'001'000, 1)}));
}

// Kinds of record a later kqmon adds are skipped, their time kept.
TEST(SessionIndex, SkipsKindsItDoesNotKnow)
{
    std::string index = Write(SampleHeader(1000), {Chunk(0, 2000, 1)});
    index += std::string("\x07\x04\xD0\x0F\xAB\xCD", 6); // kind 7 of box 0, 1000 us later, two bytes of its own
    index += std::string("\x90\x00\x00", 3);              // box 1, no time later
    EXPECT_EQ(ReadAll(index), (std::vector<IndexRecord>{Chunk(0, 2000, 1), Chunk(1, 3000, 1)}));
}

// An hour of 9600-baud input (960 bytes a second), read in chunks of any
// size a serial driver hands over, also with five boxes sending at once:
// a chunk of up to 16 bytes costs three bytes of index, a larger one at most
// five (what the session format promises).
TEST(SessionIndex, HourAt9600BaudCostsThreeBytesAChunk)
{
    for (unsigned boxes : {1u, 5u})
        for (unsigned chunk : {1u, 2u, 3u, 4u, 5u, 8u, 16u, 17u, 64u}) {
            SessionIndexWriter w;
            SessionHeader h = SampleHeader(1'000'000);
            std::string index = w.Header(h);
            const size_t headerSize = index.size();
            uint64_t chunks = 0;
            // Byte i of a box arrives at i / 960 s, each box a little out of
            // step with the others; a chunk is read when its last byte is in.
            for (uint64_t first = 0; first < 960ull * 3600; first += chunk)
                for (unsigned b = 0; b < boxes; ++b) {
                    const int64_t at = h.startUs + int64_t(((first + chunk) * 5 + b) * 1'000'000 / (960 * 5));
                    w.Chunk(index, b, at, chunk);
                    ++chunks;
                }
            if (chunk <= 16)
                EXPECT_EQ(index.size() - headerSize, 3 * chunks) << boxes << " boxes, chunks of " << chunk;
            else
                EXPECT_LE(index.size() - headerSize, 5 * chunks) << boxes << " boxes, chunks of " << chunk;
        }
}

// A crash can cut the last record anywhere: everything before it is read,
// and the cut is reported, not taken for an error.
TEST(SessionIndex, CutLastRecordEndsTheIndex)
{
    const IndexRecord first = Chunk(0, 100, 3);
    for (const IndexRecord &last : {Chunk(1, 200, 5), Chunk(1, 100'000'000, 70'000),
                                    IndexRecord{IndexRecord::SourceGone, 1, 300, 0, "device hung up"},
                                    IndexRecord{IndexRecord::End, 0, 400, 0, ""}}) {
        const std::string index = Write(SampleHeader(0), {first, last});
        const std::string firstOnly = Write(SampleHeader(0), {first});
        for (size_t cut = firstOnly.size() + 1; cut < index.size(); ++cut) {
            bool truncated = false;
            EXPECT_EQ(ReadAll(index.substr(0, cut), &truncated), std::vector<IndexRecord>{first}) << cut;
            EXPECT_TRUE(truncated) << cut;
        }
        bool truncated = true;
        EXPECT_EQ(ReadAll(index, &truncated), (std::vector<IndexRecord>{first, last}));
        EXPECT_FALSE(truncated);
    }
}

TEST(SessionIndex, MalformedIndexIsRefused)
{
    const std::string header = SessionIndexWriter().Header(SampleHeader(0));
    const std::string v1 = "kqmon session index 1\nstart 0\nbox 0 a\nbox 1 b\nend\n";
    const std::string lastDay = "kqmon session index 2\nstart 253402214400000000\nbox 0 a\nend\n";
    const std::string lastMicrosecond = "kqmon session index 2\nstart 253402300799999999\nbox 0 a\nend\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty (the recording stopped before it began)"},
        {"kqmon session index x\n", "not a kqmon session index"},
        {"kqmon session index 0\n", "not a kqmon session index"},
        {"kqmon session index 3\n", "session index version 3 is newer than this kqmon reads (versions 1 to 2)"},
        {"kqmon session index 99999999999999999999\n", "not a kqmon session index"},
        {"kqmon session index 2\nstart 0\nbox 0 a\n", "no 'end' line"},
        {"kqmon session index 2\nbox 0 a\nend\n", "no start time"},
        {"kqmon session index 2\nstart 0\nend\n", "lists no box"},
        {"kqmon session index 2\nstart 0\nbox 5 a\nend\n", "bad header line 'box 5 a'"},
        {"kqmon session index 2\nstart 0\nbox 1 a\nbox 1 b\nend\n", "box 1 is listed twice"},
        {"kqmon session index 2\nstart 0\nbaud 99999999999\nbox 1 a\nend\n", "bad header line 'baud 99999999999'"},
        {"kqmon session index 2\nstart 0\nbox 1 a\nclock 1 0\nend\n", "bad header line 'clock 1 0'"},
        {"kqmon session index 2\nstart 0\nbox 1 a\nclock 5 1000\nend\n", "bad header line 'clock 5 1000'"},
        {"kqmon session index 2\nstart 0\nbox 1 a\nclock 1 1e3x\nend\n", "bad header line 'clock 1 1e3x'"},
        {"kqmon session index 2\n" + std::string(70000, 'x'), "a header line is longer than 65536 bytes"},
        // Times that are no real times: before 1970, after 9999, or too
        // large for any sum.
        {"kqmon session index 2\nstart -1\nbox 0 a\nend\n", "the start time in 'start -1' is not a real time"},
        {"kqmon session index 2\nstart 253402300800000000\nbox 0 a\nend\n", "is not a real time"},
        {"kqmon session index 2\nstart 99999999999999999999\nbox 0 a\nend\n", "is not a real time"},
        {"kqmon session index 1\nstart 9300000000000000\nbox 0 a\nend\n", "is not a real time"},
        {"kqmon session index 1\nstart 253402300800000\nbox 0 a\nend\n", "is not a real time"},
        {header + std::string("\x00\x01\x01", 3), "record 1: its time (-1 us since 1970) is not a real time"},
        {lastMicrosecond + std::string("\x80\x01\x00", 3),
         "record 1: its time (253402300800000000 us since 1970) is not a real time"},
        {lastDay + std::string("\x00\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x01", 12), "record 1: its time overflows"},
        {lastDay + std::string("\x80\x00\x00\x80\x00\x00\x00\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x01", 18),
         "record 3: its time overflows"},
        {v1 + std::string("\x00\x80\x80\x80\x80\x80\x80\x80\x80\x40\x01", 11), "record 1: its time overflows"},
        {v1 + std::string("\x10\x02\x00", 3), "record 1: empty chunk"},
        {v1 + "\x81\x0F", "record 2: unknown kind of record"},
        // Damaged records.
        {header + "\xD0", "record 1: box 5 does not exist"},
        {header + std::string("\x80\x01\x00\x00\x02\x00", 6), "record 2: empty chunk"},
        {header + "\x10" + std::string(10, '\xFF'), "record 1: number too large"},
        {header + "\x10" + std::string(9, '\x80') + "\x81", "record 1: number too long"},
        {header + std::string("\x01\xFF\xFF\x7F", 4),
         "record 1: a record of 2097151 bytes is longer than any kqmon writes"},
        {header + std::string("\x01\x00", 2), "record 1: a record too short for its time"},
        {header + std::string("\x0F\x01\x00\x80\x00\x00", 6), "record 2: it comes after the end record"},
        // Box states: no size of the frame begun, five bytes of one, one that
        // does not begin with a start byte, fewer bytes than its size, a
        // time stamp past 32 bits.
        {header + std::string("\x03\x02\x00\x00", 4), "record 1: a box state record that is malformed"},
        {header + std::string("\x03\x08\x00\x00\x05\xE8\x01\x02\x03\x04", 10), "malformed"},
        {header + std::string("\x03\x04\x00\x00\x01\x42", 6), "malformed"},
        {header + std::string("\x03\x03\x00\x00\x02\xE8", 6), "malformed"},
        {header + std::string("\x03\x08\x00\x01\x80\x80\x80\x80\x10\x00", 10), "malformed"},
        // Markers: no flags, a sender's clock cut short, no label, a label
        // longer than the record.
        {header + std::string("\x04\x01\x00", 3), "record 1: a marker record that is malformed"},
        {header + std::string("\x04\x03\x00\x01\x80", 5), "a marker record that is malformed"},
        {header + std::string("\x04\x03\x00\x00\x00", 5), "a marker record that is malformed"},
        {header + std::string("\x04\x05\x00\x00\x04" "ab", 7), "a marker record that is malformed"},
        // A label longer than 64 bytes; a tab in the label, a newline in
        // the fields (neither can be printed as it is).
        {header + std::string("\x04\x44\x00\x00\x41", 5) + std::string(65, 'a'), "a marker record that is malformed"},
        {header + std::string("\x04\x05\x00\x00\x02" "a\t", 7), "a marker record that is malformed"},
        {header + std::string("\x04\x06\x00\x00\x01" "a{\n", 8), "a marker record that is malformed"},
        {"kqmon session index 2\nstart 0\nbox 1 a\ncut 5 x\nend\n", "bad header line 'cut 5 x'"},
        {"kqmon session index 2\nstart 0\nbox 1 a\ncut -1 - a\nend\n", "bad header line 'cut -1 - a'"},
    };
    for (const auto &[text, message] : cases) {
        try {
            ReadAll(text);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const Error &e) {
            EXPECT_NE(e.message.find(message), std::string::npos) << e.message;
        }
    }
    // The last microsecond of 9999 is still a time.
    EXPECT_EQ(ReadAll(lastMicrosecond + std::string("\x80\x00\x00", 3)),
              std::vector<IndexRecord>{Chunk(0, kLatestUs, 1)});
}

TEST(SessionIndex, FormatsUtcTimes)
{
    const std::vector<std::tuple<int64_t, unsigned, std::string>> cases = {
        {0, 3, "1970-01-01T00:00:00.000Z"},
        {951'782'400'000'000, 3, "2000-02-29T00:00:00.000Z"},
        {1'797'000'000'123'456, 3, "2026-12-11T14:40:00.123Z"},
        {1'797'000'000'123'456, 6, "2026-12-11T14:40:00.123456Z"},
        {1'797'000'000'123'456, 0, "2026-12-11T14:40:00Z"},
        {4'102'444'799'999'999, 3, "2099-12-31T23:59:59.999Z"},
        {kLatestUs, 6, "9999-12-31T23:59:59.999999Z"},
        {-1, 6, "1969-12-31T23:59:59.999999Z"},
    };
    for (const auto &[us, digits, text] : cases)
        EXPECT_EQ(FormatUtc(us, digits), text);
}

class ReplayFolder : public testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        const auto *test = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = (fs::temp_directory_path() / ("kqmon_session_" + std::string(test->name()) + "_" +
                                             std::to_string(std::random_device{}())))
                   .string();
        ASSERT_TRUE(fs::create_directory(dir_));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void File(const std::string &name, const std::string &content)
    {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    }
    std::vector<ReplayChunk> ReplayAll(std::vector<std::string> *notes = nullptr)
    {
        SessionReplay replay(dir_);
        std::vector<ReplayChunk> chunks;
        ReplayChunk c;
        while (replay.Next(c))
            chunks.push_back(c);
        if (notes)
            *notes = replay.notes();
        return chunks;
    }
    std::string dir_;
};

std::string Text(const ReplayChunk &c) { return std::string(c.bytes.begin(), c.bytes.end()); }

TEST_F(ReplayFolder, InterleavesBoxesInArrivalOrder)
{
    SessionHeader h = SampleHeader(5000);
    h.boxes = {{0, "a"}, {2, "b"}};
    File("box0.bin", "AAABBBBB");
    File("box2.bin", "xyzzy");
    File(kSessionIndexName, Write(h, {Chunk(0, 5001, 3), Chunk(2, 5001, 2), Chunk(0, 5900, 5), Chunk(2, 6000, 3),
                                      {IndexRecord::End, 0, 6000, 0, ""}}));
    std::vector<std::string> notes;
    const auto chunks = ReplayAll(&notes);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(Text(chunks[0]), "AAA");
    EXPECT_EQ(chunks[1].box, 2u);
    EXPECT_EQ(Text(chunks[1]), "xy");
    EXPECT_EQ(Text(chunks[2]), "BBBBB");
    EXPECT_EQ(chunks[2].timeUs, 5900);
    EXPECT_EQ(Text(chunks[3]), "zzy");
    EXPECT_TRUE(notes.empty());
}

// A session cut short between writing the raw bytes and the index record:
// the extra bytes are still replayed, last, and said so.
TEST_F(ReplayFolder, BytesBeyondTheIndexComeLast)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{1, "a"}};
    File("box1.bin", "abcdef");
    File(kSessionIndexName, Write(h, {Chunk(1, 40, 2)}) + std::string("\x10\x02", 2));
    std::vector<std::string> notes;
    const auto chunks = ReplayAll(&notes);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(Text(chunks[1]), "cdef");
    EXPECT_EQ(chunks[1].timeUs, 40);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("cut short"), std::string::npos);
    EXPECT_NE(notes[1].find("box1.bin: bytes beyond the index"), std::string::npos);
}

// A machine that went down may have kept more of the index than of a raw
// file, or a raw file may be lost: that box ends where its bytes end, the
// others go on, and the note counts every byte the index lists that is not
// there (the records after the first one short too).
TEST_F(ReplayFolder, RawFileShortOrMissingEndsThatBoxAlone)
{
    const std::vector<IndexRecord> records = {Chunk(0, 1, 2), Chunk(1, 2, 2), Chunk(0, 3, 4), Chunk(1, 4, 2),
                                              Chunk(0, 5, 1), Chunk(1, 6, 2), {IndexRecord::End, 0, 7, 0, ""}};
    struct Case {
        const char *box0; // nullptr: no box0.bin
        const char *order;
        std::string note;
        uint64_t missing;
    };
    for (const Case &c : {
             Case{"abc", "ab|12|c|34|56|", std::string(kSessionIndexName) +
                                               " does (record 3 lists 4 bytes, the file holds 1 more): box 0 is "
                                               "replayed as far as its bytes go (4 of the 7 bytes the index lists "
                                               "are missing)",
                  4},
             Case{"", "12|34|56|", "box0.bin ends before", 7},
             Case{nullptr, "12|34|56|", "box0.bin: no such file: box 0 is not replayed (all 7 bytes the index "
                                        "lists are missing)",
                  7},
         }) {
        std::filesystem::remove(dir_ + "/box0.bin");
        if (c.box0)
            File("box0.bin", c.box0);
        SessionHeader h = SampleHeader(0);
        h.boxes = {{0, "a"}, {1, "b"}};
        File("box1.bin", "123456");
        File(kSessionIndexName, Write(h, records));
        SessionReplay replay(dir_);
        std::string order;
        for (ReplayChunk chunk; replay.Next(chunk);)
            order += Text(chunk) + "|";
        EXPECT_EQ(order, c.order);
        const std::vector<std::string> notes = replay.notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
        EXPECT_TRUE(replay.missingBytes());
        EXPECT_EQ(replay.missingBytes(0), c.missing);
        EXPECT_EQ(replay.missingBytes(1), 0u);
    }
}

// A raw file of a box that sent nothing may be gone: nothing is missing.
TEST_F(ReplayFolder, MissingRawFileOfASilentBoxLosesNothing)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}, {1, "b"}};
    File("box1.bin", "12");
    File(kSessionIndexName, Write(h, {Chunk(1, 2, 2), {IndexRecord::End, 0, 7, 0, ""}}));
    SessionReplay replay(dir_);
    std::string order;
    for (ReplayChunk chunk; replay.Next(chunk);)
        order += Text(chunk) + "|";
    EXPECT_EQ(order, "12|");
    EXPECT_FALSE(replay.missingBytes());
    ASSERT_EQ(replay.notes().size(), 1u);
    EXPECT_NE(replay.notes()[0].find("box0.bin: no such file (the index lists none"), std::string::npos);
}

// A damaged record may claim more bytes than any memory holds: the box ends
// where its raw file ends, as above, and nothing is allocated for the rest.
TEST_F(ReplayFolder, RecordLongerThanTheRawFileEndsThatBox)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}};
    File("box0.bin", "abc");
    File(kSessionIndexName,
         Write(h, {Chunk(0, 1, 2), Chunk(0, 2, uint64_t(1) << 40), {IndexRecord::End, 0, 3, 0, ""}}));
    std::vector<std::string> notes;
    const auto chunks = ReplayAll(&notes);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(Text(chunks[1]), "c");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("(1099511627775 of the 1099511627778 bytes the index lists are missing)"),
              std::string::npos)
        << notes[0];
}

// A chunk is read in bounded pieces, each with the chunk's time, so a long
// (or damaged) length never costs memory in proportion: the bytes come on
// as they are.
TEST_F(ReplayFolder, LongChunkComesInBoundedPieces)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}};
    std::string raw(3 * SessionReplay::kMaxPiece + 5, '\0');
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = char(i * 7);
    File("box0.bin", raw);
    File(kSessionIndexName, Write(h, {Chunk(0, 1, 2), Chunk(0, 9, raw.size() - 2), {IndexRecord::End, 0, 10, 0, ""}}));
    std::vector<std::string> notes;
    const auto chunks = ReplayAll(&notes);
    ASSERT_EQ(chunks.size(), 5u);
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].bytes.size(), SessionReplay::kMaxPiece);
        EXPECT_EQ(chunks[i].timeUs, i == 0 ? 1 : 9);
        joined += Text(chunks[i]);
    }
    EXPECT_EQ(joined, raw);
    EXPECT_TRUE(notes.empty());
}

// How the recording ended: cleanly says nothing; a file that failed is
// named as the end record names it; no end record at all is a recording
// cut short. Sources that went away and came back are handed on in order.
TEST_F(ReplayFolder, SaysHowTheRecordingEnded)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}};
    File("box0.bin", "abc");
    const std::vector<IndexRecord> records = {Chunk(0, 10, 1), {IndexRecord::SourceGone, 0, 20, 0, "device hung up"},
                                              {IndexRecord::SourceBack, 0, 30, 0, ""}, Chunk(0, 40, 2)};
    const std::vector<std::pair<std::vector<IndexRecord>, std::string>> cases = {
        {{{IndexRecord::End, 0, 50, 0, ""}}, ""},
        {{{IndexRecord::End, 0, 50, 0, "cannot write x/box1.bin: File too large"}},
         "session.idx: the recording ended early: cannot write x/box1.bin: File too large"},
        {{}, "session.idx: no end record (the recording was cut short"},
    };
    for (const auto &[end, note] : cases) {
        std::vector<IndexRecord> all = records;
        all.insert(all.end(), end.begin(), end.end());
        File(kSessionIndexName, Write(h, all));
        std::vector<std::string> notes;
        const auto chunks = ReplayAll(&notes);
        ASSERT_EQ(chunks.size(), 4u);
        EXPECT_EQ(chunks[1].kind, IndexRecord::SourceGone);
        EXPECT_EQ(chunks[1].reason, "device hung up");
        EXPECT_EQ(chunks[1].timeUs, 20);
        EXPECT_EQ(chunks[2].kind, IndexRecord::SourceBack);
        EXPECT_EQ(chunks[2].timeUs, 30);
        EXPECT_EQ(Text(chunks[3]), "bc");
        if (note.empty()) {
            EXPECT_TRUE(notes.empty());
        } else {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find(note), std::string::npos) << notes[0];
        }
    }
}

// Whether the replay is the whole session decides kqmon's exit status: a
// recording that ended on a failure, an index whose last record is cut
// short (its disk filled up) and bytes the index lists that are not there
// are not; a recording without an end record (kqmon killed) that lacks
// nothing it lists is, its extra bytes included.
TEST_F(ReplayFolder, KnowsWhetherItIsTheWholeSession)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}};
    const IndexRecord clean{IndexRecord::End, 0, 50, 0, ""};
    const IndexRecord failed{IndexRecord::End, 0, 50, 0, "cannot write x/session.idx: No space left on device"};
    struct Case {
        const char *what;
        std::string raw, index;
        bool incomplete;
    };
    const std::string two = Write(h, {Chunk(0, 10, 1), Chunk(0, 20, 2)});
    for (const Case &c : {
             Case{"ended cleanly", "abc", Write(h, {Chunk(0, 10, 1), Chunk(0, 20, 2), clean}), false},
             Case{"ended on a failure", "abc", Write(h, {Chunk(0, 10, 1), Chunk(0, 20, 2), failed}), true},
             Case{"no end record", "abc", two, false},
             Case{"no end record, bytes beyond the index", "abcdef", two, false},
             Case{"no end record, a raw file short", "ab", two, true},
             Case{"the last record cut short", "abcdef", two + std::string("\x10\x02", 2), true},
         }) {
        File("box0.bin", c.raw);
        File(kSessionIndexName, c.index);
        SessionReplay replay(dir_);
        for (ReplayChunk chunk; replay.Next(chunk);) {
        }
        EXPECT_EQ(replay.incomplete(), c.incomplete) << c.what;
    }
}

// A recording still going is read as the recorder writes it: its raw bytes
// first, then the index's record, cut off anywhere. Each read to the end so
// far hands on what is complete, no byte is missing and nothing is said but
// that it is still being recorded; once it has ended (its end record, or
// its recorder gone and the reader told so) the chunks are those of the
// finished session, read in one go.
TEST_F(ReplayFolder, RecordingStillGoingIsReadAsItGrows)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}, {2, "b"}};
    const std::vector<IndexRecord> records = {
        Chunk(0, 10, 3), Chunk(2, 20, 1), {IndexRecord::SourceGone, 2, 30, 0, "device hung up"},
        Chunk(0, 100'000, 300), {IndexRecord::SourceBack, 2, 100'010, 0, ""}, Chunk(2, 100'020, 2)};
    const std::string raw[] = {std::string(303, 'a'), "xyz"};
    for (const bool ends : {true, false}) {
        std::vector<IndexRecord> all = records;
        if (ends)
            all.push_back({IndexRecord::End, 0, 100'030, 0, ""});
        File(kSessionIndexName, Write(h, {}));
        File("box0.bin", "");
        File("box2.bin", "");
        SessionReplay replay(dir_);
        replay.SetLive(true);
        std::ofstream index(dir_ + "/" + kSessionIndexName, std::ios::binary | std::ios::app);
        std::ofstream box0(dir_ + "/box0.bin", std::ios::binary | std::ios::app);
        std::ofstream box2(dir_ + "/box2.bin", std::ios::binary | std::ios::app);
        size_t rawAt[] = {0, 0};
        std::vector<ReplayChunk> chunks;
        ReplayChunk c;
        std::string written = Write(h, {});
        for (size_t r = 0; r < all.size(); ++r) {
            const std::string upTo = Write(h, std::vector<IndexRecord>(all.begin(), all.begin() + long(r) + 1));
            if (all[r].kind == IndexRecord::Chunk) {
                const size_t which = all[r].box == 0 ? 0 : 1;
                (which == 0 ? box0 : box2) << raw[which].substr(rawAt[which], size_t(all[r].length)) << std::flush;
                rawAt[which] += size_t(all[r].length);
            }
            for (size_t at = written.size(); at < upTo.size(); ++at) {
                index << upTo[at] << std::flush;
                while (replay.Next(c))
                    chunks.push_back(c);
                if (at + 1 < upTo.size() || all[r].kind != IndexRecord::End) {
                    const auto notes = replay.notes();
                    ASSERT_EQ(notes.size(), 1u) << at;
                    EXPECT_NE(notes[0].find("still being recorded"), std::string::npos) << notes[0];
                }
                EXPECT_FALSE(replay.missingBytes()) << at;
            }
            written = upTo;
        }
        if (!ends) {
            // Its recorder gone (the lock let go) without an end: cut short.
            replay.SetLive(false);
            while (replay.Next(c))
                chunks.push_back(c);
        }
        EXPECT_FALSE(replay.stillRecorded());
        std::vector<std::string> notes;
        const auto whole = ReplayAll(&notes);
        ASSERT_EQ(chunks.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(chunks[i].kind, whole[i].kind) << i;
            EXPECT_EQ(chunks[i].timeUs, whole[i].timeUs) << i;
            EXPECT_EQ(Text(chunks[i]), Text(whole[i])) << i;
        }
        EXPECT_EQ(replay.notes(), notes);
        EXPECT_EQ(notes.size(), ends ? 0u : 1u);
    }
}

// --follow on the backend's clock: at the recording's end for now the feed
// asks the loop to wait kFollowEvery, and looks again only then; it ends
// once the recorder has let go of the lock and the rest is read, however
// the recording ended.
TEST_F(ReplayFolder, FollowedFeedLooksAgainOnTheBackendsClockUntilTheLockGoes)
{
    using namespace std::chrono_literals;
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}};
    for (const bool ends : {true, false}) {
        File("box0.bin", "abcdef");
        File(kSessionIndexName, Write(h, {Chunk(0, 10, 2)}));
        platform::ScriptedBackend io;
        SessionReplay replay(dir_);
        io.locks.insert(replay.indexPath());
        replay.SetLive(io.Locked(replay.indexPath()));
        SessionFeed feed(io, replay, 0, std::nullopt);
        feed.Follow();
        ::Chunk c;
        ASSERT_EQ(feed.WaitBefore(io.Now()), 0ms);
        ASSERT_TRUE(feed.Next(c));
        EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.end()), "ab");
        EXPECT_EQ(feed.WaitBefore(io.Now()), SessionFeed::kFollowEvery);
        // Recorded meanwhile, but not looked for before the wait is over.
        File(kSessionIndexName, Write(h, {Chunk(0, 10, 2), Chunk(0, 20, 3)}));
        io.Pass(SessionFeed::kFollowEvery / 2);
        EXPECT_EQ(feed.WaitBefore(io.Now()), SessionFeed::kFollowEvery / 2);
        io.Pass(SessionFeed::kFollowEvery / 2);
        ASSERT_EQ(feed.WaitBefore(io.Now()), 0ms);
        ASSERT_TRUE(feed.Next(c));
        EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.end()), "cde");
        std::vector<IndexRecord> rest = {Chunk(0, 10, 2), Chunk(0, 20, 3), Chunk(0, 30, 1)};
        if (ends)
            rest.push_back({IndexRecord::End, 0, 40, 0, ""});
        File(kSessionIndexName, Write(h, rest));
        io.locks.clear();
        io.Pass(SessionFeed::kFollowEvery);
        ASSERT_EQ(feed.WaitBefore(io.Now()), 0ms);
        ASSERT_TRUE(feed.Next(c));
        EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.end()), "f");
        EXPECT_EQ(feed.WaitBefore(io.Now()), 0ms);
        EXPECT_FALSE(feed.Next(c));
        EXPECT_FALSE(replay.stillRecorded());
        const auto notes = replay.notes();
        if (ends) {
            EXPECT_TRUE(notes.empty());
        } else {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find("no end record"), std::string::npos) << notes[0];
        }
    }
}

// The raw files' sizes are read when a replay begins; bytes recorded after
// that, and listed by the index read later, are there and not missing.
TEST_F(ReplayFolder, BytesRecordedAfterTheReplayBeganAreNotMissing)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}};
    File("box0.bin", "ab");
    File(kSessionIndexName, Write(h, {Chunk(0, 1, 2)}));
    SessionReplay replay(dir_);
    File("box0.bin", "abcde");
    File(kSessionIndexName, Write(h, {Chunk(0, 1, 2), Chunk(0, 2, 3), {IndexRecord::End, 0, 3, 0, ""}}));
    std::string bytes;
    for (ReplayChunk c; replay.Next(c);)
        bytes += Text(c);
    EXPECT_EQ(bytes, "abcde");
    EXPECT_FALSE(replay.missingBytes());
    EXPECT_TRUE(replay.notes().empty());
}

TEST_F(ReplayFolder, InconsistentFolderIsRefused)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{1, "a"}};
    EXPECT_THROW(SessionReplay{dir_}, Error) << "no index";
    File("box1.bin", "abc");
    File(kSessionIndexName, Write(h, {Chunk(2, 0, 1)}));
    EXPECT_THROW(ReplayAll(), Error) << "a box the header does not list";
}

Bytes Frame(uint8_t start, uint32_t value)
{
    return {start, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// kqmon's own frame count: noise only between frames, start bytes inside a
// frame are payload, a frame split over chunks counts once.
TEST(Summary, CountsFramesAcrossChunks)
{
    Bytes stream = {0x00, 0x13};                          // noise
    for (const Bytes &f : {Frame(0xFF, 0x00E8FFEE), Frame(0xE9, 0xFFFFFFFF), Frame(0xFF, 7)})
        stream.insert(stream.end(), f.begin(), f.end());
    stream.insert(stream.end(), {0x42, 0xFF, 0x01});       // noise, then a frame left open
    Summary s;
    SummaryFeed feed(s);
    s.SetBoxes({{2}, {}, {}});
    int64_t t = 100;
    for (size_t at = 0; at < stream.size(); at += 3, t += 10)
        feed.Bytes(3, t, stream.data() + at, std::min<size_t>(3, stream.size() - at));
    const BoxTally &box = s.box(3);
    EXPECT_EQ(box.bytes, stream.size());
    EXPECT_EQ(box.noise, 3u);
    EXPECT_EQ(box.stampFrames, 2u);
    EXPECT_EQ(box.eventFrames, 1u); // the library was handed none of it
    EXPECT_EQ(box.handedOut, 0u);
    EXPECT_EQ(box.firstStamp, 0x00E8FFEEu);
    EXPECT_EQ(box.lastStamp, 7u);
    EXPECT_EQ(box.firstArrivalUs, 100);
    EXPECT_EQ(box.lastArrivalUs, t - 10);
    EXPECT_TRUE(s.box(2).seen);
    EXPECT_EQ(s.box(2).bytes, 0u);
    EXPECT_FALSE(s.box(1).seen);
}

// A clock set back during the session: the span runs from the earliest
// arrival to the latest, never below zero.
TEST(Summary, ArrivalSpanWithTheClockSetBack)
{
    Summary s;
    SummaryFeed feed(s);
    const unsigned char noise = 0;
    for (int64_t t : {5'000'000, 9'000'042, 2'000'000, 3'000'007})
        feed.Bytes(0, t, &noise, 1);
    const std::string csv = Formatted(s, "csv", true);
    EXPECT_NE(csv.find(",1970-01-01T00:00:05.000000Z,1970-01-01T00:00:03.000007Z,7000.042,"), std::string::npos)
        << csv;
}

// Arrivals as far apart as the type allows: the span is still exact.
TEST(Summary, ArrivalSpanOfTheWidestTimes)
{
    Summary s;
    SummaryFeed feed(s);
    const unsigned char noise = 0;
    for (int64_t t : {INT64_MIN, INT64_MAX})
        feed.Bytes(0, t, &noise, 1);
    const auto fields = Summary::Fields(true);
    const auto span = std::find_if(fields.begin(), fields.end(),
                                   [](const SummaryField &f) { return f.name == "arrival_span_ms"; });
    ASSERT_NE(span, fields.end());
    EXPECT_EQ(span->text(s.box(0)), "18446744073709551.615");
}

TEST(Summary, CountsEventsByBoxKindAndLine)
{
    Summary s;
    for (uint32_t code : {0x404u, 0x205u, 0x205u, 0x307u, 0x400u, 0x302u})
        s.Event(code);
    EXPECT_EQ(s.box(1).startNotices, 1u);
    EXPECT_EQ(s.box(1).events[0][1], 2u);
    EXPECT_EQ(s.box(1).events[1][3], 1u);
    EXPECT_EQ(s.box(0).startNotices, 1u);
    EXPECT_EQ(s.box(0).events[1][2], 1u);
}

// The markers a run took and refused are the run's, not a box's: a line
// below the table, one of their own in jsonl (reasons escaped), a table of
// their own in csv; a run that took none and was sent none shows nothing.
TEST(Summary, MarkersTakenAndRefusedInEachFormat)
{
    Summary s;
    s.SetBoxes({{0}, {}, {}});
    EXPECT_EQ(Formatted(s, "table", true).find("markers"), std::string::npos);
    EXPECT_EQ(Formatted(s, "jsonl", true).find("markers"), std::string::npos);
    for (int i = 0; i < 3; ++i)
        s.Marker({UtcMicros(std::chrono::microseconds(1'772'442'000'000'000 + i)), std::nullopt, "cue", ""});
    s.MarkersRefused("malformed", 2);
    s.MarkersRefused("too \"fast\"", 1);
    s.MarkersRefused("malformed", 5);
    const std::string table = Formatted(s, "table", true);
    EXPECT_NE(table.find("\nmarkers: 3 taken, 8 refused: 7 malformed, 1 too \"fast\"\n"), std::string::npos) << table;
    const std::string jsonl = Formatted(s, "jsonl", true);
    EXPECT_NE(jsonl.find("\n{\"markers\":3,\"refused\":{\"malformed\":7,\"too \\\"fast\\\"\":1},"
                         "\"event\":\"markers_summary\"}\n"),
              std::string::npos)
        << jsonl;
    const std::string csv = Formatted(s, "csv", true);
    EXPECT_EQ(csv.substr(csv.size() - 22), "\n\nmarkers,refused\n3,8\n") << csv;
}

// A box that sent nothing has no time stamps or arrival times: empty in
// CSV, n/a in BIDS (which allows no empty cell), null in JSON, a dash in
// the table.
TEST(Summary, AbsentValuesInEachFormat)
{
    Summary s;
    s.SetBoxes({{1}, {}, {}});
    EXPECT_NE(Formatted(s, "csv", true).find("\n1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,,,0,0,0.000,,,,,,,,,,,,\n"),
              std::string::npos)
        << Formatted(s, "csv", true);
    const std::string bids = Formatted(s, "bids", true);
    EXPECT_NE(bids.find("\n1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\tn/a\tn/a\tn/a\tn/a\tn/a\t0\t0\t0.000\tn/a\t"),
              std::string::npos)
        << bids;
    EXPECT_EQ(bids.find("\t\t"), std::string::npos) << bids;
    EXPECT_EQ(bids.find("\t\n"), std::string::npos) << bids;
    EXPECT_NE(
        Formatted(s, "jsonl", false).find(R"("first_stamp":null,"last_stamp":null,"slips":0,"gaps":0,"event":"summary"})"),
        std::string::npos)
        << Formatted(s, "jsonl", false);
    const std::string table = Formatted(s, "table", true);
    const size_t row = table.find("first arrival ");
    ASSERT_NE(row, std::string::npos) << table;
    EXPECT_EQ(table.substr(table.find_first_not_of(' ', row + 14), 2), "-\n") << table;
}

} // namespace
