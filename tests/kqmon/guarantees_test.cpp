// kqmon under pressure: standard output stopped while a serial line sends
// as fast as it can, stop signals in states where a loop could hang, a
// serial line another reader already has. Time limits here are liveness
// limits (a hang fails), never measurements.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "Process.h"

namespace {

using namespace kqmon_test;

std::string TempDir()
{
    char dir[] = "/tmp/kqmon_guarantees_XXXXXX";
    if (!mkdtemp(dir))
        throw std::runtime_error("mkdtemp");
    return dir;
}

off_t FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// `count` random event frames on box 0 and the CSV lines kqmon must print.
struct Frames {
    Bytes bytes;
    std::vector<std::string> lines{"box,kind,line,code,code_hex,value,event", "0,4,0,1024,0x400,1000,start"};
};
Frames RandomFrames(size_t count)
{
    std::mt19937 random(14);
    Frames f;
    for (size_t i = 0; i < count; ++i) {
        const unsigned start = 0xE8 + random() % 8, value = unsigned(random());
        f.bytes.insert(f.bytes.end(), {(unsigned char)start, (unsigned char)value, (unsigned char)(value >> 8),
                                       (unsigned char)(value >> 16), (unsigned char)(value >> 24)});
        const unsigned kind = start < 0xEC ? 2 : 3, line = start & 3;
        char codeHex[16];
        std::snprintf(codeHex, sizeof codeHex, "0x%X", kind * 256 + line);
        f.lines.push_back("0," + std::to_string(kind) + "," + std::to_string(line) + "," +
                          std::to_string(kind * 256 + line) + "," + codeHex + "," + std::to_string(value) +
                          ",event" + std::to_string(kind));
    }
    return f;
}

// A reader of kqmon's standard output that can be stopped: `cat` into a file.
class StoppableReader {
public:
    explicit StoppableReader(const std::string &file)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[0], STDIN_FILENO);
            const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            execlp("cat", "cat", (char *)nullptr);
            _exit(127);
        }
        close(p[0]);
        writeEnd = p[1];
    }
    ~StoppableReader()
    {
        if (writeEnd >= 0)
            close(writeEnd);
        kill(pid_, SIGCONT);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    void Stop() { kill(pid_, SIGSTOP); }
    void Resume() { kill(pid_, SIGCONT); }
    int writeEnd = -1;

private:
    pid_t pid_ = -1;
};

std::vector<std::string> ReadLinesOf(const std::string &path)
{
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        lines.push_back(line);
    return lines;
}

// Writes everything to the pseudo-terminal's master as fast as it takes it;
// false if it stopped taking bytes before the limit.
bool SendAll(int master, const Bytes &bytes, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{master, POLLOUT, 0};
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = write(master, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 4096));
        if (n > 0)
            sent += size_t(n);
    }
    return true;
}

// Several MB sent into a serial line while the reader of kqmon's output is
// stopped: kqmon keeps reading and recording, and the output follows once
// the reader goes on, every line in order (or, past --max-pending, with
// lines dropped and said so).
void StoppedOutputReader(const std::vector<std::string> &extraArgs, bool expectDrops)
{
    const std::string dir = TempDir(), outFile = dir + "/out.csv";
    const Frames frames = RandomFrames(600000); // 3 MB in, about 17 MB out
    Pty line;
    // A pseudo-terminal's master blocks while nobody reads the slave side.
    fcntl(line.Master(), F_SETFL, fcntl(line.Master(), F_GETFL) | O_NONBLOCK);
    StoppableReader reader(outFile);
    std::vector<std::string> args{"--box", "0=" + line.device, "--format", "csv", "--no-time", "--record", dir};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    Kqmon kqmon(args, reader.writeEnd);
    close(reader.writeEnd);
    reader.writeEnd = -1;
    reader.Stop();

    EXPECT_TRUE(SendAll(line.Master(), frames.bytes, 20s)) << "the serial line stopped taking bytes";
    EXPECT_TRUE(WaitUntil([&] { return FileSize(dir + "/box0.bin") == off_t(frames.bytes.size()); }, 20s))
        << "recording incomplete while output is stopped: " << FileSize(dir + "/box0.bin");

    reader.Resume();
    if (!expectDrops) {
        EXPECT_TRUE(WaitUntil([&] { return ReadLinesOf(outFile).size() >= frames.lines.size(); }, 30s));
    }
    kqmon.Signal(SIGTERM);
    EXPECT_EQ(kqmon.Wait(30s), expectDrops ? 1 : 0) << kqmon.Errors();
    WaitUntil([&] { return false; }, 200ms); // cat writes its last bytes
    const auto lines = ReadLinesOf(outFile);
    if (expectDrops) {
        EXPECT_NE(kqmon.Errors().find("output lines dropped"), std::string::npos) << kqmon.Errors();
        EXPECT_LT(lines.size(), frames.lines.size());
        // What was printed is in order: a subsequence of what was expected.
        size_t next = 0;
        for (const std::string &l : lines) {
            while (next < frames.lines.size() && frames.lines[next] != l)
                ++next;
            ASSERT_LT(next, frames.lines.size()) << "line out of order or wrong: " << l;
        }
    } else {
        EXPECT_EQ(kqmon.Errors(), "");
        EXPECT_TRUE(lines == frames.lines) << lines.size() << " lines of " << frames.lines.size();
    }
    std::system(("rm -rf " + dir).c_str());
}

TEST(StoppedOutput, InputIsReadAndRecordedAndEveryLineFollows) { StoppedOutputReader({}, false); }

TEST(StoppedOutput, PastMaxPendingLinesAreDroppedAndCounted)
{
    StoppedOutputReader({"--max-pending", "64K"}, true);
}

// SIGTERM ends kqmon promptly whatever it is doing.
TEST(StopSignal, EndsARunInEveryState)
{
    const std::string dir = TempDir();
    {
        const Frames frames = RandomFrames(200000);
        std::ofstream big(dir + "/big.bin", std::ios::binary);
        for (int i = 0; i < 100; ++i) // 100 MB
            big.write(reinterpret_cast<const char *>(frames.bytes.data()), std::streamsize(frames.bytes.size()));
    }
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    int stalled[2];
    ASSERT_EQ(pipe2(stalled, O_CLOEXEC), 0); // a reader that never reads
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);

    struct Case {
        const char *state;
        std::vector<std::string> args;
        int stdoutFd;
        int status; // stalled output: lines not written make it 1
    };
    const Case cases[] = {
        {"replaying a large capture", {"--box", "0=" + dir + "/big.bin"}, devNull, 0},
        {"opening a pipe that has no writer", {"--box", "0=" + dir + "/fifo"}, devNull, 0},
        {"waiting for a stalled output", {"--box", "0=" + dir + "/big.bin"}, stalled[1], 1},
    };
    for (const Case &c : cases) {
        Kqmon kqmon(c.args, c.stdoutFd);
        std::this_thread::sleep_for(300ms);
        kqmon.Signal(SIGTERM);
        EXPECT_EQ(kqmon.Wait(1500ms), c.status) << c.state << ": " << kqmon.Errors();
    }
    close(stalled[0]);
    close(stalled[1]);
    close(devNull);
    std::system(("rm -rf " + dir).c_str());
}

// A serial line another kqmon reads is refused, naming it.
TEST(SerialClaim, ALineAlreadyClaimedIsRefused)
{
    Pty line;
    Kqmon first({"--box", "0=" + line.device, "--format", "csv", "--no-time"});
    ASSERT_EQ(first.ReadLines(1).size(), 1u);
    Kqmon second({"--box", "1=" + line.device});
    EXPECT_EQ(second.Wait(5s), 1);
    EXPECT_NE(second.Errors().find(line.device), std::string::npos) << second.Errors();
    EXPECT_NE(second.Errors().find("another program"), std::string::npos) << second.Errors();

    line.Send({0xE8, 1, 0, 0, 0}); // the first goes on unharmed
    EXPECT_EQ(first.ReadLines(3).size(), 3u);
}

// One line given for two boxes, under two names (a /dev/serial/by-id link
// and the device), is refused as such, not as a line some program claimed.
TEST(SerialClaim, OneLineUnderTwoNamesIsRefusedNamingTheBox)
{
    Pty line;
    const std::string dir = TempDir(), link = dir + "/usb-Adapter_1234-if00-port0";
    ASSERT_EQ(symlink(line.device.c_str(), link.c_str()), 0);
    const std::pair<std::string, std::string> names[] = {{line.device, link}, {link, line.device}, {link, link}};
    for (const auto &[first, second] : names) {
        Kqmon kqmon({"--box", "0=" + first, "--box", "1=" + second});
        EXPECT_EQ(kqmon.Wait(5s), 1);
        EXPECT_NE(kqmon.Errors().find("cannot read " + second + " for box 1: it is already the source of box 0"),
                  std::string::npos)
            << kqmon.Errors();
    }
    std::system(("rm -rf " + dir).c_str());
}

// A reader of the output that goes away, as `| head -2` does, ends the run
// as it ends a filter: quietly, status 0.
TEST(OutputGone, AReaderThatLeavesEndsTheRunQuietly)
{
    const std::string dir = TempDir();
    {
        const Frames frames = RandomFrames(200000);
        std::ofstream big(dir + "/big.bin", std::ios::binary);
        big.write(reinterpret_cast<const char *>(frames.bytes.data()), std::streamsize(frames.bytes.size()));
    }
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Kqmon kqmon({"--box", "0=" + dir + "/big.bin", "--format", "csv", "--record", dir + "/rec"}, p[1]);
    close(p[1]);
    char two[64];
    ASSERT_GT(read(p[0], two, sizeof two), 0);
    close(p[0]);
    EXPECT_EQ(kqmon.Wait(5s), 0) << kqmon.Errors();
    EXPECT_EQ(kqmon.Errors(), "");
    std::system(("rm -rf " + dir).c_str());
}

// Any other output error ends a run that records nothing at once: a
// realtime replay of a minute-long session into a full disk does not go
// on for the minute.
TEST(OutputGone, AFailedOutputEndsAReplayAtOnce)
{
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Kqmon kqmon({"--replay", EXAMPLES_DIR, "--speed", "realtime"}, full);
    close(full);
    EXPECT_EQ(kqmon.Wait(3s), 1) << "still running: " << kqmon.Errors();
    EXPECT_EQ(kqmon.Errors(), "kqmon: cannot write output: No space left on device\n");
}

// SIGHUP (the terminal closed) ends a live run as SIGTERM does: status 0,
// the recording complete, the last time stamps printed.
TEST(StopSignal, AHangUpOfTheTerminalEndsTheRunCleanly)
{
    const std::string dir = TempDir();
    Pty line;
    Kqmon kqmon({"--box", "1=" + line.device, "--format", "csv", "--no-time", "--stamps", "--record", dir});
    ASSERT_EQ(kqmon.ReadLines(1).size(), 1u);
    line.Send({0xFF, 7, 0, 0, 0, 0xE8, 1, 0, 0, 0});
    ASSERT_EQ(kqmon.ReadLines(3).size(), 3u);
    kqmon.Signal(SIGHUP);
    EXPECT_EQ(kqmon.Wait(), 0) << kqmon.Errors();
    const auto lines = kqmon.ReadLines(4, 0ms);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "1,,,,,7,stamp");
    std::ifstream f(dir + "/box1.bin", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), line.sent);
    std::system(("rm -rf " + dir).c_str());
}

// Standard error a terminal that is paused (Ctrl-S) while kqmon has
// something to say: it goes on reading and recording every byte, and a stop
// still ends it at once.
TEST(StopSignal, APausedTerminalOnStandardErrorHoldsNothingUp)
{
    const std::string dir = TempDir();
    Pty terminal, line, other;
    fcntl(line.Master(), F_SETFL, fcntl(line.Master(), F_GETFL) | O_NONBLOCK);
    ASSERT_EQ(tcflow(terminal.Slave(), TCOOFF), 0); // what Ctrl-S does
    Kqmon kqmon({"--box", "0=" + line.device, "--box", "1=" + other.device, "--format", "csv", "--no-time",
                 "--record", dir},
                -1, terminal.Slave());
    ASSERT_EQ(kqmon.ReadLines(1).size(), 1u);
    // A paused terminal takes no byte: the message that box 1 is gone
    // cannot be written.
    other.HangUp();
    const Frames frames = RandomFrames(100000);
    EXPECT_TRUE(SendAll(line.Master(), frames.bytes, 20s));
    EXPECT_TRUE(WaitUntil([&] { return FileSize(dir + "/box0.bin") == off_t(frames.bytes.size()); }, 20s))
        << "recording stuck at " << FileSize(dir + "/box0.bin") << " of " << frames.bytes.size();
    kqmon.Signal(SIGTERM);
    EXPECT_NE(kqmon.Wait(2s), -1) << "a stop did not end the run";
    std::system(("rm -rf " + dir).c_str());
}

} // namespace

