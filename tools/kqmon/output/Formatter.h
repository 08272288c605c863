#pragma once
// One output format: how each kind of line kqmon prints looks in it. Each
// format is a file of its own in this folder that declares its entry
// (Formats.h: what it needs and offers); the list in Formats.cpp is the one
// place that names them all, and nothing else in kqmon knows the formats.
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "Observations.h"
#include "Labels.h"

class OutputQueue;
class Summary;

// An event the library handed out, taken apart.
struct EventLine {
    unsigned box, kind, line;
    uint32_t code, value;
    int64_t arrival; // when its bytes arrived, microseconds since 1970
    std::optional<uint32_t> boxStamp = std::nullopt; // the box's last time stamp before it, if one came
    EventKey key() const { return {box, kind, line}; }
};

// A marker an experiment sent (--markers), with each box's last time stamp
// before it, from which a format that shows box times works out each box's
// time at the marker (MarkerBoxTime).
struct MarkerLine {
    int64_t arrival; // microseconds since 1970, on the clock the boxes' bytes are stamped with
    std::optional<int64_t> sentUs;
    std::string_view label;
    std::string_view fields; // compact JSON object text, empty when none
    std::array<std::optional<uint32_t>, 5> stamps{};
};

// `box`'s time at the marker in microseconds of its clock, as an event's
// box time is: its last time stamp before the marker at `ticksPerSecond`
// (rounded as BoxTime rounds), which a cut or a window of the session gives
// alike; none before the box's first stamp or without its rate.
inline std::optional<int64_t> MarkerBoxTime(const MarkerLine &m, unsigned box,
                                            const std::optional<double> &ticksPerSecond)
{
    if (!m.stamps[box] || !ticksPerSecond)
        return std::nullopt;
    return std::llround(double(*m.stamps[box]) * 1e6 / *ticksPerSecond);
}

// The name of an event's kind in jsonl and csv ("start", "event2",
// "event3"), written as Text.h's helpers write.
inline char *EventName(char *p, unsigned kind)
{
    if (kind == 4) {
        std::memcpy(p, "start", 5);
        return p + 5;
    }
    std::memcpy(p, "event", 5);
    p[5] = char('0' + kind);
    return p + 6;
}

// What every format is told once, when it is made.
struct FormatSettings {
    bool showTime = true;  // lines carry the arrival time
    size_t timeWidth = 0;  // the widest arrival text, for aligned columns
    bool color = false;    // terminal colours (formats that declare them)
    std::array<std::optional<double>, 5> boxClocks; // --box-clock, ticks per second
    EventLabels labels;                             // --label: a name column when any is given
    BidsZero zero;                                  // --zero (bids only)
    bool markers = false; // the run takes markers (--markers, or a replay of a run that did)
};

// Which time-stamp line: a frame as it arrived (--show-stamps), or a box's
// last time stamp at the end (--stamps), which has no arrival.
enum class StampLine { Frame, Last };

// What the formats differ in: the lines each kind of thing read becomes.
// Each method writes whole lines into the queue. `time` is the arrival's
// text, the same for every line of one chunk; empty without times, and
// then "" rather than a null view where a format may copy it (memcpy of a
// null pointer is undefined even for no bytes).
class Formatter {
public:
    virtual ~Formatter() = default;
    // Before anything else: column names, where the format has them.
    virtual void Header(OutputQueue & /*out*/) {}
    virtual void Event(OutputQueue &out, std::string_view time, const EventLine &e) = 0;
    virtual void Stamp(OutputQueue &out, std::string_view time, unsigned box, uint32_t stamp, StampLine line) = 0;
    // A marker an experiment sent, as a row of its own among the events.
    // A format that has no place for one shows nothing.
    virtual void Marker(OutputQueue & /*out*/, std::string_view /*time*/, const MarkerLine & /*m*/) {}
    // Whether Chunk prints the bytes (and so is given their roles and slips).
    virtual bool ShowsBytes() const { return false; }
    // The raw bytes of a chunk as they arrived, each byte's role in the
    // framing and the slips the chunk shows; only formats that show bytes
    // rather than events print them.
    virtual void Chunk(OutputQueue & /*out*/, std::string_view /*time*/, unsigned /*box*/,
                       const unsigned char * /*bytes*/, const FrameTracker::Role * /*roles*/, size_t /*size*/,
                       const std::vector<Slip> & /*slips*/)
    {
    }
    // The summary of the run, at the end (--summary).
    virtual void Summary(OutputQueue &out, const ::Summary &summary) = 0;
    // After everything else. False when the format could not write every
    // event it was given (it said why).
    virtual bool Finish(OutputQueue & /*out*/) { return true; }
};
