#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Backend.h"
#include "ChunkFeed.h"
#include "ReplayPace.h"
#include "SessionReplay.h"

// --from and --to of a replay, as given: a UTC time, an offset from the
// session's start, or the nth event of a box's kind and line.
struct ReplayBound {
    enum Kind { Time, Offset, Trigger } kind = Time;
    int64_t us = 0; // Time: microseconds since 1970; Offset: after the session's start
    unsigned box = 0, eventKind = 0, line = 0;
    uint64_t nth = 1; // Trigger: counted from the session's start, from 1
    std::string text; // as given
};

// The UTC time `bound` stands for in the session `replay` reads (which it
// reads through for a trigger, without the library: the arrival of the
// chunk that completes the event). Throws a session Error for a trigger
// that never comes.
int64_t ResolveBound(const std::string &dir, const SessionHeader &header, const ReplayBound &bound);

// A replay's window: the records from the first at or after `fromUs` up to
// the first after that at or after `toUs`.
struct ReplayWindow {
    std::optional<int64_t> fromUs, toUs;
};

// --replay DIR: the recorded chunks in arrival order, with their recorded
// times; with a speed, each when its recorded pause (cut to `maxPause`,
// then divided by the speed) has passed. With a window, what comes before
// it is followed without being handed on, and the window begins with each
// box's state there (a source away, then its BoxState) so that the library
// hands out what it would in the whole replay.
class SessionFeed : public ChunkFeed {
public:
    // The pace is kept on `backend`'s monotonic clock.
    SessionFeed(platform::Backend &backend, SessionReplay &replay, double speed,
                std::optional<std::chrono::microseconds> maxPause, ReplayWindow window = {})
        : backend_(backend), replay_(replay), speed_(speed), window_(window),
          pace_(maxPause ? std::optional<int64_t>(maxPause->count()) : std::nullopt)
    {
    }
    // When what was handed on ends: the window's end once reached, else when
    // the recording ended, else its last record.
    int64_t EndUs() const;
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
    bool ReadNext();
    void EnterWindow(int64_t fromUs);
    void Schedule(int64_t timeUs);

    platform::Backend &backend_;
    SessionReplay &replay_;
    double speed_;
    ReplayWindow window_;
    bool inWindow_ = false, reachedTo_ = false;
    BoxStateTracker before_;            // what came before the window
    std::vector<ReplayChunk> entering_; // what the window begins with, last first
    int64_t lastUs_ = 0;
    ReplayChunk next_; // read ahead when hasNext_
    bool hasNext_ = false, ended_ = false, follow_ = false;
    // Following, at the recording's end for now: when to look again.
    std::optional<platform::Monotonic::time_point> lookAgain_;
    std::optional<Error> error_;
    // The pace: when the next chunk is due, after the recorded pause
    // before it (a clock set back during the session is no reason to hurry).
    std::optional<platform::Monotonic::time_point> due_;
    ReplayPace pace_;
};
