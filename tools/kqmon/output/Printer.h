#pragma once
// Prints what the loop reads, as it reads it, in the chosen format: the
// events that pass --only, time-stamp frames with --show-stamps, and the raw
// chunks for formats that show bytes. The summary is another observer.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "EventFilter.h"
#include "Formatter.h"
#include "Observations.h"
#include "TimeText.h"

class OutputQueue;

class Printer : public ChunkObserver {
public:
    // Without `time` the lines carry no arrival time.
    Printer(OutputQueue &out, Formatter &format, TimeText *time, const EventFilter &only, bool showStamps)
        : out_(out), format_(format), time_(time), only_(only), showStamps_(showStamps), bytes_(format.ShowsBytes())
    {
    }

    unsigned takes() const override { return bytes_ ? kRoles | kSlips : 0; }
    void Slip(unsigned box, UtcMicros arrival, const ::Slip &slip) override;
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Roles(unsigned box, UtcMicros arrival, const unsigned char *bytes, const FrameTracker::Role *roles,
               size_t size) override;
    void Stamp(unsigned box, UtcMicros arrival, uint32_t stamp) override;
    void State(unsigned box, UtcMicros time, const BoxState &state) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void Marker(const MarkerSeen &marker) override;

private:
    std::string_view Time(UtcMicros arrival, unsigned box)
    {
        return time_ ? time_->Of(arrival, box) : std::string_view();
    }

    OutputQueue &out_;
    Formatter &format_;
    TimeText *time_;
    EventFilter only_;
    bool showStamps_;
    bool bytes_; // the format shows each chunk's bytes (and its slips)
    std::array<std::optional<uint32_t>, 5> stamps_; // each box's last time stamp, which its events carry
    std::vector<::Slip> slips_;                     // the chunk's, until its bytes are shown (one chunk's at most)
};
