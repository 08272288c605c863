// The session index, its replay and the summary, as kqmon uses them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessionIndex.h"
#include "SessionReplay.h"
#include "Summary.h"
#include "UtcTime.h"

// Records compare by what they say (gtest finds this beside the type).
bool operator==(const IndexRecord &a, const IndexRecord &b)
{
    return a.box == b.box && a.timeMs == b.timeMs && a.length == b.length;
}

namespace {

using Bytes = std::vector<unsigned char>;

SessionHeader SampleHeader(int64_t startMs)
{
    SessionHeader h;
    h.kqmonVersion = "1.2.3";
    h.libraryVersion = "1.0.0";
    h.baud = 9600;
    h.startMs = startMs;
    h.boxes = {{0, "/dev/ttyUSB0"}, {3, "odd\\name\nwith newline"}, {4, "-"}};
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

std::string Write(const SessionHeader &h, const std::vector<IndexRecord> &records)
{
    SessionIndexWriter w;
    std::string out = w.Header(h);
    for (const IndexRecord &r : records)
        w.Chunk(out, r.box, r.timeMs, r.length);
    return out;
}

// Every edge of the two record forms, and a clock that is set back.
TEST(SessionIndex, RecordsComeBackExactly)
{
    const int64_t start = 1'797'000'000'123;
    const std::vector<IndexRecord> records = {
        {0, start, 1},          {4, start + 3, 4},      {3, start + 3, 5},        {1, start + 7, 1},
        {2, start + 7, 4096},   {0, start - 5000, 2},   {4, start - 4999, 1ull << 40},
        {3, start + 86'400'000, 1}, {0, start + 86'400'003, 4}, {1, start + 86'400'003, 3},
    };
    const SessionHeader h = SampleHeader(start);
    const std::string index = Write(h, records);
    EXPECT_EQ(ReadAll(index), records);

    std::istringstream in(index);
    SessionIndexReader reader(in);
    const SessionHeader back = reader.ReadHeader();
    EXPECT_EQ(back.kqmonVersion, "1.2.3");
    EXPECT_EQ(back.libraryVersion, "1.0.0");
    EXPECT_EQ(back.baud, 9600u);
    EXPECT_EQ(back.startMs, start);
    ASSERT_EQ(back.boxes.size(), 3u);
    EXPECT_EQ(back.boxes[1].box, 3u);
    EXPECT_EQ(back.boxes[1].source, "odd\\name\nwith newline");
    EXPECT_NE(index.find("start 1797000000123 2026-12-11T14:40:00.123Z\n"), std::string::npos);
}

// An hour of 9600-baud input (960 bytes a second), read in chunks of any
// size a serial driver hands over, gives an index no larger than the data,
// also with five boxes sending at once.
TEST(SessionIndex, HourAt9600BaudIsSmallerThanItsData)
{
    for (unsigned boxes : {1u, 5u})
        for (unsigned chunk : {1u, 2u, 3u, 4u, 5u, 8u, 16u, 64u}) {
            SessionIndexWriter w;
            SessionHeader h = SampleHeader(1'000'000);
            std::string index = w.Header(h);
            const size_t headerSize = index.size();
            uint64_t data = 0;
            // Byte i of a box arrives at i / 960 s, each box a little out of
            // step with the others; a chunk is read when its last byte is in.
            for (uint64_t first = 0; first < 960ull * 3600; first += chunk)
                for (unsigned b = 0; b < boxes; ++b) {
                    const int64_t at = h.startMs + int64_t(((first + chunk) * 5 + b) * 1000 / (960 * 5));
                    w.Chunk(index, b, at, chunk);
                    data += chunk;
                }
            EXPECT_LE(index.size() - headerSize, data) << boxes << " boxes, chunks of " << chunk;
        }
}

// A crash can cut the last record anywhere: everything before it is read,
// and the cut is reported, not taken for an error.
TEST(SessionIndex, CutLastRecordEndsTheIndex)
{
    const std::vector<IndexRecord> records = {{0, 100, 3}, {1, 100'000, 70'000}};
    const std::string index = Write(SampleHeader(0), records);
    const std::string shortOnly = Write(SampleHeader(0), {records[0]});
    for (size_t cut = shortOnly.size() + 1; cut < index.size(); ++cut) {
        bool truncated = false;
        EXPECT_EQ(ReadAll(index.substr(0, cut), &truncated), std::vector<IndexRecord>{records[0]}) << cut;
        EXPECT_TRUE(truncated) << cut;
    }
    bool truncated = true;
    EXPECT_EQ(ReadAll(index, &truncated), records);
    EXPECT_FALSE(truncated);
}

TEST(SessionIndex, MalformedIndexIsRefused)
{
    const std::string header = SessionIndexWriter().Header(SampleHeader(0));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a kqmon session index"},
        {"kqmon session index 2\n", "not a kqmon session index"},
        {"kqmon session index 1\nstart 0\nbox 0 a\n", "no 'end' line"},
        {"kqmon session index 1\nbox 0 a\nend\n", "no start time"},
        {"kqmon session index 1\nstart 0\nend\n", "lists no box"},
        {"kqmon session index 1\nstart 0\nbox 5 a\nend\n", "bad header line 'box 5 a'"},
        {"kqmon session index 1\nstart 0\nbox 1 a\nbox 1 b\nend\n", "box 1 is listed twice"},
        {header + "\xD0", "record 1: box 5 does not exist"},
        {header + std::string("\x80\x01\x00", 3), "record 2: unknown kind of record"},
        {header + std::string("\x10\x02\x00", 3), "record 1: empty chunk"},
        {header + "\x10" + std::string(10, '\xFF'), "record 1: number too long"},
    };
    for (const auto &[text, message] : cases) {
        try {
            ReadAll(text);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const SessionIndexError &e) {
            EXPECT_NE(e.message.find(message), std::string::npos) << e.message;
        }
    }
}

TEST(SessionIndex, FormatsUtcTimes)
{
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {1'797'000'000'123, "2026-12-11T14:40:00.123Z"},
        {4'102'444'799'999, "2099-12-31T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto &[ms, text] : cases)
        EXPECT_EQ(FormatUtcMs(ms), text);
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
    File(kSessionIndexName, Write(h, {{0, 5001, 3}, {2, 5001, 2}, {0, 5900, 5}, {2, 6000, 3}}));
    std::vector<std::string> notes;
    const auto chunks = ReplayAll(&notes);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(Text(chunks[0]), "AAA");
    EXPECT_EQ(chunks[1].box, 2u);
    EXPECT_EQ(Text(chunks[1]), "xy");
    EXPECT_EQ(Text(chunks[2]), "BBBBB");
    EXPECT_EQ(chunks[2].timeMs, 5900);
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
    File(kSessionIndexName, Write(h, {{1, 40, 2}}) + std::string("\x10\x02", 2));
    std::vector<std::string> notes;
    const auto chunks = ReplayAll(&notes);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(Text(chunks[1]), "cdef");
    EXPECT_EQ(chunks[1].timeMs, 40);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("cut short"), std::string::npos);
    EXPECT_NE(notes[1].find("box1.bin: bytes beyond the index"), std::string::npos);
}

// A machine that went down may have kept more of the index than of a raw
// file: that box ends where its bytes end, the others go on.
TEST_F(ReplayFolder, RawFileShorterThanIndexEndsThatBox)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}, {1, "b"}};
    File("box0.bin", "abc");
    File("box1.bin", "123456");
    File(kSessionIndexName, Write(h, {{0, 1, 2}, {1, 2, 2}, {0, 3, 4}, {1, 4, 2}, {0, 5, 1}, {1, 6, 2}}));
    std::vector<std::string> notes;
    const auto chunks = ReplayAll(&notes);
    std::string order;
    for (const ReplayChunk &c : chunks)
        order += Text(c) + "|";
    EXPECT_EQ(order, "ab|12|c|34|56|");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("box0.bin ends before"), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find("(3 bytes missing)"), std::string::npos) << notes[0];
}

// A damaged record may claim more bytes than any memory holds: the box ends
// where its raw file ends, as above, and nothing is allocated for the rest.
TEST_F(ReplayFolder, RecordLongerThanTheRawFileEndsThatBox)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{0, "a"}};
    File("box0.bin", "abc");
    File(kSessionIndexName, Write(h, {{0, 1, 2}, {0, 2, uint64_t(1) << 40}}));
    std::vector<std::string> notes;
    const auto chunks = ReplayAll(&notes);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(Text(chunks[1]), "c");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("(1099511627775 bytes missing)"), std::string::npos) << notes[0];
}

TEST_F(ReplayFolder, InconsistentFolderIsRefused)
{
    SessionHeader h = SampleHeader(0);
    h.boxes = {{1, "a"}};
    EXPECT_THROW(SessionReplay{dir_}, SessionIndexError) << "no index";
    File(kSessionIndexName, Write(h, {{1, 0, 4}}));
    EXPECT_THROW(SessionReplay{dir_}, SessionIndexError) << "no box1.bin";
    File("box1.bin", "abc");
    File(kSessionIndexName, Write(h, {{2, 0, 1}}));
    EXPECT_THROW(ReplayAll(), SessionIndexError) << "a box the header does not list";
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
    s.AddBox(2);
    int64_t t = 100;
    for (size_t at = 0; at < stream.size(); at += 3, t += 10)
        s.Bytes(3, t, stream.data() + at, std::min<size_t>(3, stream.size() - at));
    const BoxTally &box = s.box(3);
    EXPECT_EQ(box.bytes, stream.size());
    EXPECT_EQ(box.noise, 3u);
    EXPECT_EQ(box.stampFrames, 2u);
    EXPECT_EQ(box.firstStamp, 0x00E8FFEEu);
    EXPECT_EQ(box.lastStamp, 7u);
    EXPECT_EQ(box.firstArrivalMs, 100);
    EXPECT_EQ(box.lastArrivalMs, t - 10);
    EXPECT_TRUE(s.box(2).seen);
    EXPECT_EQ(s.box(2).bytes, 0u);
    EXPECT_FALSE(s.box(1).seen);
}

// A clock set back during the session: the span runs from the earliest
// arrival to the latest, never below zero.
TEST(Summary, ArrivalSpanWithTheClockSetBack)
{
    Summary s;
    const unsigned char noise = 0;
    for (int64_t t : {5000, 9000, 2000, 3000})
        s.Bytes(0, t, &noise, 1);
    const std::string csv = s.Format(Format::Csv, true);
    EXPECT_NE(csv.find(",1970-01-01T00:00:05.000Z,1970-01-01T00:00:03.000Z,7000\n"), std::string::npos) << csv;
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

// A box that sent nothing has no time stamps or arrival times: empty in
// CSV, null in JSON, a dash in the table.
TEST(Summary, AbsentValuesInEachFormat)
{
    Summary s;
    s.AddBox(1);
    EXPECT_NE(s.Format(Format::Csv, true).find("\n1,0,0,0,0,0,0,0,0,0,0,0,0,,,,,\n"), std::string::npos)
        << s.Format(Format::Csv, true);
    EXPECT_NE(s.Format(Format::Jsonl, false).find(R"("first_stamp":null,"last_stamp":null,"event":"summary"})"),
              std::string::npos)
        << s.Format(Format::Jsonl, false);
    EXPECT_NE(s.Format(Format::Table, true).find("first arrival          -\n"), std::string::npos)
        << s.Format(Format::Table, true);
}

} // namespace
