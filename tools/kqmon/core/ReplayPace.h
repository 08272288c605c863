#pragma once
// How far a paced replay has gone, in recorded time: the pauses between
// the records it hands on, each cut to --max-pause. The feed waits by it,
// the session's length for the status line is read by it, and the status
// line follows it, so that the time left is the time the replay will take.
#include <algorithm>
#include <cstdint>
#include <optional>

class ReplayPace {
public:
    explicit ReplayPace(std::optional<int64_t> maxPauseUs = std::nullopt) : maxPauseUs_(maxPauseUs) {}

    // The next record's recorded time; returns the pause before it, cut. A
    // clock set back during the session is no pause: the latest time
    // counts. Both are real times (the reader checks), so they subtract.
    int64_t Next(int64_t timeUs)
    {
        if (!started_) {
            started_ = true;
            latestUs_ = timeUs;
            return 0;
        }
        int64_t pauseUs = std::max<int64_t>(timeUs - latestUs_, 0);
        latestUs_ = std::max(latestUs_, timeUs);
        if (maxPauseUs_)
            pauseUs = std::min(pauseUs, *maxPauseUs_);
        elapsedUs_ += pauseUs;
        return pauseUs;
    }
    // A pause of `us` so far after the last record, cut as the next one's
    // will be.
    int64_t Cut(int64_t us) const { return maxPauseUs_ ? std::min(us, *maxPauseUs_) : us; }
    // The pauses so far, cut, summed: the recorded time gone through.
    int64_t Elapsed() const { return elapsedUs_; }
    bool Started() const { return started_; }

private:
    std::optional<int64_t> maxPauseUs_;
    bool started_ = false;
    int64_t latestUs_ = 0;
    int64_t elapsedUs_ = 0;
};
