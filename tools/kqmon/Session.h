#pragma once
// How the loop replays and sums up a session: the summary's counters and a
// feed that replays a recorded session (recording: Recording.h).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Monitor.h"
#include "SessionIndex.h"
#include "SessionReplay.h"
#include "Plot.h"
#include "Summary.h"
#include "platform/Platform.h"

// --summary: counts what the loop hands to the library and gets back. It
// also sees framing slips as they happen: on a live box (`warnBoxes`) the
// first of a minute is told on standard error.
class SummaryCounter : public ChunkObserver {
public:
    explicit SummaryCounter(Summary &summary, std::vector<unsigned> warnBoxes = {})
        : summary_(summary), warnBoxes_(std::move(warnBoxes))
    {
    }
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;
    // Closes the gaps still open when the run ended: at `end` (a live run's
    // end) or at the latest time seen, whichever is later.
    void EndGaps(std::optional<UtcMicros> end);

private:
    Summary &summary_;
    int64_t latestUs_ = 0; // the latest time seen, where open gaps end
    std::vector<unsigned> warnBoxes_;
    std::array<std::optional<int64_t>, 5> warnedUs_; // when a slip was last told
};

// --plot FILE: what the picture shows, gathered as the run goes; the
// slips and the clock fits come from the summary at the end.
class PlotRecorder : public ChunkObserver {
public:
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Stamp(unsigned box, UtcMicros arrival, uint32_t stamp) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;

    // The picture, with the summary's clock fits (FitClocks done) and slips.
    std::string Svg(const Summary &summary) const;

private:
    PlotData data_;
    std::array<std::optional<int64_t>, 5> goneUs_;
    int64_t lastUs_ = 0;
};

// --replay DIR: the recorded chunks in arrival order, with their recorded
// times; with a speed, each when its recorded pause (cut to `maxPause`,
// then divided by the speed) has passed.
class SessionFeed : public ChunkFeed {
public:
    SessionFeed(SessionReplay &replay, double speed, std::optional<std::chrono::microseconds> maxPause)
        : replay_(replay), speed_(speed), maxPause_(maxPause)
    {
    }
    std::vector<unsigned> Boxes() const override;
    std::chrono::milliseconds WaitBefore(platform::Clock::time_point now) override;
    bool Next(::Chunk &chunk) override;
    // Why the replay ended early (a malformed index), or empty.
    const std::string &error() const { return error_; }

private:
    // The longest wait between two chunks: a hundred years.
    static constexpr std::chrono::microseconds kLongestWait{100ll * 366 * 86'400'000'000};
    bool Peek();
    void Schedule(int64_t timeUs);

    SessionReplay &replay_;
    double speed_;
    std::optional<std::chrono::microseconds> maxPause_;
    ReplayChunk next_; // read ahead when hasNext_
    bool hasNext_ = false, ended_ = false;
    std::string error_;
    // The pace: when the next chunk is due, and the latest recorded time
    // handed on (a clock set back during the session is no reason to hurry).
    std::optional<std::chrono::steady_clock::time_point> due_;
    int64_t latestUs_ = 0;
};
