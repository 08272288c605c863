#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Backend.h"
#include "ChunkFeed.h"
#include "SessionReplay.h"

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
    // --follow: at the end of what a recording still going holds, looks
    // again every kFollowEvery for what it adds, as tail -f does, until
    // its recorder lets go of the index's lock (the recording ended, or its
    // recorder died); then hands on the rest and ends. Reads only: the
    // recorder is never held up.
    void Follow() { follow_ = true; }
    static constexpr std::chrono::milliseconds kFollowEvery{100};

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
    bool hasNext_ = false, ended_ = false, follow_ = false;
    // Following, at the recording's end for now: when to look again.
    std::optional<platform::Monotonic::time_point> lookAgain_;
    std::optional<Error> error_;
    // The pace: when the next chunk is due, and the latest recorded time
    // handed on (a clock set back during the session is no reason to hurry).
    std::optional<platform::Monotonic::time_point> due_;
    int64_t latestUs_ = 0;
};
