#pragma once
// For someone watching a terminal: a short banner at the start (by the run)
// and one line at the bottom of standard error, refreshed about once a
// second, of how each box is doing. Written through the run's reporter, so a
// paused terminal holds nothing up; never on standard output.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Backend.h"
#include "Messages.h"
#include "Observations.h"
#include "ReplayPace.h"

class StatusLine : public ChunkObserver {
public:
    // `backend` tells the terminal's width now (0: not known), so that
    // several boxes are told in a form that fits, and this host's clock.
    StatusLine(std::vector<unsigned> boxes, platform::Backend &backend, Reporter &reporter)
        : boxes_(std::move(boxes)), backend_(backend), reporter_(reporter)
    {
    }
    // A replay of a session that goes through `lengthUs` of recorded time
    // (SessionReplay::Length, with the same `maxPauseUs`): how far through it
    // is, and the time left at `speed` (0: as fast as it can, no estimate),
    // each pause cut to `maxPauseUs` as the replay cuts it.
    void SetReplay(std::optional<int64_t> lengthUs, double speed, std::optional<int64_t> maxPauseUs = std::nullopt)
    {
        lengthUs_ = lengthUs;
        speed_ = speed;
        pace_ = ReplayPace(maxPauseUs);
        replaying_ = true;
    }

    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void Stamp(unsigned box, UtcMicros arrival, uint32_t stamp) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;
    void Tick(platform::Clock::time_point now) override;
    bool Finish() override;

    // The line for `now`, as it would be shown on a terminal `columns` wide
    // (0: any width).
    std::string Text(platform::Clock::time_point now, unsigned columns = 0);

private:
    struct Box {
        uint64_t bytes = 0, events = 0, gaps = 0;
        std::optional<uint32_t> lastEvent; // its code
        std::optional<uint32_t> stamp;
        std::optional<platform::Clock::time_point> lastByte; // when it was read, on this host's clock
        bool gone = false;
    };
    enum Form { kFull, kBrief, kTiny };
    std::string BoxText(unsigned box, platform::Clock::time_point now, int form) const;

    std::vector<unsigned> boxes_;
    platform::Backend &backend_;
    Reporter &reporter_; // keeps the line below the messages
    std::array<Box, 5> state_;
    std::optional<platform::Clock::time_point> shown_;
    // A record of the replay at recorded time `time`.
    void Replayed(UtcMicros time);

    bool replaying_ = false;
    std::optional<int64_t> lengthUs_; // the recorded time the replay goes through
    double speed_ = 0;
    ReplayPace pace_; // the recorded time gone through
    platform::Clock::time_point lastRecordRead_; // when the last record came
};
