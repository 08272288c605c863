// kqmon on a serial line: a pseudo-terminal stands in for the device. The
// test writes frames into the master side in pieces, with pauses, and reads
// what kqmon prints while it runs.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <stdexcept>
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
                 "--record", recordDir_});

    Send({0x00, 0x0D, 0x0A});        // noise
    Send({0xFF, 0x03, 0x0D});         // a time stamp, in pieces
    std::this_thread::sleep_for(50ms);
    Send({0x11, 0x13});
    std::this_thread::sleep_for(50ms);
    Send({0xEA, 0x7F, 0x0A, 0x1A, 0x04}); // kind 2, line 2
    EXPECT_EQ(kqmon.ReadLines(2), (std::vector<std::string>{
        R"({"box":2,"kind":4,"line":0,"code":1032,"value":319884547,"event":"start"})",
        R"({"box":2,"kind":2,"line":2,"code":522,"value":68815487,"event":"event2"})"}))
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
    EXPECT_EQ(lines[2], R"({"box":2,"kind":3,"line":3,"code":779,"value":2147483649,"event":"event3"})");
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
    EXPECT_EQ(early.back(), "1,2,0,516,5,event2");

    Send({0xFF, 9, 0}); // a partial frame stays partial
    std::this_thread::sleep_for(100ms);
    kqmon.Signal(SIGTERM);
    EXPECT_EQ(kqmon.Wait(), 0) << kqmon.Errors();
    const auto lines = kqmon.ReadLines(10, 0ms);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[8], "0,,,,5250,stamp");
    EXPECT_EQ(lines[9], "1,,,,1000,stamp");
    EXPECT_EQ(Recorded(1), sent_);
}

// One device hanging up is reported; the other box goes on being read.
TEST_F(SerialLine, OtherBoxesGoOnAfterOneHangsUp)
{
    Pty other;
    Kqmon kqmon({"--box", "0=" + device_, "--box", "3=" + other.device, "--format", "csv", "--no-time"});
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
    EXPECT_EQ(lines[5], "3,2,3,527,3,event2");

    other.HangUp();
    EXPECT_EQ(kqmon.Wait(), 1);
    EXPECT_NE(kqmon.Errors().find("box 0 (" + device_ + "): device hung up"), std::string::npos);
    EXPECT_NE(kqmon.Errors().find("box 3 (" + other.device + "): device hung up"), std::string::npos);
}

} // namespace
