// The loop on its own: a scripted LoopIo stands in for the operating system,
// with a clock that moves only when the loop waits, so lines that go and
// come back, output that fails or goes away, a standard error that takes
// nothing and stop requests are tried without processes or sleeps.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopIo.h"
#include "Messages.h"
#include "Monitor.h"
#include "OutputQueue.h"

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::ReadResult;

ReadResult Bytes(std::vector<unsigned char> bytes)
{
    ReadResult r;
    r.kind = ReadResult::Bytes;
    r.size = bytes.size();
    r.error.assign(bytes.begin(), bytes.end()); // carried here, copied out by Read
    return r;
}
ReadResult Gone()
{
    ReadResult r;
    r.kind = ReadResult::Gone;
    r.error = "device hung up";
    return r;
}
ReadResult Ended()
{
    ReadResult r;
    r.kind = ReadResult::Ended;
    return r;
}

class ScriptedIo : public LoopIo {
public:
    // What each opening of a path reads, in turn; a path with no opening
    // left is not there.
    std::map<std::string, std::deque<std::deque<ReadResult>>> opens;
    Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 365 * 56));
    std::optional<Clock::time_point> stopAt;
    std::optional<unsigned> stopAtWait; // a stop asked for in this wait
    enum { Takes, Closed, Fails } output = Takes;
    size_t outputTakes = SIZE_MAX; // bytes standard output takes a write
    bool errorsPaused = false;
    std::string out, errors;
    std::vector<std::string> opened; // the path of each source number
    unsigned waits = 0;

    Clock::time_point Now() override { return now; }
    std::optional<platform::FileIdentity> Identify(const std::string &path) override
    {
        return platform::FileIdentity{1, std::hash<std::string>()(path)};
    }
    platform::Opened OpenStandardInput() override { throw platform::StartError{"no standard input here"}; }
    platform::Opened Open(const std::string &path) override
    {
        auto &left = opens[path];
        if (left.empty())
            throw platform::StartError{"cannot open " + path + ": No such file or directory"};
        scripts_.push_back(std::move(left.front()));
        left.pop_front();
        opened.push_back(path);
        const bool line = path.rfind("/dev/", 0) == 0;
        return {scripts_.size() - 1, line ? platform::NodeType::SerialDevice : platform::NodeType::Pipe,
                *Identify(path)};
    }
    platform::LineSettings ClaimLine(size_t, unsigned baud) override
    {
        platform::LineSettings s;
        s.baud = baud;
        return s;
    }
    platform::Wake Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
                        std::chrono::milliseconds timeout) override
    {
        platform::Wake wake;
        if (++waits > 100000 || (stopAt && now >= *stopAt) || (stopAtWait && waits >= *stopAtWait)) {
            stopAt.reset();
            wake.stop = true;
            return wake;
        }
        for (size_t i : sources)
            if (!scripts_[i].empty())
                wake.readable.push_back(i);
        wake.outputReady = wantOutput;
        wake.errorsReady = wantErrors && !errorsPaused;
        if (wake.readable.empty() && !wake.outputReady && !wake.errorsReady)
            now += timeout; // nothing happens until the timeout
        if (stopAt && now >= *stopAt) {
            stopAt.reset();
            wake.stop = true;
        }
        return wake;
    }
    ReadResult Read(size_t source, unsigned char *buffer, size_t) override
    {
        if (scripts_[source].empty())
            return {};
        ReadResult r = scripts_[source].front();
        scripts_[source].pop_front();
        if (r.kind == ReadResult::Bytes) {
            std::copy(r.error.begin(), r.error.end(), buffer);
            r.error.clear();
        }
        now += 1ms;
        return r;
    }
    void Close(size_t source) override { scripts_[source].clear(); }
    platform::Written WriteOutput(const char *bytes, size_t size) override
    {
        platform::Written w;
        if (output == Closed)
            w.closed = true;
        else if (output == Fails)
            w.error = "No space left on device";
        else
            out.append(bytes, w.size = std::min(size, outputTakes));
        return w;
    }
    platform::Written WriteErrors(const char *bytes, size_t size) override
    {
        platform::Written w;
        if (!errorsPaused)
            errors.append(bytes, w.size = size);
        return w;
    }
    bool ErrorsToTerminal() override { return false; }
    platform::Opened Connect(const std::string &, const std::string &, const std::string &name) override
    {
        throw platform::StartError{"cannot connect to " + name};
    }
    bool Connected(size_t) override { return false; }
    std::string Send(size_t, const unsigned char *, size_t) override { return "not connected"; }

private:
    std::vector<std::deque<ReadResult>> scripts_;
};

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
    OutputQueue out{1 << 20};
    Log log;
    bool reconnect = true, recording = false;
    bool ran = false, finished = false;

    void Go(const std::vector<BoxSource> &sources)
    {
        log.start = io.now;
        Monitor monitor(io, out);
        monitor.AddObserver(&log);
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
        messages::Flush(io, monitor.Stopped());
    }
};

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
    messages::Flush(r.io, true);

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
    OutputQueue out(1 << 20);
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
    OutputQueue out(100);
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
    messages::Flush(io, monitor.Stopped());
    EXPECT_EQ(feed.handed, 10u);
    EXPECT_EQ(std::count(io.out.begin(), io.out.end(), '\n'), 8001) << "8000 events and the box's start notice";
    EXPECT_LT(lines.mostQueuedBefore, 50u);
    EXPECT_EQ(io.errors, "");
}

} // namespace
