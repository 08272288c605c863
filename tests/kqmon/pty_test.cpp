// kqmon on a serial line: a pseudo-terminal stands in for the device. The
// test writes frames into the master side in pieces, with pauses, and reads
// what kqmon prints while it runs.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Process.h"

namespace {

using namespace kqmon_test;

class SerialLine : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kqmon_pty_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        recordDir_ = dir;
    }
    void TearDown() override { std::system(("rm -rf " + recordDir_).c_str()); }
    void Send(const Bytes &bytes) { line_.Send(bytes); }
    void HangUp() { line_.HangUp(); }
    Bytes Recorded(unsigned box) const
    {
        std::ifstream f(recordDir_ + "/box" + std::to_string(box) + ".bin", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    Pty line_;
    const std::string &device_ = line_.device;
    const Bytes &sent_ = line_.sent;
    std::string recordDir_;
};

// Bytes a terminal would interpret (CR, LF, ^C, XON/XOFF, DEL) must reach
// the library untouched: the line is raw.
TEST_F(SerialLine, EventsArriveLiveAndRecordingMatchesUntilHangUp)
{
    Kqmon kqmon({"--box", "2=" + device_, "--format", "jsonl", "--no-time", "--stamps",
                 "--record", recordDir_, "--no-reconnect"});

    Send({0x00, 0x0D, 0x0A});        // noise
    Send({0xFF, 0x03, 0x0D});         // a time stamp, in pieces
    std::this_thread::sleep_for(50ms);
    Send({0x11, 0x13});
    std::this_thread::sleep_for(50ms);
    Send({0xEA, 0x7F, 0x0A, 0x1A, 0x04}); // kind 2, line 2
    EXPECT_EQ(kqmon.ReadLines(2), (std::vector<std::string>{
        R"({"box":2,"kind":4,"line":0,"code":1032,"code_hex":"0x408","value":319884547,"event":"start"})",
        R"({"box":2,"kind":2,"line":2,"code":522,"code_hex":"0x20A","value":68815487,"event":"event2"})"}))
        << "events must be printed while the line is open";

    Send({0xEF, 0x01});
    std::this_thread::sleep_for(50ms);
    Send({0x00, 0x00, 0x80, 0x42}); // kind 3 then noise
    EXPECT_EQ(kqmon.ReadLines(3).size(), 3u);

    HangUp();
    EXPECT_EQ(kqmon.Wait(), 1);
    EXPECT_NE(kqmon.Errors().find("box 2 (" + device_ + "): device hung up"), std::string::npos)
        << kqmon.Errors();
    const auto lines = kqmon.ReadLines(4, 0ms);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], R"({"box":2,"kind":3,"line":3,"code":779,"code_hex":"0x30B","value":2147483649,"event":"event3"})");
    EXPECT_EQ(lines[3], R"({"box":2,"value":319884547,"event":"stamp"})");
    EXPECT_EQ(Recorded(2), sent_);
}

TEST_F(SerialLine, RunsUntilTerminatedThenFlushesEverything)
{
    Kqmon kqmon({"--box", "1=" + device_, "--box", "0=" EXAMPLES_DIR "/box0.bin", "--format", "csv",
                 "--no-time", "--stamps", "--record", recordDir_});
    ASSERT_EQ(kqmon.ReadLines(1 + 5).size(), 6u); // header and box 0's capture
    Send({0xE8, 5, 0, 0, 0});
    const auto early = kqmon.ReadLines(6 + 2);
    ASSERT_EQ(early.size(), 8u) << "kqmon must keep running while a device is open";
    EXPECT_EQ(early.back(), "1,2,0,516,0x204,5,event2");

    Send({0xFF, 9, 0}); // a partial frame stays partial
    std::this_thread::sleep_for(100ms);
    kqmon.Signal(SIGTERM);
    EXPECT_EQ(kqmon.Wait(), 0) << kqmon.Errors();
    const auto lines = kqmon.ReadLines(10, 0ms);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[8], "0,,,,,5250,stamp");
    EXPECT_EQ(lines[9], "1,,,,,1000,stamp");
    EXPECT_EQ(Recorded(1), sent_);
}

// Ctrl-C on a terminal leaves ^C where the cursor stands: with standard
// output a terminal, what comes after a stop starts a line of its own.
TEST_F(SerialLine, AfterAStopOnATerminalTheStampsStartALineOfTheirOwn)
{
    Pty screen;
    Kqmon kqmon({"--box", "2=" + device_, "--format", "csv", "--no-time", "--stamps"}, screen.Slave());
    Send({0xEA, 1, 0, 0, 0});
    std::string shown;
    screen.ReadShown(shown, "event2\n", 10s);
    ASSERT_NE(shown.find("event2\n"), std::string::npos) << shown;
    kqmon.Signal(SIGINT);
    EXPECT_EQ(kqmon.Wait(), 0) << kqmon.Errors();
    screen.ReadShown(shown, "", 200ms);
    EXPECT_EQ(shown.substr(shown.find("event2\n")), "event2\n\n2,,,,,1000,stamp\n");
}

// Without reconnection, one device hanging up is reported; the other box
// goes on being read.
TEST_F(SerialLine, OtherBoxesGoOnAfterOneHangsUp)
{
    Pty other;
    Kqmon kqmon({"--box", "0=" + device_, "--box", "3=" + other.device, "--format", "csv", "--no-time",
                 "--no-reconnect"});
    Send({0xE8, 1, 0, 0, 0});
    other.Send({0xE8, 2, 0, 0, 0});
    ASSERT_EQ(kqmon.ReadLines(1 + 4).size(), 5u);

    HangUp();
    std::this_thread::sleep_for(100ms);
    other.Send({0xEB, 3, 0});
    std::this_thread::sleep_for(50ms);
    other.Send({0, 0});
    const auto lines = kqmon.ReadLines(6);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], "3,2,3,527,0x20F,3,event2");

    other.HangUp();
    EXPECT_EQ(kqmon.Wait(), 1);
    EXPECT_NE(kqmon.Errors().find("box 0 (" + device_ + "): device hung up"), std::string::npos);
    EXPECT_NE(kqmon.Errors().find("box 3 (" + other.device + "): device hung up"), std::string::npos);
}

// The session round trip: a live run of three boxes through pseudo-terminals,
// recorded, then replayed from its folder, prints the same lines, receive
// times and cross-box order included.
TEST_F(SerialLine, ReplayOfRecordedSessionPrintsWhatTheLiveRunPrinted)
{
    Pty b3, b1;
    const std::string session = recordDir_ + "/nested/session"; // parents are created
    const std::vector<std::string> output = {"--format", "table", "--stamps"};
    std::vector<std::string> live = {"--box", "0=" + device_, "--box", "3=" + b3.device, "--box",
                                     "1=" + b1.device, "--record", session};
    live.insert(live.end(), output.begin(), output.end());
    Kqmon kqmon(live);
    ASSERT_EQ(kqmon.ReadLines(1).size(), 1u);

    // Box 3's event comes out before box 0's, though box 0 is polled first;
    // frames are split over reads and pauses.
    b3.Send({0x00, 0xEF, 1, 2});
    Send({0xFF, 0x10, 0x27});
    std::this_thread::sleep_for(30ms);
    b3.Send({3, 4});
    ASSERT_EQ(kqmon.ReadLines(3).size(), 3u);
    std::this_thread::sleep_for(30ms);
    Send({0, 0, 0xE9, 5, 0, 0, 0, 0x42});
    b1.Send({0xEC, 6, 0, 0, 0, 0xE8, 7, 0, 0, 0});
    ASSERT_EQ(kqmon.ReadLines(8).size(), 8u);
    std::this_thread::sleep_for(30ms);
    b3.Send({0xEA, 8, 0, 0, 0});
    Send({0xEB, 9, 0, 0});
    std::this_thread::sleep_for(30ms);
    Send({0});
    ASSERT_EQ(kqmon.ReadLines(10).size(), 10u);
    kqmon.Signal(SIGTERM);
    ASSERT_EQ(kqmon.Wait(), 0) << kqmon.Errors();
    const auto liveLines = kqmon.ReadLines(13, 0ms);
    ASSERT_EQ(liveLines.size(), 13u);
    EXPECT_NE(liveLines[1].substr(0, 24), liveLines[9].substr(0, 24)) << "times must differ to be compared";

    std::vector<std::string> replayArgs = {"--replay", session};
    replayArgs.insert(replayArgs.end(), output.begin(), output.end());
    Kqmon replay(replayArgs);
    EXPECT_EQ(replay.Wait(), 0) << replay.Errors();
    EXPECT_EQ(replay.ReadLines(13, 0ms), liveLines);
    EXPECT_EQ(replay.Errors(), "");

    std::ifstream f(session + "/box3.bin", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), b3.sent) << "raw recordings stay the bytes received";

    Kqmon summary({"--replay", session, "--summary", "--format", "csv", "--no-time"});
    EXPECT_EQ(summary.Wait(), 0) << summary.Errors();
    EXPECT_EQ(summary.ReadLines(4, 0ms), (std::vector<std::string>{
        "box,bytes,missing_bytes,noise,stamp_frames,event_frames,event_frames_handed_out,start_notices,"
        "kind2_line0,kind2_line1,kind2_line2,kind2_line3,kind3_line0,kind3_line1,kind3_line2,kind3_line3,"
        "first_stamp,last_stamp,slips,gaps",
        "0,16,0,1,1,2,2,1,0,1,0,1,0,0,0,0,10000,10000,1,0",
        "1,10,0,0,0,2,2,1,1,0,0,0,1,0,0,0,,,0,0",
        "3,11,0,1,0,2,2,1,0,0,1,0,0,0,0,1,,,0,0"}));
}

// --speed keeps the recorded pauses (here stretched four times): the event
// after a pause of a second is not printed until the pause has passed.
TEST_F(SerialLine, ReplayAtRecordedPaceKeepsPauses)
{
    {
        Kqmon kqmon({"--box", "2=" + device_, "--record", recordDir_, "--format", "csv", "--no-time"});
        Send({0xE8, 1, 0, 0, 0});
        ASSERT_EQ(kqmon.ReadLines(3).size(), 3u);
        std::this_thread::sleep_for(1000ms);
        Send({0xE9, 2, 0, 0, 0});
        ASSERT_EQ(kqmon.ReadLines(4).size(), 4u);
        kqmon.Signal(SIGTERM);
        ASSERT_EQ(kqmon.Wait(), 0) << kqmon.Errors();
    }
    Kqmon replay({"--replay", recordDir_, "--speed", "0.25", "--format", "csv", "--no-time"});
    ASSERT_EQ(replay.ReadLines(3).size(), 3u);
    EXPECT_EQ(replay.ReadLines(4, 1000ms).size(), 3u) << "the second event came before its pause had passed";
    EXPECT_EQ(replay.ReadLines(4).size(), 4u);
    EXPECT_EQ(replay.Wait(), 0);
}

size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The value of one column of a CSV summary, box by box ("box" first).
std::vector<std::string> SummaryColumn(const std::vector<std::string> &lines, const std::string &name)
{
    auto split = [](const std::string &line) {
        std::vector<std::string> cells;
        size_t start = 0, end;
        while ((end = line.find(',', start)) != std::string::npos) {
            cells.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        cells.push_back(line.substr(start));
        return cells;
    };
    std::vector<std::string> column;
    if (lines.empty())
        return column;
    const std::vector<std::string> header = split(lines[0]);
    const size_t at = size_t(std::find(header.begin(), header.end(), name) - header.begin());
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = split(lines[i]);
        column.push_back(cells[0] + ":" + (at < cells.size() ? cells[at] : "?"));
    }
    return column;
}

// An adapter pulled out and plugged in again: the box reads through a
// link as /dev/serial/by-id has them; its line hangs up, the link goes, and
// comes back pointing at another pseudo-terminal. kqmon says so, keeps the
// other box going throughout, and reads the line again: the events of both
// sides are printed and recorded, the gap is in the session (the replay
// prints what the live run printed, the summary counts it), and a frame the
// gap cut is said, live and in the replay.
TEST_F(SerialLine, ALineThatGoesAwayIsReadAgainWhenItComesBack)
{
    struct Case {
        const char *where;
        Bytes beforeGap;
        bool cut;
    };
    const Case cases[] = {
        {"between two frames", {0xE8, 1, 0, 0, 0}, false},
        {"inside a frame", {0xE8, 1, 0, 0, 0, 0xE9, 2, 0}, true},
    };
    const std::string link = recordDir_ + "/usb-Adapter_00A1-if00-port0";
    const std::string cutMessage = "kqmon: box 1: the gap cut a frame after 3 of its 5 bytes;";
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        const std::string rec = recordDir_ + "/rec" + std::to_string(run++);
        Pty first, other;
        ASSERT_EQ(symlink(first.device.c_str(), link.c_str()), 0);
        Kqmon kqmon({"--box", "1=" + link, "--box", "3=" + other.device, "--format", "csv", "--no-time",
                     "--record", rec});
        first.Send(c.beforeGap);
        ASSERT_EQ(kqmon.ReadLines(3).size(), 3u) << kqmon.Errors();

        first.HangUp();
        ASSERT_EQ(unlink(link.c_str()), 0);
        EXPECT_TRUE(kqmon.WaitForErrors("kqmon: box 1 (" + link + "): gone, waiting for it to come back\n"))
            << kqmon.Errors();
        other.Send({0xE8, 2, 0, 0, 0});
        EXPECT_EQ(kqmon.ReadLines(5).size(), 5u) << "the other box must go on while one is gone";

        Pty again;
        ASSERT_EQ(symlink(again.device.c_str(), link.c_str()), 0);
        EXPECT_TRUE(kqmon.WaitForErrors("kqmon: box 1: back after ")) << kqmon.Errors();
        again.Send({0xEA, 3, 0, 0, 0, 0xEB, 4, 0, 0, 0});
        const auto live = kqmon.ReadLines(7);
        ASSERT_EQ(live.size(), 7u) << kqmon.Errors();
        EXPECT_EQ(live[6], "1,2,3,519,0x207,4,event2");
        if (!c.cut) {
            EXPECT_EQ(live[5], "1,2,2,518,0x206,3,event2");
        }
        kqmon.Signal(SIGTERM);
        EXPECT_EQ(kqmon.Wait(), 0) << kqmon.Errors();
        EXPECT_EQ(kqmon.Errors().find(cutMessage) != std::string::npos, c.cut) << kqmon.Errors();
        EXPECT_EQ(Occurrences(kqmon.Errors(), "gone, waiting"), 1u) << kqmon.Errors();
        EXPECT_EQ(Occurrences(kqmon.Errors(), "back after"), 1u) << kqmon.Errors();

        std::ifstream f(rec + "/box1.bin", std::ios::binary);
        Bytes both = first.sent;
        both.insert(both.end(), again.sent.begin(), again.sent.end());
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), both);

        Kqmon replay({"--replay", rec, "--format", "csv", "--no-time"});
        EXPECT_EQ(replay.Wait(), 0) << replay.Errors();
        EXPECT_EQ(replay.ReadLines(7, 0ms), live);
        EXPECT_EQ(replay.Errors().find(cutMessage) != std::string::npos, c.cut) << replay.Errors();
        Kqmon summary({"--replay", rec, "--summary", "--format", "csv"});
        EXPECT_EQ(summary.Wait(), 0) << summary.Errors();
        const auto lines = summary.ReadLines(3, 0ms);
        EXPECT_EQ(SummaryColumn(lines, "gaps"), (std::vector<std::string>{"1:1", "3:0"}));
        const auto gapMs = SummaryColumn(lines, "gap_ms");
        ASSERT_EQ(gapMs.size(), 2u);
        EXPECT_GT(std::stoul(gapMs[0].substr(2)), 0u) << "the gap lasted more than a moment";
        EXPECT_EQ(gapMs[1], "3:0.000");
        ASSERT_EQ(unlink(link.c_str()), 0);
    }
}

// What a terminal on standard error shows: the banner, then a status line
// written over in place, and nothing of it on standard output; with
// --quiet, neither.
TEST_F(SerialLine, ATerminalOnStandardErrorShowsABannerAndAStatusLine)
{
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "a terminal");
        Pty terminal;
        std::vector<std::string> args{"--box", "2=" + device_, "--format", "csv", "--no-time", "--record",
                                      recordDir_, "--overwrite"};
        if (quiet)
            args.push_back("--quiet");
        Kqmon kqmon(args, -1, terminal.Slave());
        Send({0xFF, 9, 0, 0, 0, 0xE8, 1, 0, 0, 0});
        ASSERT_EQ(kqmon.ReadLines(3).size(), 3u);
        std::string shown;
        terminal.ReadShown(shown, "stamp 9", quiet ? 2500ms : 10s);
        kqmon.Signal(SIGINT);
        EXPECT_EQ(kqmon.Wait(), 0);
        terminal.ReadShown(shown, "", 300ms);
        EXPECT_EQ(kqmon.ReadLines(10, 0ms).size(), 3u) << "standard output holds the events only";
        if (quiet) {
            EXPECT_EQ(shown, "");
        } else {
            // Within 80 columns, broken between its parts.
            EXPECT_NE(shown.find("kqmon: box 2 " + device_ + " (serial lines at 9600 baud);\nkqmon: recording into " +
                                 recordDir_ + "; Ctrl-C ends\n"),
                      std::string::npos) << shown;
            EXPECT_NE(shown.find("\rbox 2: 2 ev (last line 0 kind 2), 10 B, stamp 9, last byte "), std::string::npos)
                << shown;
            // After the stop, two lines of what the run received and kept.
            EXPECT_NE(shown.find("kqmon: received box 2: 10 bytes, 1 event\nkqmon: recorded in " + recordDir_ +
                                 "; to replay it:\n  kqmon --replay " + recordDir_ + "\n"),
                      std::string::npos)
                << shown;
        }
    }
}

// A replay's status line says how far through the session it is and about
// how long is left at its speed, with its pauses cut to --max-pause as the
// replay cuts them: the sample spans 62 s, most of it in pauses.
TEST_F(SerialLine, AReplaysStatusLineShowsHowFarItIs)
{
    struct Case {
        std::vector<std::string> pace;
        long mostLeftS; // the replay takes no longer than this
    };
    // Cut to 0.1 s, the sample's 15 pauses take 0.72 s; cut to 0.05 s and
    // slowed down twice, at most 1.5 s.
    for (const Case &c : {Case{{"--speed", "10"}, 6}, Case{{"--speed", "1", "--max-pause", "0.1"}, 1},
                          Case{{"--speed", "0.5", "--max-pause", "0.05"}, 1}}) {
        std::vector<std::string> args{"--replay", EXAMPLES_DIR, "--format", "csv"};
        args.insert(args.end(), c.pace.begin(), c.pace.end());
        SCOPED_TRACE(args[4] + " " + args[5] + (c.pace.size() > 2 ? " " + c.pace[2] + " " + c.pace[3] : ""));
        Pty terminal;
        Kqmon kqmon(args, -1, terminal.Slave());
        std::string shown;
        terminal.ReadShown(shown, " left", 10s);
        EXPECT_EQ(kqmon.Wait(), 0);
        terminal.ReadShown(shown, "", 300ms);
        EXPECT_NE(shown.find("kqmon: replaying " EXAMPLES_DIR "; Ctrl-C ends"), std::string::npos) << shown;
        const size_t at = shown.find("\rreplay ");
        ASSERT_NE(at, std::string::npos) << shown;
        EXPECT_NE(shown.find(" %, 0:0", at), std::string::npos) << shown;
        // Every time left the line gave, "M:SS left".
        size_t told = 0;
        for (size_t left = shown.find(" left"); left != std::string::npos; left = shown.find(" left", left + 1)) {
            const size_t start = shown.rfind(' ', left - 1) + 1;
            const std::string time = shown.substr(start, left - start);
            const size_t colon = time.find(':');
            ASSERT_NE(colon, std::string::npos) << time;
            const long seconds = std::stol(time.substr(0, colon)) * 60 + std::stol(time.substr(colon + 1));
            EXPECT_LE(seconds, c.mostLeftS) << shown;
            ++told;
        }
        EXPECT_GT(told, 0u) << shown;
    }
}

// A script ends a run by time or by the events handed out: either ends it
// as a stop does, everything read printed and recorded, exit status 0.
TEST_F(SerialLine, DurationAndCountEndARunAsAStopDoes)
{
    const Bytes frames{0xFF, 7, 0, 0, 0, 0xE8, 1, 0, 0, 0, 0xE9, 2, 0, 0, 0, 0xEA, 3, 0, 0, 0};
    {
        SCOPED_TRACE("--count 2: the start notice and the first event");
        Kqmon kqmon({"--box", "1=" + device_, "--count", "2", "--format", "csv", "--no-time", "--record",
                     recordDir_, "--overwrite"});
        Send(frames);
        EXPECT_EQ(kqmon.Wait(), 0);
        EXPECT_EQ(kqmon.ReadLines(10, 0ms),
                  (std::vector<std::string>{"box,kind,line,code,code_hex,value,event", "1,4,0,1028,0x404,7,start",
                                            "1,2,0,516,0x204,1,event2"}));
        EXPECT_EQ(Recorded(1), frames) << "the chunk that held the events is recorded whole";
    }
    {
        SCOPED_TRACE("--duration 1: a line that goes on sending");
        Kqmon kqmon({"--box", "1=" + device_, "--duration", "1", "--format", "csv", "--no-time", "--record",
                     recordDir_, "--overwrite"});
        Send(frames);
        EXPECT_EQ(kqmon.ReadLines(5).size(), 5u) << "the header, the start notice and three events";
        EXPECT_EQ(kqmon.Wait(), 0);
        EXPECT_EQ(kqmon.Errors(), "");
        Kqmon replay({"--replay", recordDir_, "--format", "csv", "--no-time"});
        EXPECT_EQ(replay.Wait(), 0);
        EXPECT_EQ(replay.ReadLines(10, 0ms).size(), 5u) << "the header, the start notice and three events";
    }
}

// A box read at another rate than its own gives bytes that frame badly,
// mostly noise: kqmon says so once, naming --baud and the rate in use, from
// the first 2 s of its data (400 bytes a second, as a 9600-baud box read
// faster gives). Clean frames at the same pace never get the hint, and a
// box subscribed to from another kqmon, listed first, takes no hint of the
// line's.
TEST_F(SerialLine, ABoxAtAnotherRateGetsOneHintNamingTheRate)
{
    std::mt19937 random(27);
    const auto garbled = [&random] {
        Bytes piece(40);
        for (uint8_t &b : piece)
            b = uint8_t(random());
        return piece;
    };
    const auto clean = [n = 0u]() mutable {
        Bytes piece;
        for (int frame = 0; frame < 8; ++frame, ++n) {
            const uint8_t start = n % 4 == 0 ? 0xFF : uint8_t(0xE8 + n % 8);
            piece.insert(piece.end(), {start, uint8_t(n), uint8_t(n >> 8), 0, 0});
        }
        return piece;
    };
    struct Case {
        const char *name;
        std::function<Bytes()> piece;
        size_t hints;
        std::vector<std::string> before; // boxes listed before the line's
    };
    for (const Case &c :
         {Case{"random bytes", garbled, 1, {}}, Case{"clean frames", clean, 0, {}},
          Case{"random bytes, another kqmon's box listed first", garbled, 1, {"--box", "0=zmq+tcp://127.0.0.1:9/0"}}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.before;
        for (const char *a : {"--baud", "115200", "--format", "csv", "--no-time", "--box"})
            arguments.push_back(a);
        arguments.push_back("3=" + device_);
        Kqmon kqmon(arguments);
        for (int i = 0; i < 20; ++i) {
            Send(c.piece());
            std::this_thread::sleep_for(100ms);
        }
        kqmon.Signal(SIGTERM);
        EXPECT_EQ(kqmon.Wait(), 0);
        EXPECT_EQ(Occurrences(kqmon.Errors(), "box 3 frames badly: "), c.hints) << kqmon.Errors();
        if (c.hints) {
            EXPECT_NE(kqmon.Errors().find("bytes were noise between frames"), std::string::npos) << kqmon.Errors();
        }
        EXPECT_EQ(Occurrences(kqmon.Errors(), "check --baud (the line is at 115200 baud)"), c.hints)
            << kqmon.Errors();
    }
}

// A rig switched on after kqmon started: with --wait its line is waited
// for and recorded from when it comes, with no gap before its first byte;
// without, the refusal names --wait.
TEST_F(SerialLine, WaitForALineThatIsNotThereYet)
{
    const std::string rig = recordDir_ + "/rig";
    {
        Kqmon refused({"--box", "0=" + rig});
        EXPECT_EQ(refused.Wait(), 1);
        EXPECT_EQ(refused.Errors(), "kqmon: cannot open " + rig + ": No such file or directory (--wait waits for it)\n");
    }
    const std::string session = recordDir_ + "/session";
    Kqmon kqmon({"--box", "0=" + rig, "--wait", "--format", "csv", "--no-time", "--record", session});
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(symlink(device_.c_str(), rig.c_str()), 0);
    std::this_thread::sleep_for(1500ms); // looked for twice a second
    Send({0xFF, 5, 0, 0, 0, 0xEB, 9, 0, 0, 0});
    EXPECT_EQ(kqmon.ReadLines(3), (std::vector<std::string>{"box,kind,line,code,code_hex,value,event",
                                                           "0,4,0,1024,0x400,5,start", "0,2,3,515,0x203,9,event2"}));
    kqmon.Signal(SIGTERM);
    EXPECT_EQ(kqmon.Wait(), 0);
    EXPECT_EQ(kqmon.Errors(), "kqmon: cannot open " + rig + ": No such file or directory; waiting for it (--wait)\n"
                              "kqmon: box 0 (" + rig + "): there, reading\n");
    Kqmon summary({"--replay", session, "--summary", "--format", "csv"});
    EXPECT_EQ(summary.Wait(), 0);
    const std::vector<std::string> rows = summary.ReadLines(2, 0ms);
    ASSERT_EQ(rows.size(), 2u);
    // The summary's gaps column, by its header.
    const auto column = [](const std::string &row, size_t n) {
        std::string field;
        std::istringstream in(row);
        for (size_t i = 0; i <= n; ++i)
            std::getline(in, field, ',');
        return field;
    };
    size_t gaps = 0;
    while (column(rows[0], gaps) != "gaps" && gaps < 100)
        ++gaps;
    EXPECT_EQ(column(rows[1], gaps), "0") << "nothing was missed before the line came: " << rows[1];
}

// With --no-reconnect a line that hangs up ends its box, as a failure.
TEST_F(SerialLine, WithoutReconnectALineThatGoesAwayEndsItsBox)
{
    Kqmon kqmon({"--box", "1=" + device_, "--no-reconnect", "--format", "csv", "--no-time"});
    ASSERT_EQ(kqmon.ReadLines(1).size(), 1u);
    HangUp();
    EXPECT_EQ(kqmon.Wait(), 1);
    EXPECT_EQ(kqmon.Errors(), "kqmon: box 1 (" + device_ + "): device hung up\n");
}

// The rates --help offers, read off its text.
std::vector<unsigned> OfferedRates()
{
    Kqmon help({"--help"});
    EXPECT_EQ(help.Wait(), 0);
    std::string text;
    for (const std::string &line : help.ReadLines(1000, 0ms))
        text += line + " ";
    const size_t from = text.find("One of", text.find("--baud RATE"));
    std::vector<unsigned> rates;
    for (size_t i = from + 6; i < text.size() && text[i] != '.'; ++i)
        if (std::isdigit((unsigned char)text[i])) {
            size_t end = 0;
            rates.push_back(unsigned(std::stoul(text.substr(i), &end)));
            i += end - 1;
        }
    return rates;
}

unsigned SpeedOf(const termios &t)
{
    static const std::pair<speed_t, unsigned> speeds[] = {
        {B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
        {B1000000, 1000000}, {B1500000, 1500000}, {B2000000, 2000000}, {B4000000, 4000000}};
    for (const auto &[constant, rate] : speeds)
        if (cfgetispeed(&t) == constant && cfgetospeed(&t) == constant)
            return rate;
    return 0;
}

bool SameSettings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// A program that opened the line without a lock (cat) cannot be kept off
// it, and takes bytes kqmon never sees: kqmon says so at the start, naming
// the program. A line nobody else has open starts without a word.
TEST_F(SerialLine, AnotherProgramWithTheLineOpenIsSaidAtTheStart)
{
    const std::string warning = "box 0 (" + device_ + "): another program has the line open too";
    {
        Kqmon alone({"--box", "0=" + device_, "--format", "csv"});
        ASSERT_EQ(alone.ReadLines(1).size(), 1u) << "the line is open and read: " << alone.Errors();
        alone.Signal(SIGTERM);
        EXPECT_EQ(alone.Wait(), 0);
        EXPECT_EQ(alone.Errors().find("another program"), std::string::npos) << alone.Errors();
    }

    const pid_t cat = fork();
    if (cat == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execlp("cat", "cat", device_.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(cat, 0);
    // cat has the line once one of its open files is the device.
    const auto catHasIt = [&] {
        for (int fd = 0; fd < 10; ++fd) {
            char target[256];
            const std::string link = "/proc/" + std::to_string(cat) + "/fd/" + std::to_string(fd);
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            if (n > 0 && std::string(target, size_t(n)) == device_)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 1000 && !catHasIt(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(catHasIt()) << "cat did not open " << device_;

    Kqmon shared({"--box", "0=" + device_, "--format", "csv"});
    EXPECT_TRUE(shared.WaitForErrors(warning)) << shared.Errors();
    shared.Signal(SIGTERM);
    EXPECT_EQ(shared.Wait(), 0) << shared.Errors();
    EXPECT_NE(shared.Errors().find(warning + ", without a lock kqmon could see: cat (process " +
                                   std::to_string(cat) + ")"),
              std::string::npos)
        << shared.Errors();
    kill(cat, SIGKILL);
    waitpid(cat, nullptr, 0);
}

// Every rate --help offers is the rate the line is set to, and however the
// run ends, the line gets back the settings it had (here a terminal's
// cooked ones at another speed).
TEST_F(SerialLine, EveryOfferedRateIsSetAndTheLineIsPutBackAfterwards)
{
    const std::vector<unsigned> rates = OfferedRates();
    ASSERT_GE(rates.size(), 5u);
    termios before;
    ASSERT_EQ(tcgetattr(line_.Slave(), &before), 0);
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL | IXON;
    cfsetspeed(&before, B4800);
    ASSERT_EQ(tcsetattr(line_.Slave(), TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(line_.Slave(), &before), 0);

    const int endings[] = {SIGTERM, SIGINT, SIGHUP};
    for (size_t i = 0; i < rates.size(); ++i) {
        const int ending = endings[i % 3];
        Kqmon kqmon({"--box", "0=" + device_, "--baud", std::to_string(rates[i]), "--format", "csv"});
        ASSERT_EQ(kqmon.ReadLines(1).size(), 1u) << kqmon.Errors();
        termios during;
        ASSERT_EQ(tcgetattr(line_.Slave(), &during), 0);
        EXPECT_EQ(SpeedOf(during), rates[i]) << "--baud " << rates[i];
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
        kqmon.Signal(ending);
        EXPECT_EQ(kqmon.Wait(), 0) << strsignal(ending) << ": " << kqmon.Errors();
        termios after;
        ASSERT_EQ(tcgetattr(line_.Slave(), &after), 0);
        EXPECT_TRUE(SameSettings(before, after)) << "not put back after " << strsignal(ending) << ", --baud "
                                                 << rates[i] << ": speed " << SpeedOf(after);
    }
}

} // namespace
