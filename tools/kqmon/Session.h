#pragma once
// How the loop replays and sums up a session: the summary's counters and a
// feed that replays a recorded session (recording: Recording.h).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Messages.h"
#include "Monitor.h"
#include "SessionIndex.h"
#include "Plot.h"
#include "SessionReplay.h"
#include "Summary.h"
#include "platform/Backend.h"

// --summary: counts what the loop hands to the library and gets back. It
// also sees framing slips as they happen: on a live box (`warnBoxes`) the
// first of a minute is told on standard error.
class SummaryCounter : public ChunkObserver {
public:
    // A slip or a wrong rate on one of `warnBoxes` is said to `reporter`.
    SummaryCounter(Summary &summary, Reporter &reporter, std::vector<unsigned> warnBoxes = {})
        : summary_(summary), reporter_(reporter), warnBoxes_(std::move(warnBoxes))
    {
    }
    unsigned takes() const override { return kNoise | kSlips | kFrames; }
    void Noise(const NoiseRun &run) override { summary_.Noise(run); }
    void Slip(unsigned box, UtcMicros arrival, const ::Slip &slip) override;
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Frame(const FrameSeen &frame) override { summary_.Frame(frame); }
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;
    // Closes the gaps still open when the run ended: at `end` (a live run's
    // end) or at the latest time seen, whichever is later.
    void EndGaps(std::optional<UtcMicros> end);
    // What the rate hint of a live box says of its rate: "--baud (the line
    // is at 9600 baud)" where kqmon sets it.
    void SetRateAdvice(unsigned box, std::string advice) { rateAdvice_[box] = std::move(advice); }

private:
    // A live box's bytes are judged in windows of a few seconds (at least
    // enough bytes to tell): mostly noise, or slip after slip, is what a box
    // read at another rate than its own gives. Said once a box.
    struct RateWindow {
        std::optional<int64_t> startUs;
        uint64_t bytes = 0, noise = 0, slips = 0; // the box's counts when the window began
        bool told = false;
    };
    static constexpr uint64_t kWindowBytes = 256, kFewestBytes = 40, kSlipsTold = 8;
    static constexpr int64_t kWindowUs = 5'000'000;
    void WatchRate(unsigned box, int64_t us);

    Summary &summary_;
    Reporter &reporter_;
    int64_t latestUs_ = 0; // the latest time seen, where open gaps end
    std::vector<unsigned> warnBoxes_;
    std::array<std::optional<int64_t>, 5> warnedUs_; // when a slip was last told
    std::array<std::optional<::Slip>, 5> chunkSlip_;  // the first new slip of the chunk coming
    std::array<RateWindow, 5> rateWindows_;
    std::array<std::string, 5> rateAdvice_;
};

// --plot FILE: what the picture shows, counted per pixel column as the run
// goes; the slips and the clock fits come from the summary at the end. The
// columns start a millisecond wide and double (pairs merged) whenever the
// run outgrows them, so whatever its length the run fills between half and
// all of them and what is kept stays the same size.
class PlotRecorder : public ChunkObserver {
public:
    // Corners kept of a column's envelope of a box's time stamps.
    static constexpr size_t kEnvelopeCorners = 16;
    // Gaps kept per box; beyond this the two closest are merged into one.
    static constexpr size_t kGapsPerBox = 100;
    static constexpr int64_t kFirstColumnUs = 1024;

    unsigned takes() const override { return kSlips | kFrames; }
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Frame(const FrameSeen &frame) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;

    // What the picture shows, with the summary's clock fits (FitClocks
    // done) and slips.
    PlotData Data(const Summary &summary) const;
    std::string Svg(const Summary &summary) const { return PlotSvg(Data(summary)); }

private:
    struct Point {
        int64_t ticks; // unwrapped box ticks
        int64_t y;     // arrival, µs since 1970, or its negative
    };
    // The upper convex hull of a column's points: for any line of any slope,
    // the point highest above it is one of these corners. Of (ticks,
    // arrival) it holds the latest stamp against whatever clock fit the end
    // brings, of (ticks, -arrival) the earliest. Past kEnvelopeCorners the
    // corner standing least above its neighbours' chord goes, which can make
    // a column read late by at most that little.
    struct Envelope {
        std::vector<Point> corners; // by ticks
        void Add(Point p);
        void Merge(const Envelope &other);

    private:
        void Rebuild(std::vector<Point> points);
        void Cap();
    };
    struct Column {
        PlotData::Column counts;
        Envelope late, early;
    };
    struct Box {
        bool seen = false;
        std::optional<int64_t> lastTicks;
        std::vector<Column> columns; // kColumns once seen
        std::optional<int64_t> goneUs;
        std::vector<PlotData::Gap> gaps;
    };

    // The column of `us`, widening the columns first when it lies past the
    // last; a time before the first (a clock set back) is in the first.
    Column &At(unsigned box, int64_t us);
    void See(unsigned box);
    void AddGap(Box &b, int64_t fromUs, int64_t toUs);

    std::array<Box, 5> boxes_;
    std::optional<int64_t> startUs_;
    int64_t columnUs_ = kFirstColumnUs;
    size_t used_ = 0;
    int64_t latestUs_ = 0;
};

// --replay DIR: the recorded chunks in arrival order, with their recorded
// times; with a speed, each when its recorded pause (cut to `maxPause`,
// then divided by the speed) has passed.
class SessionFeed : public ChunkFeed {
public:
    // The pace is kept on `backend`'s monotonic clock.
    SessionFeed(platform::Backend &backend, SessionReplay &replay, double speed,
                std::optional<std::chrono::microseconds> maxPause)
        : backend_(backend), replay_(replay), speed_(speed), maxPause_(maxPause)
    {
    }
    std::vector<unsigned> Boxes() const override;
    std::chrono::milliseconds WaitBefore(platform::Clock::time_point now) override;
    bool Next(::Chunk &chunk) override;
    // Why the replay ended early (a malformed index: a session Error).
    const std::optional<Error> &error() const { return error_; }

private:
    // The longest wait between two chunks: a hundred years.
    static constexpr std::chrono::microseconds kLongestWait{100ll * 366 * 86'400'000'000};
    bool Peek();
    void Schedule(int64_t timeUs);

    platform::Backend &backend_;
    SessionReplay &replay_;
    double speed_;
    std::optional<std::chrono::microseconds> maxPause_;
    ReplayChunk next_; // read ahead when hasNext_
    bool hasNext_ = false, ended_ = false;
    std::optional<Error> error_;
    // The pace: when the next chunk is due, and the latest recorded time
    // handed on (a clock set back during the session is no reason to hurry).
    std::optional<platform::Monotonic::time_point> due_;
    int64_t latestUs_ = 0;
};
