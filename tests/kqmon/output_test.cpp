// kqmon's output pieces on their own: the arrival time's forms, the
// hand-written numbers, the frame tracker, and what each format declares
// against what it writes and what the options make of it.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameTracker.h"
#include "HeapCounter.h"
#include "Options.h"
#include "OutputQueue.h"
#include "Formats.h"
#include "Printable.h"
#include "Scripted.h"
#include "Text.h"
#include "TimeText.h"

namespace {

UtcMicros AtMicros(int64_t us)
{
    return UtcMicros(std::chrono::microseconds(us));
}

TEST(TimeText, Forms)
{
    struct Case {
        TimeMode mode;
        int64_t us;
        const char *text;
    } cases[] = {
        {TimeMode::Utc, 1772442000125000, "2026-03-02T09:00:00.125000Z"},
        {TimeMode::Utc, 951782400000001, "2000-02-29T00:00:00.000001Z"}, // a leap day
        {TimeMode::Utc, -1, "1969-12-31T23:59:59.999999Z"},              // floor, not towards 1970
        {TimeMode::Epoch, 1772442000125000, "1772442000.125000"},
        {TimeMode::Epoch, 0, "0.000000"},
        {TimeMode::Epoch, -1, "-0.000001"},
        {TimeMode::Epoch, -1500000, "-1.500000"},
    };
    for (const Case &c : cases) {
        TimeText time(c.mode);
        EXPECT_EQ(time.Of(AtMicros(c.us)), c.text);
        EXPECT_LE(std::string(c.text).size(), time.Width() + 1) << c.text; // a sign may exceed
    }
}

// Relative times count from the first byte, and a clock set back makes them
// negative rather than wrap.
TEST(TimeText, RelativeToTheFirstByte)
{
    TimeText time(TimeMode::Relative);
    time.Start(AtMicros(1772442000000000));
    time.Start(AtMicros(1772442099000000)); // later bytes move nothing
    EXPECT_EQ(time.Of(AtMicros(1772442012345678)), "12.345678");
    EXPECT_EQ(time.Of(AtMicros(1772442000000000)), "0.000000");
    EXPECT_EQ(time.Of(AtMicros(1772441999500000)), "-0.500000");
}

// The text is made once per arrival, and made anew when the arrival changes.
TEST(TimeText, NewArrivalNewText)
{
    TimeText time(TimeMode::Epoch);
    const std::string first(time.Of(AtMicros(1000000)));
    EXPECT_EQ(std::string(time.Of(AtMicros(1000000))), first);
    EXPECT_EQ(time.Of(AtMicros(2000001)), "2.000001");
}

TEST(Text, Numbers)
{
    char buffer[64];
    const auto write = [&](char *(*f)(char *, uint32_t), uint32_t v) { return std::string(buffer, f(buffer, v)); };
    const auto decimal = [](char *p, uint32_t v) { return text::Decimal(p, v); };
    EXPECT_EQ(write(decimal, 0), "0");
    EXPECT_EQ(write(decimal, 4294967295u), "4294967295");
    EXPECT_EQ(write(text::Hex, 0), "0x0");
    EXPECT_EQ(write(text::Hex, 0x20A), "0x20A");
    EXPECT_EQ(write(text::Hex, 0xFFFFFFFF), "0xFFFFFFFF");
    EXPECT_EQ(write(text::Hex8, 0x2A), "0x0000002A");
    EXPECT_EQ(std::string(buffer, text::Decimal(buffer, uint64_t(18446744073709551615ull))), "18446744073709551615");
    EXPECT_EQ(std::string(buffer, text::Digits(buffer, 7, 6)), "000007");
}

// Text from files and servers as it reaches a terminal: no control
// character gets there to act (an escape sequence retitling or colouring
// it, a carriage return hiding what came before); what is printable,
// other scripts included, stays as it is.
TEST(Printable, WritesOutControlCharacters)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"subject 7, run 2", "subject 7, run 2"},
        {"\x1b]0;TITLE-CHANGED\x07\x1b[31mred", "\\x1b]0;TITLE-CHANGED\\x07\\x1b[31mred"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82"},
        {"c1 csi \xc2\x9b" "31m", "c1 csi \\xc2\\x9b" "31m"},       // U+009B, a CSI to some terminals
        {"raw csi \x9b" "31m", "raw csi \\x9b" "31m"},                   // not UTF-8: an 8-bit CSI
        {"cut \xe6\x97", "cut \\xe6\\x97"},                           // a sequence cut short
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(Printable(in), out) << in;
}

// Each byte's role as the box frames them, across chunk boundaries: start
// bytes inside a frame are payload, noise only between frames.
TEST(FrameTracker, Roles)
{
    using R = FrameTracker::Role;
    const std::vector<uint8_t> bytes = {0x13, 0xFF, 0xE8, 0xFF, 0x00, 0x01, 0xE9, 0x07, 0x00, 0x00, 0x00, 0x42};
    const std::vector<R> roles = {R::Noise,  R::Start,  R::Inside, R::Inside, R::Inside, R::Complete,
                                  R::Start,  R::Inside, R::Inside, R::Inside, R::Complete, R::Noise};
    const std::vector<unsigned> positions = {0, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0};
    FrameTracker t;
    for (size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(t.Step(bytes[i]), roles[i]) << "byte " << i;
        EXPECT_EQ(t.position(), positions[i]) << "byte " << i;
        if (i == 5) {
            EXPECT_TRUE(t.IsStamp());
            EXPECT_EQ(t.value(), 0x0100FFE8u);
        }
        if (i == 10) {
            EXPECT_FALSE(t.IsStamp());
            EXPECT_EQ(t.start(), 0xE9);
            EXPECT_EQ(t.value(), 7u);
        }
    }
    EXPECT_EQ(t.open(), 0u);
    t.Step(0xEF);
    t.Step(0x01);
    EXPECT_EQ(t.open(), 2u); // a source that ends here cut a frame
}

// A replay fills the queue to its backlog and waits for standard output to
// take it, batch after batch: after the first, the lines go into the
// blocks already drained, and writing them takes no memory (blocks freed
// went back to the system and were faulted in again, page by page).
TEST(OutputQueue, WritesIntoTheBlocksItDrained)
{
    platform::ScriptedBackend io;
    Reporter reporter(io);
    OutputQueue out(256 << 20, reporter);
    const std::string line = std::string(99, 'x') + "\n";
    io.out.reserve(2 << 20);
    for (int batch = 0; batch < 10; ++batch) {
        SCOPED_TRACE(batch);
        const int64_t before = HeapInUse();
        size_t lines = 0;
        for (; !out.Backlogged(); ++lines)
            out.Push(line);
        if (batch > 0) { // a little for the queue's own list of blocks, none for a block
            EXPECT_LT(HeapInUse() - before, 4096);
        }
        out.Drain(io);
        ASSERT_TRUE(out.Empty());
        ASSERT_EQ(io.out.size(), lines * line.size());
        io.out.clear();
    }
    // Past its backlog (a live source's output, up to --max-pending) the
    // queue takes more blocks, and keeps no more than before once drained.
    io.out.shrink_to_fit();
    const int64_t held = HeapInUse();
    for (int n = 0; n < 100000; ++n)
        out.Push(line);
    out.Drain(io);
    ASSERT_TRUE(out.Empty());
    io.out.clear();
    io.out.shrink_to_fit();
    EXPECT_LT(HeapInUse() - held, 256 << 10);
}

// Everything a format can be given, coloured and with a name for box 0's
// kind 2 line 1: what it wrote must be what its entry says it takes.
TEST(Formats, DeclarationsAgreeWithWhatTheyWrite)
{
    ASSERT_FALSE(Formats().empty());
    for (const FormatEntry &entry : Formats()) {
        SCOPED_TRACE(entry.name);
        FormatSettings settings;
        settings.timeWidth = 27;
        settings.color = true;
        ASSERT_TRUE(settings.labels.Set({0, 2, 1}, "door"));
        const std::unique_ptr<Formatter> format = entry.make(settings);
        platform::ScriptedBackend io;
        Reporter reporter(io);
        OutputQueue out(1 << 20, reporter);
        const unsigned char frame[] = {0xE9, 0x07, 0x00, 0x00, 0x00};
        format->Header(out);
        const FrameTracker::Role roles[] = {FrameTracker::Start, FrameTracker::Inside, FrameTracker::Inside,
                                            FrameTracker::Inside, FrameTracker::Complete};
        format->Chunk(out, "t", 0, frame, roles, sizeof frame, {});
        format->Event(out, "t", {0, 2, 1, 0x201, 7, 0});
        format->Stamp(out, "t", 0, 5000, StampLine::Frame);
        format->Stamp(out, "", 0, 5000, StampLine::Last);
        EXPECT_TRUE(format->Finish(out));
        const std::string text = out.Contents();
        EXPECT_EQ(text.find("\033[") != std::string::npos, entry.color) << text;
        EXPECT_EQ(text.find("door") != std::string::npos, entry.labelColumn != nullptr) << text;
        if (entry.labelColumn) {
            EXPECT_NE(text.find(entry.labelColumn), std::string::npos) << text;
        }
        if (entry.sideFile) {
            EXPECT_NE(entry.sideFile->contents(settings).find("door"), std::string::npos);
        }
    }
}

// The options refuse and force by the declarations: a fixed time form is
// taken without --time and refused against it, --label needs a column for
// it, --zero a format whose onsets it sets.
TEST(Formats, OptionsFollowTheDeclarations)
{
    const auto parse = [](std::vector<std::string> words) {
        words.insert(words.begin(), {"kqmon", "--box", "0=-"});
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        return ParseOptions(int(argv.size()), argv.data());
    };
    const auto refused = [&](std::vector<std::string> words) {
        try {
            parse(std::move(words));
        } catch (const Error &) {
            return true;
        }
        return false;
    };
    for (const FormatEntry &entry : Formats()) {
        SCOPED_TRACE(entry.name);
        const std::string name = entry.name;
        const Options plain = parse({"--format", name});
        EXPECT_EQ(plain.time, entry.time ? entry.time->mode : TimeMode::Utc);
        EXPECT_EQ(refused({"--format", name, "--time", "epoch"}), entry.time.has_value());
        EXPECT_EQ(refused({"--format", name, "--no-time"}), entry.time.has_value());
        EXPECT_EQ(refused({"--format", name, "--label", "0:2:1=door"}), entry.labelColumn == nullptr);
        EXPECT_EQ(refused({"--format", name, "--zero", "0:2:1"}), !entry.zero);
    }
}

} // namespace
