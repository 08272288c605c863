// The loop on its own: the scripted backend stands in for the operating system,
// with a clock that moves only when the loop waits, so lines that go and
// come back, output that fails or goes away, a standard error that takes
// nothing and stop requests are tried without processes or sleeps.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFile.h"
#include "Messages.h"
#include "Monitor.h"
#include "OutputQueue.h"
#include "Recording.h"
#include "SessionFeed.h"
#include "SessionReplay.h"
#include "StatusLine.h"
#include "Scripted.h"

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::ReadResult;

ReadResult Bytes(std::vector<unsigned char> bytes) { return platform::ScriptedBytes(std::move(bytes)); }
ReadResult Gone(const std::string &why = "device hung up") { return platform::ScriptedGone(why); }
ReadResult Ended() { return platform::ScriptedEnd(); }
using ScriptedIo = platform::ScriptedBackend;

// What the observers are told, in order.
class Log : public ChunkObserver {
public:
    std::vector<std::string> seen;
    Clock::time_point start;
    std::string At(UtcMicros t) const
    {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count()) + " ms";
    }
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t size) override
    {
        seen.push_back("box " + std::to_string(box) + ": " + std::to_string(size) + " bytes");
        (void)arrival;
    }
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override
    {
        seen.push_back("box " + std::to_string(box) + " gone (" + reason + ") at " + At(time));
    }
    void SourceBack(unsigned box, UtcMicros time) override
    {
        seen.push_back("box " + std::to_string(box) + " back at " + At(time));
    }
};

struct LoopRun {
    ScriptedIo io;
    Reporter reporter{io};
    OutputQueue out{1 << 20, reporter};
    Log log;
    bool reconnect = true, recording = false;
    bool ran = false, finished = false;

    void Go(const std::vector<BoxSource> &sources, const std::vector<ChunkObserver *> &others = {})
    {
        log.start = io.now;
        Monitor monitor(io, out);
        monitor.AddObserver(&log);
        for (ChunkObserver *o : others)
            monitor.AddObserver(o);
        std::vector<BoxIdentity> taken;
        for (const BoxSource &given : sources) {
            const OpenSource s = OpenBoxSource(io, given, 9600, taken);
            taken.push_back({given.box, s.identity});
            monitor.AddSource(given, s);
        }
        monitor.SetReconnect(reconnect, 9600);
        monitor.SetOutputOptional(recording);
        out.Push("header\n");
        ran = monitor.Run();
        finished = monitor.Finish();
        reporter.Flush(monitor.Stopped());
    }
};

// A line whose settings cannot be put back as kqmon found them is said when
// it is closed, whether the run was stopped or the line ended: the next
// program to open it finds kqmon's settings. What was read stands.
TEST(Loop, ALineWhoseSettingsCannotBePutBackIsSaid)
{
    for (const bool ends : {false, true}) {
        SCOPED_TRACE(ends ? "the line ends" : "the run is stopped");
        LoopRun r;
        std::deque<ReadResult> reads{Bytes({0xE8, 1, 0, 0, 0})};
        if (ends)
            reads.push_back(Ended());
        r.io.opens["/dev/ttyUSB0"] = {reads};
        r.io.restoreFails["/dev/ttyUSB0"] = "Operation not permitted";
        r.io.stopAt = r.io.now + 2s;
        r.Go({BoxSource{1, "/dev/ttyUSB0"}});
        EXPECT_TRUE(r.ran);
        EXPECT_EQ(r.io.errors, "kqmon: box 1 (/dev/ttyUSB0): cannot put back the line's settings as kqmon found "
                               "them: Operation not permitted\n");
    }
}

// A line goes away, is looked for while it is not there (the other box is
// read meanwhile), and is read again when it is: said once each way, with
// how long it was gone on the loop's clock, and told to the session at the
// times it happened.
TEST(Loop, ALineThatGoesAwayIsWaitedForAndReadAgain)
{
    LoopRun r;
    r.io.opens["/dev/ttyUSB0"] = {{Bytes({0xE8, 1, 0, 0, 0}), Gone()}};
    r.io.opens["pipe"] = {{Bytes({0xEC, 3, 0, 0, 0})}};
    r.io.stopAt = r.io.now + 10s;
    // The adapter is plugged in again 2 s after it went; the scripted clock
    // moves only in waits, so the loop's tries find nothing until then.
    struct Replug : ChunkObserver {
        ScriptedIo &io;
        std::deque<ReadResult> script;
        std::optional<Clock::time_point> at;
        Replug(ScriptedIo &i, std::deque<ReadResult> s) : io(i), script(std::move(s)) {}
        void Chunk(unsigned, UtcMicros, const unsigned char *, size_t) override {}
        void SourceGone(unsigned, UtcMicros, const std::string &) override { at = io.now + 2s; }
        void Tick(Clock::time_point now) override
        {
            if (at && now >= *at) {
                io.opens["/dev/ttyUSB0"].push_back(std::move(script));
                at.reset();
            }
        }
    } replug(r.io, {Bytes({0xE9, 2, 0, 0, 0})});

    r.log.start = r.io.now;
    Monitor monitor(r.io, r.out);
    monitor.AddObserver(&r.log);
    monitor.AddObserver(&replug);
    std::vector<BoxIdentity> taken;
    for (const BoxSource &given : {BoxSource{1, "/dev/ttyUSB0"}, BoxSource{3, "pipe"}}) {
        const OpenSource s = OpenBoxSource(r.io, given, 9600, taken);
        taken.push_back({given.box, s.identity});
        monitor.AddSource(given, s);
    }
    EXPECT_TRUE(monitor.Run());
    EXPECT_TRUE(monitor.Stopped());
    EXPECT_TRUE(monitor.Finish());
    r.reporter.Flush(true);

    ASSERT_GE(r.log.seen.size(), 4u);
    EXPECT_EQ(r.log.seen[0], "box 1: 5 bytes");
    EXPECT_EQ(r.log.seen[1], "box 3: 5 bytes");
    EXPECT_EQ(r.log.seen[2].substr(0, 29), "box 1 gone (device hung up) a");
    EXPECT_EQ(r.log.seen[3].substr(0, 14), "box 1 back at ");
    EXPECT_EQ(r.log.seen.back(), "box 1: 5 bytes");
    const auto ms = [](const std::string &s) { return std::stol(s.substr(s.rfind(' ', s.size() - 4) + 1)); };
    const long away = ms(r.log.seen[3]) - ms(r.log.seen[2]);
    EXPECT_GE(away, 2000);
    EXPECT_LT(away, 2600) << "looked for every half second";
    char back[64];
    std::snprintf(back, sizeof back, "kqmon: box 1: back after %.1f s\n", double(away) / 1000);
    EXPECT_EQ(r.io.errors, "kqmon: box 1 (/dev/ttyUSB0): gone, waiting for it to come back\n" + std::string(back));
    EXPECT_EQ(r.io.opened, (std::vector<std::string>{"/dev/ttyUSB0", "pipe", "/dev/ttyUSB0"}));
}

// What ends a run, and with what: a line gone without reconnection, a
// reader of the output that went away, an output that fails while nothing
// or something is recorded. The scripted clock says whether the run waited.
TEST(Loop, WhatEndsARun)
{
    struct Case {
        const char *what;
        bool reconnect, recording;
        decltype(ScriptedIo::output) output;
        bool ran, finished;
        const char *errors;
        bool ranToTheStop; // went on until the stop at 60 s
    };
    const Case cases[] = {
        {"--no-reconnect, a line gone", false, false, ScriptedIo::Takes, false, false,
         "kqmon: box 1 (/dev/ttyUSB0): device hung up\n", false},
        {"output closed by its reader", true, false, ScriptedIo::Closed, true, true, "", false},
        {"output closed while recording", true, true, ScriptedIo::Closed, true, true, "", false},
        {"output failed, nothing recorded", true, false, ScriptedIo::Fails, true, false,
         "kqmon: cannot write output: No space left on device\n", false},
        {"output failed while recording", true, true, ScriptedIo::Fails, true, false,
         "kqmon: cannot write output: No space left on device\n"
         "kqmon: output stopped; recording goes on until kqmon is stopped\n"
         "kqmon: box 1 (/dev/ttyUSB0): gone, waiting for it to come back\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoopRun r;
        r.reconnect = c.reconnect;
        r.recording = c.recording;
        r.io.output = c.output;
        r.io.opens["/dev/ttyUSB0"] = {{Bytes({0xE8, 1, 0, 0, 0}), Gone()}};
        r.io.opens["pipe"] = {{Bytes({0xEC, 3, 0, 0, 0}), Ended()}};
        const Clock::time_point start = r.io.now;
        r.io.stopAt = start + 60s;
        r.Go({{1, "/dev/ttyUSB0"}, {3, "pipe"}});
        EXPECT_EQ(r.ran, c.ran);
        EXPECT_EQ(r.finished, c.finished);
        EXPECT_EQ(r.io.errors, c.errors);
        EXPECT_EQ(r.io.now >= start + 60s, c.ranToTheStop) << "ran for " << (r.io.now - start).count();
    }
}

// A standard error that takes nothing (a paused terminal) holds nothing
// up: the boxes are read to their ends, and the end does not wait for it
// after a stop.
TEST(Loop, AStandardErrorThatTakesNothingHoldsNothingUp)
{
    LoopRun r;
    r.io.errorsPaused = true;
    std::deque<ReadResult> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(Bytes({0xE8, 1, 0, 0, 0}));
    r.io.opens["/dev/ttyUSB0"] = {{Bytes({0xE8, 1, 0, 0, 0}), Gone()}};
    r.io.opens["pipe"] = {many};
    const Clock::time_point start = r.io.now;
    r.io.stopAt = start + 5s;
    r.Go({{1, "/dev/ttyUSB0"}, {3, "pipe"}});
    EXPECT_EQ(std::count(r.log.seen.begin(), r.log.seen.end(), "box 3: 5 bytes"), 1000);
    EXPECT_EQ(r.io.errors, "");
    EXPECT_LT(r.io.now - start, 7s) << "the end waited for standard error";
}

// A recorded session as a feed: `chunks` chunks of the same bytes, due at
// once (a replay at full speed); endless with chunks = 0.
class Replayed : public ChunkFeed {
public:
    Replayed(std::vector<unsigned char> bytes, size_t chunks) : bytes_(std::move(bytes)), left_(chunks) {}
    std::vector<unsigned> Boxes() const override { return {0}; }
    std::chrono::milliseconds WaitBefore(Clock::time_point) override { return 0ms; }
    bool Next(::Chunk &chunk) override
    {
        if (left_ == 1)
            return false;
        left_ = left_ ? left_ - 1 : 0;
        chunk.kind = ::Chunk::Bytes;
        chunk.box = 0;
        chunk.bytes = bytes_;
        ++handed;
        return true;
    }
    size_t handed = 0;

private:
    std::vector<unsigned char> bytes_;
    size_t left_;
};

// The run's boxes, decided by the loop from its sources and its feed: each
// box once and in order, a line or a pipe live, a capture file not (its
// arrival times say nothing), a replay's boxes not, a subscription's live.
TEST(Loop, TheRunsBoxesComeFromItsSourcesAndFeed)
{
    enum FeedKind { NoFeed, Replay, Subscription };
    struct Feed : Replayed {
        bool live;
        explicit Feed(bool l) : Replayed({}, 1), live(l) {}
        std::vector<unsigned> Boxes() const override { return {4, 1}; }
        bool Live() const override { return live; }
    };
    struct Case {
        std::vector<std::pair<BoxSource, SourceKind>> sources;
        FeedKind feed;
        std::vector<unsigned> all, live, capture;
    };
    const std::vector<Case> cases = {
        {{{{3, "/dev/ttyUSB0"}, SourceKind::SerialLine}, {{0, "pipe"}, SourceKind::Stream}}, NoFeed, {0, 3}, {3, 0}, {}},
        {{{{2, "capture"}, SourceKind::Capture}, {{0, "host:7000"}, SourceKind::Network}}, NoFeed, {0, 2}, {0}, {2}},
        {{}, Replay, {1, 4}, {}, {}},
        {{{{2, "pipe"}, SourceKind::Stream}, {{1, "capture"}, SourceKind::Capture}}, Subscription, {1, 2, 4}, {2, 4}, {1}},
    };
    for (const Case &c : cases) {
        LoopRun r;
        Monitor monitor(r.io, r.out);
        for (const auto &[given, kind] : c.sources)
            monitor.AddAwaitedSource(given, kind);
        Feed feed(c.feed == Subscription);
        if (c.feed != NoFeed)
            monitor.SetFeed(&feed);
        const RunBoxes boxes = monitor.Boxes();
        EXPECT_EQ(boxes.all, c.all);
        EXPECT_EQ(boxes.live, c.live);
        EXPECT_EQ(boxes.capture, c.capture);
    }
}

// Queues a line per event, as the printer does, and notes how much output
// was queued whenever a chunk was handed on.
struct Lines : ChunkObserver {
    OutputQueue &out;
    size_t mostQueuedBefore = 0;
    explicit Lines(OutputQueue &o) : out(o) {}
    void Chunk(unsigned, UtcMicros, const unsigned char *, size_t) override
    {
        mostQueuedBefore = std::max(mostQueuedBefore, out.Contents().size());
    }
    void Event(unsigned, UtcMicros, uint32_t, uint32_t) override { out.Push("event\n"); }
};

// At full speed a replay hands on many recorded pieces between two waits
// (a session recorded in 5-byte pieces costs no system call per piece),
// and a stop still ends it within a wait.
TEST(Loop, AReplayHandsOnManyPiecesPerWait)
{
    ScriptedIo io;
    io.stopAtWait = 4;
    Reporter reporter(io);
    OutputQueue out(1 << 20, reporter);
    Replayed feed({0xE8, 1, 0, 0, 0}, 0);
    Monitor monitor(io, out);
    monitor.SetFeed(&feed);
    monitor.Run();
    EXPECT_TRUE(monitor.Stopped());
    EXPECT_EQ(io.waits, 4u);
    EXPECT_GE(feed.handed, 3u * 1000) << "pieces handed on per wait: " << double(feed.handed) / 3.0;
    EXPECT_LE(feed.handed, 3u * 256 * 1024 / 5) << "a batch is bounded, so a stop is seen soon";
}

// A replay waits for its output: whatever --max-pending, no line is
// dropped, and a chunk is handed on only while the queue is below its
// backlog (here, with a bound of 100 bytes and an output that takes 7
// bytes a write, half of it).
TEST(Loop, AReplayWaitsForItsOutputAndDropsNothing)
{
    ScriptedIo io;
    io.outputTakes = 7;
    Reporter reporter(io);
    OutputQueue out(100, reporter);
    std::vector<unsigned char> frames;
    for (int i = 0; i < 800; ++i)
        frames.insert(frames.end(), {0xE9, (unsigned char)i, 0, 0, 0});
    Replayed feed(frames, 11);
    Lines lines(out);
    Monitor monitor(io, out);
    monitor.SetFeed(&feed);
    monitor.AddObserver(&lines);
    EXPECT_TRUE(monitor.Run());
    EXPECT_TRUE(monitor.Finish());
    reporter.Flush(monitor.Stopped());
    EXPECT_EQ(feed.handed, 10u);
    EXPECT_EQ(std::count(io.out.begin(), io.out.end(), '\n'), 8001) << "8000 events and the box's start notice";
    EXPECT_LT(lines.mostQueuedBefore, 50u);
    EXPECT_EQ(io.errors, "");
}

// A serial server whose name takes 3 s to look up, while the loop looks
// for it again: box 3's bytes keep flowing all that time (no pause between
// two of them longer than the loop's own), and box 1 comes back once its
// name is found.
TEST(Loop, ASlowNameLookupHoldsUpNoOtherBox)
{
    LoopRun r;
    r.io.servers["slow.example:4000"] = {{0ms, true, {Bytes({0xE8, 1, 0, 0, 0}), Gone("the server closed the connection")}},
                                         {3s, true, {Bytes({0xE9, 2, 0, 0, 0})}}};
    r.io.opens["pipe"] = {{}};
    r.io.stopAt = r.io.now + 8s;
    // Box 3 gives a chunk at every tick of the loop.
    struct Steady : ChunkObserver {
        ScriptedIo &io;
        std::vector<Clock::time_point> arrivals;
        explicit Steady(ScriptedIo &i) : io(i) {}
        void Chunk(unsigned box, UtcMicros, const unsigned char *, size_t) override
        {
            if (box == 3)
                arrivals.push_back(io.now);
        }
        void Tick(Clock::time_point) override { io.Append(1, Bytes({0xEC, 3, 0, 0, 0})); }
    } steady(r.io);

    r.Go({{1, "tcp://slow.example:4000"}, {3, "pipe"}}, {&steady});
    EXPECT_TRUE(r.ran);

    ASSERT_GE(steady.arrivals.size(), 100u);
    Clock::duration longest{};
    for (size_t i = 1; i < steady.arrivals.size(); ++i)
        longest = std::max(longest, steady.arrivals[i] - steady.arrivals[i - 1]);
    EXPECT_LT(longest, 600ms) << "box 3 waited for box 1's name";
    EXPECT_NE(std::find_if(r.log.seen.begin(), r.log.seen.end(),
                           [](const std::string &s) { return s.rfind("box 1 back at ", 0) == 0; }),
              r.log.seen.end());
    EXPECT_EQ(r.io.opened, (std::vector<std::string>{"slow.example:4000", "pipe", "slow.example:4000"}));
}

// The disk fills up in the middle of a recording: the write that does not
// fit is said once, naming the file; the file keeps exactly what fitted;
// the boxes are still read (and printed) to their end; the recording ends
// as failed.
TEST(Loop, AFullDiskIsSaidOnceAndTheBoxesAreStillRead)
{
    LoopRun r;
    std::deque<ReadResult> chunks;
    for (int i = 0; i < 100; ++i)
        chunks.push_back(Bytes({0xE8, (unsigned char)i, 0, 0, 0}));
    chunks.push_back(Ended());
    r.io.opens["pipe"] = {chunks};
    const std::string dir = testing::TempDir() + "kqmon_full_disk_" + std::to_string(std::random_device{}());
    size_t indexBefore = 0;
    SessionHeader header;
    header.kqmonVersion = header.libraryVersion = "1.0.0";
    header.startUs = 1'772'442'000'000'000;
    header.boxes = {{0, "pipe"}};
    {
        Recording recording(r.io, r.reporter, dir, header, {}, false);
        recording.Commit();
        indexBefore = r.io.files[dir + "/session.idx"].size();
        r.io.diskSpace = 203; // the raw file and the index share it
        Monitor monitor(r.io, r.out);
        monitor.AddObserver(&r.log);
        monitor.AddObserver(&recording);
        std::vector<BoxIdentity> taken;
        monitor.AddSource({0, "pipe"}, OpenBoxSource(r.io, {0, "pipe"}, 9600, taken));
        EXPECT_TRUE(monitor.Run());
        EXPECT_FALSE(monitor.Finish()) << "the recording failed";
        r.reporter.Flush(monitor.Stopped());
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(std::count(r.log.seen.begin(), r.log.seen.end(), "box 0: 5 bytes"), 100);
    const std::string &raw = r.io.files[dir + "/box0.bin"];
    EXPECT_EQ(raw.size() + r.io.files[dir + "/session.idx"].size() - indexBefore, 203u) << "the disk was filled";
    ASSERT_GT(raw.size(), 0u);
    ASSERT_LT(raw.size(), 500u);
    for (size_t i = 0; i < raw.size(); ++i) // what fitted, as received
        ASSERT_EQ((unsigned char)raw[i], i % 5 == 0 ? 0xE8 : i % 5 == 1 ? (unsigned char)(i / 5) : 0) << i;
    const std::string full = "kqmon: cannot write " + dir + "/box0.bin: No space left on device\n";
    EXPECT_NE(r.io.errors.find(full), std::string::npos) << r.io.errors;
    EXPECT_EQ(r.io.errors.find(full), r.io.errors.rfind(full)) << "said once";
}

// The once-a-second sync runs aside from the loop; when it fails (an I/O
// error, the file deleted) the failure is said once by the file's next call,
// whichever it is, and the file is written no more. The final sync is
// waited for, and only a file that has not failed is given one.
TEST(Loop, ASyncAsideThatFailsIsSaidAtTheNextCall)
{
    const std::string path = "rec/box0.bin";
    const std::string said = "kqmon: cannot make durable " + path + ": Input/output error\n";
    enum class Next { Tick, Write, Finish };
    for (Next next : {Next::Tick, Next::Write, Next::Finish}) {
        SCOPED_TRACE(int(next));
        ScriptedIo io;
        Reporter reporter(io);
        DurableFile file(io, reporter, path, io.NewFile(path, false));
        EXPECT_EQ(file.Write("abc", 3), 3u);
        file.Tick();
        EXPECT_TRUE(io.syncs.empty()) << "not a second yet";
        io.Pass(std::chrono::seconds(1));
        io.syncFails[path] = "Input/output error";
        file.Tick();
        EXPECT_EQ(io.syncs, std::vector<std::string>{"aside " + path});
        EXPECT_FALSE(file.failed()) << "the sync has not told its end yet";
        EXPECT_EQ(file.Write("de", 2), 2u);
        switch (next) {
        case Next::Tick:
            file.Tick();
            EXPECT_EQ(file.Write("fg", 2), 0u) << "written no more";
            break;
        case Next::Write: // a write does not look; the tick after it does
            EXPECT_EQ(file.Write("fg", 2), 2u);
            EXPECT_FALSE(file.failed());
            file.Tick();
            break;
        case Next::Finish:
            break;
        }
        EXPECT_FALSE(file.Finish());
        EXPECT_TRUE(file.failed());
        EXPECT_EQ(file.failure(), said.substr(7, said.size() - 8));
        reporter.Flush(false);
        EXPECT_EQ(io.errors, said) << "said once";
        // The final sync waits for the one aside, and gives its failure.
        std::vector<std::string> syncs{"aside " + path};
        if (next == Next::Finish)
            syncs.push_back("waited " + path);
        EXPECT_EQ(io.syncs, syncs) << "a failed file is not synced again";
    }
    // Without failures: one sync aside a second, and one waited for at the end.
    ScriptedIo io;
    Reporter reporter(io);
    DurableFile file(io, reporter, path, io.NewFile(path, false));
    for (int second = 0; second < 3; ++second) {
        file.Write("x", 1);
        io.Pass(std::chrono::milliseconds(600));
        file.Tick();
        io.Pass(std::chrono::milliseconds(600));
        file.Tick();
    }
    file.Tick(); // nothing new written: nothing to sync
    EXPECT_TRUE(file.Finish());
    EXPECT_EQ(io.syncs, (std::vector<std::string>{"aside " + path, "aside " + path, "aside " + path,
                                                  "waited " + path}));
    EXPECT_EQ(io.files[path], "xxx");
}

// A replay at twice the speed hands each chunk on when half its recorded
// pause has passed on the backend's monotonic clock (the scripted one
// moves only while the loop waits).
TEST(Loop, AReplayKeepsItsPaceOnTheMonotonicClock)
{
    const std::string dir = testing::TempDir() + "kqmon_pace_" + std::to_string(std::random_device{}());
    SessionHeader header;
    header.kqmonVersion = header.libraryVersion = "1.0.0";
    header.startUs = 1'772'442'000'000'000;
    header.boxes = {{0, "pipe"}};
    const std::vector<int64_t> recordedMs = {0, 1000, 3000, 3010, 7000};
    {
        const std::unique_ptr<platform::Backend> disk = platform::SystemBackend();
        Reporter reporter(*disk);
        Recording recording(*disk, reporter, dir, header, {}, false);
        recording.Commit();
        const unsigned char frame[] = {0xE8, 1, 0, 0, 0};
        for (int64_t ms : recordedMs)
            recording.Chunk(0, UtcMicros(std::chrono::microseconds(header.startUs + ms * 1000)), frame, 5);
        ASSERT_TRUE(recording.Finish());
    }
    struct Handed : ChunkObserver {
        ScriptedIo &io;
        std::vector<long> ms;
        explicit Handed(ScriptedIo &i) : io(i) {}
        void Chunk(unsigned, UtcMicros, const unsigned char *, size_t) override
        {
            ms.push_back(long(std::chrono::duration_cast<std::chrono::milliseconds>(io.elapsed.time_since_epoch())
                                  .count()));
        }
    };
    ScriptedIo io;
    Reporter reporter(io);
    OutputQueue out(1 << 20, reporter);
    Handed handed(io);
    {
        SessionReplay replay(dir);
        SessionFeed feed(io, replay, 2, std::nullopt);
        Monitor monitor(io, out);
        monitor.SetFeed(&feed);
        monitor.AddObserver(&handed);
        EXPECT_TRUE(monitor.Run());
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(handed.ms.size(), recordedMs.size());
    for (size_t i = 0; i < recordedMs.size(); ++i) {
        EXPECT_GE(handed.ms[i], recordedMs[i] / 2) << "chunk " << i << " early";
        EXPECT_LE(handed.ms[i], recordedMs[i] / 2 + 2) << "chunk " << i << " late";
    }
}

// The status line fits the terminal's width as it is now: a terminal made
// narrow during the run gets the short form from then on.
TEST(Loop, TheStatusLineFollowsTheTerminalsWidth)
{
    LoopRun r;
    r.io.columns = 200;
    r.io.opens["/dev/ttyUSB0"] = {{}};
    r.io.opens["pipe"] = {{}};
    r.io.stopAt = r.io.now + 6s;
    struct Resize : ChunkObserver {
        ScriptedIo &io;
        Clock::time_point at;
        std::string shownBefore;
        Resize(ScriptedIo &i) : io(i), at(i.now + 3s) {}
        void Chunk(unsigned, UtcMicros, const unsigned char *, size_t) override {}
        void Tick(Clock::time_point now) override
        {
            if (now >= at && io.columns == 200) {
                shownBefore = io.errors;
                io.columns = 30;
            }
        }
    } resize(r.io);
    Monitor monitor(r.io, r.out);
    std::vector<BoxIdentity> taken;
    for (const BoxSource &given : {BoxSource{0, "/dev/ttyUSB0"}, BoxSource{3, "pipe"}})
        monitor.AddSource(given, OpenBoxSource(r.io, given, 9600, taken));
    StatusLine status(monitor.Boxes().all, r.io, r.reporter);
    monitor.AddObserver(&resize);
    monitor.AddObserver(&status);
    monitor.Run();
    // The last status line written before the resize, and after it.
    const auto last = [](const std::string &written) {
        const size_t end = written.rfind("\033[K");
        const size_t start = written.rfind('\r', end);
        return end == std::string::npos || start == std::string::npos ? std::string()
                                                                       : written.substr(start + 1, end - start - 1);
    };
    const std::string wide = last(resize.shownBefore), narrow = last(r.io.errors);
    EXPECT_GE(wide.size(), 30u) << wide;
    EXPECT_GT(narrow.size(), 0u);
    EXPECT_LT(narrow.size(), 30u) << narrow;
}

} // namespace
