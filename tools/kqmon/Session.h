#pragma once
// How the loop replays and sums up a session: the summary's counters and a
// feed that replays a recorded session (recording: Recording.h).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Monitor.h"
#include "SessionIndex.h"
#include "SessionReplay.h"
#include "Summary.h"
#include "platform/Platform.h"

// --summary: counts what the loop hands to the library and gets back.
class SummaryCounter : public ChunkObserver {
public:
    explicit SummaryCounter(Summary &summary) : summary_(summary) {}
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;

private:
    Summary &summary_;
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
    std::optional<ReplayChunk> next_;
    bool ended_ = false;
    std::string error_;
    // The pace: when the next chunk is due, and the latest recorded time
    // handed on (a clock set back during the session is no reason to hurry).
    std::optional<std::chrono::steady_clock::time_point> due_;
    int64_t latestUs_ = 0;
};
