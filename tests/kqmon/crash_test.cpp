// kqmon killed with SIGKILL at random moments while it records three serial
// lines (pseudo-terminals) written at full speed. Every time the folder
// replays: the replay prints the events of the bytes the index covers and
// of what the raw files hold beyond it (with a note), each raw file is the
// start of what was sent, and what the index lacks is at most the read that
// was in flight.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Process.h"
#include "SessionIndex.h"

namespace {

using namespace kqmon_test;

constexpr unsigned kBoxes = 3;
constexpr int kRuns = 30;
// The most kqmon reads at once: what one crash may leave out of the index.
constexpr uint64_t kLargestRead = 4096;

// Writes frames into a pseudo-terminal as fast as kqmon takes them, until
// stopped; keeps what the line took.
class Sender {
public:
    Sender(Pty &pty, unsigned seed) : pty_(pty)
    {
        std::mt19937 random(seed);
        for (int i = 0; i < 800; ++i) {
            const uint8_t start = random() % 8 == 0 ? 0xFF : uint8_t(0xE8 + random() % 8);
            pattern_.push_back(start);
            for (int b = 0; b < 4; ++b)
                pattern_.push_back(uint8_t(random()));
        }
        fcntl(pty.Master(), F_SETFL, fcntl(pty.Master(), F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~Sender() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    const Bytes &sent() const { return sent_; }

private:
    void Run()
    {
        size_t at = 0;
        while (!stop_) {
            const ssize_t n = write(pty_.Master(), pattern_.data() + at, pattern_.size() - at);
            if (n > 0) {
                sent_.insert(sent_.end(), pattern_.begin() + long(at), pattern_.begin() + long(at) + n);
                at = (at + size_t(n)) % pattern_.size();
            } else {
                pollfd p{pty_.Master(), POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
    }

    Pty &pty_;
    Bytes pattern_, sent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Bytes ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Bytes of each box the index lists, read with kqmon's own reader.
std::vector<uint64_t> Indexed(const std::string &dir)
{
    std::ifstream in(dir + "/" + kSessionIndexName, std::ios::binary);
    SessionIndexReader reader(in);
    std::vector<uint64_t> bytes(5, 0);
    try {
        reader.ReadHeader();
        IndexRecord r;
        while (reader.Next(r))
            if (r.kind == IndexRecord::Chunk)
                bytes[r.box] += r.length;
    } catch (const Error &e) {
        ADD_FAILURE() << dir << ": " << e.message;
    }
    return bytes;
}

struct Finished {
    int status;
    std::string out, err;
};

Finished RunKqmon(std::vector<std::string> args)
{
    Kqmon kqmon(std::move(args));
    const int status = kqmon.Wait(std::chrono::seconds(60));
    std::string out;
    for (const std::string &line : kqmon.ReadLines(SIZE_MAX, std::chrono::milliseconds(0)))
        out += line + "\n";
    return {status, out, kqmon.Errors()};
}

TEST(Crash, EveryKilledRecordingReplays)
{
    std::mt19937 random(std::random_device{}());
    char base[] = "/tmp/kqmon_crash_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    uint64_t recorded = 0;
    int beyondSeen = 0;
    for (int run = 0; run < kRuns && !HasFailure(); ++run) {
        const std::string dir = std::string(base) + "/run" + std::to_string(run);
        std::vector<std::unique_ptr<Pty>> lines;
        std::vector<std::string> args;
        for (unsigned box = 0; box < kBoxes; ++box) {
            lines.push_back(std::make_unique<Pty>());
            args.insert(args.end(), {"--box", std::to_string(box) + "=" + lines.back()->device});
        }
        args.insert(args.end(), {"--baud", "921600", "--record", dir, "--summary"});
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        Kqmon kqmon(args, devNull);
        close(devNull);
        std::vector<std::unique_ptr<Sender>> senders;
        for (unsigned box = 0; box < kBoxes; ++box)
            senders.push_back(std::make_unique<Sender>(*lines[box], random()));
        // Killed once it records (the index has its header): at once, or up
        // to a tenth of a second on.
        auto started = [&] {
            std::error_code noIndex;
            const auto size = std::filesystem::file_size(dir + "/" + kSessionIndexName, noIndex);
            return !noIndex && size > 0;
        };
        for (int i = 0; i < 1000 && !started(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 100'000));
        kqmon.Signal(SIGKILL);
        kqmon.Wait();
        for (auto &s : senders)
            s->Stop();

        const std::string where = "run " + std::to_string(run);
        const std::vector<uint64_t> indexed = Indexed(dir);
        std::vector<std::string> raw;
        for (unsigned box = 0; box < kBoxes; ++box) {
            const std::string path = dir + "/box" + std::to_string(box) + ".bin";
            const Bytes bytes = ReadFile(path);
            raw.push_back(std::to_string(box) + "=" + path);
            recorded += bytes.size();
            const Bytes &sent = senders[box]->sent();
            ASSERT_LE(bytes.size(), sent.size()) << where;
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sent.begin())) << where << ": box " << box;
            EXPECT_LE(indexed[box], bytes.size()) << where << ": box " << box;
            EXPECT_LE(bytes.size() - std::min<uint64_t>(indexed[box], bytes.size()), kLargestRead)
                << where << ": box " << box << " lost more than the read in flight";
        }

        const Finished replay = RunKqmon({"--replay", dir, "--summary", "--no-time", "--format", "csv"});
        EXPECT_EQ(replay.status, 0) << where << ": " << replay.err;
        EXPECT_NE(replay.err.find("the recording was cut short"), std::string::npos) << where << ": " << replay.err;
        for (unsigned box = 0; box < kBoxes; ++box) {
            const bool beyond = ReadFile(dir + "/box" + std::to_string(box) + ".bin").size() > indexed[box];
            beyondSeen += beyond;
            const std::string note = "box" + std::to_string(box) + ".bin: bytes beyond the index";
            EXPECT_EQ(replay.err.find(note) != std::string::npos, beyond)
                << where << ": box " << box << ": " << replay.err;
        }
        // The replay handed the library what the raw files hold, box by box.
        std::vector<std::string> direct{"--summary", "--no-time", "--format", "csv"};
        for (unsigned box = 0; box < kBoxes; ++box)
            direct.insert(direct.end(), {"--box", raw[box]});
        const Finished captures = RunKqmon(direct);
        EXPECT_EQ(captures.status, 0) << captures.err;
        EXPECT_EQ(replay.out, captures.out) << where;
        std::filesystem::remove_all(dir);
    }
    std::filesystem::remove_all(base);
    std::printf("%d runs, %.1f MB recorded, %d raw files held bytes beyond the index\n", kRuns,
                double(recorded) / 1e6, beyondSeen);
}

} // namespace
