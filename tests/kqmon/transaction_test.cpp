// Recording, the transaction behind --record, used as the loop uses it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "Recording.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder under the temp directory, with a random suffix so runs do not
// share it; TearDown removes the whole base, including anything a failed test left.
class RecordingFolder : public testing::Test {
protected:
    void SetUp() override
    {
        base_ = fs::temp_directory_path() / ("kqmon_transaction_" + std::to_string(std::random_device{}()));
        // The recording folder sits two levels below base_, so a test can see whether the folders
        // a Recording made for itself are gone again.
        dir_ = (base_ / "a" / "b").string();
        header_.kqmonVersion = header_.libraryVersion = "1.0.0";
        header_.baud = 9600;
        header_.startUs = 1'772'442'000'000'000;
        header_.boxes = {{0, "/dev/ttyUSB0"}, {3, "/dev/ttyUSB3"}};
    }
    void TearDown() override { fs::remove_all(base_); }
    std::string Read(const std::string &name) const
    {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Turns an offset in µs from the session start into the time the loop hands on; At(10) is
    // startUs + 10.
    UtcMicros At(int64_t us) const { return UtcMicros(std::chrono::microseconds(header_.startUs + us)); }

    fs::path base_;
    std::string dir_;
    SessionHeader header_;
    std::unique_ptr<platform::Backend> backend_ = platform::SystemBackend();
    // Holds a reference to *backend_, so backend_ must stay declared above it and be built first.
    Reporter reporter_{*backend_};
};

// Chunks and sources that go and come back reach the index in arrival
// order, the bytes their raw files, and the index ends with a clean end.
TEST_F(RecordingFolder, RecordsWhatTheLoopHandsOn)
{
    {
        // Committed before any chunk, as the loop does; the inner scope destroys the Recording
        // before the files are read.
        Recording recording(*backend_, reporter_, dir_, header_, {}, false);
        recording.Commit();
        recording.Chunk(0, At(10), reinterpret_cast<const unsigned char *>("abc"), 3);
        recording.SourceGone(3, At(20), "device hung up");
        recording.SourceBack(3, At(30'000'000));
        recording.Chunk(3, At(30'000'001), reinterpret_cast<const unsigned char *>("xy"), 2);
        EXPECT_TRUE(recording.Finish());
    }
    EXPECT_EQ(Read("box0.bin"), "abc");
    EXPECT_EQ(Read("box3.bin"), "xy");
    std::istringstream index(Read(kSessionIndexName));
    SessionIndexReader reader(index);
    EXPECT_EQ(reader.ReadHeader().startUs, header_.startUs);
    std::vector<std::string> seen;
    IndexRecord r;
    while (reader.Next(r))
        seen.push_back(std::to_string(r.kind) + " " + std::to_string(r.box) + " " +
                       std::to_string(r.timeUs - header_.startUs) + " " + std::to_string(r.length) + " " + r.text);
    ASSERT_EQ(seen.size(), 5u);
    // Each record reads as kind, box, offset from start, length and text: 0 a chunk, 1 a source
    // gone with its reason, 2 a source back.
    EXPECT_EQ(seen[0], "0 0 10 3 ");
    EXPECT_EQ(seen[1], "1 3 20 0 device hung up");
    EXPECT_EQ(seen[2], "2 3 30000000 0 ");
    EXPECT_EQ(seen[3], "0 3 30000001 2 ");
    // Only the kind and the empty text of the last record are checked.
    EXPECT_EQ(seen[4].substr(0, 2), "3 ");
    EXPECT_EQ(seen[4].back(), ' ') << "ended cleanly: " << seen[4];
    EXPECT_FALSE(reader.truncated());
}

// A start refused at its last check, or never committed, leaves nothing of
// its own behind and nothing existing changed.
TEST_F(RecordingFolder, RefusedOrAbandonedStartLeavesNothing)
{
    {
        // Built and dropped without Commit.
        Recording recording(*backend_, reporter_, dir_, header_, {}, false);
    }
    EXPECT_FALSE(fs::exists(base_ / "a")) << "the folders made for a start never committed";

    fs::create_directories(dir_);
    std::ofstream(dir_ + "/box0.bin") << "yesterday";
    // A folder where the index file should go makes the start fail its last check and throw.
    fs::create_directory(dir_ + "/" + kSessionIndexName);
    EXPECT_THROW(Recording(*backend_, reporter_, dir_, header_, {}, true), Error);
    EXPECT_EQ(Read("box0.bin"), "yesterday");
    EXPECT_FALSE(fs::exists(dir_ + "/box3.bin"));
}

} // namespace
