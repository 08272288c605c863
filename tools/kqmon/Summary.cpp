/*
 * Builds a per-box summary table. Bytes counts each box's bytes, its arrival times and the
 * time-stamp frames found by its FrameTracker. Event counts start notices and kind 2 and 3 events
 * under the box encoded in the code. Fields gives the table's columns: each has a name, a label
 * and a function that reads one BoxTally, returning nullopt when there is nothing to show. Boxes
 * lists the boxes that ever delivered a chunk.
 */
#include "Summary.h"

#include <algorithm>
#include <utility>

#include "UtcTime.h"
#include "kqlib.h"

namespace {

std::optional<std::string> Number(uint64_t n) { return std::to_string(n); }
std::optional<std::string> Stamp(const std::optional<uint32_t> &v)
{
    return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}
std::optional<std::string> Time(const std::optional<int64_t> &us)
{
    return us ? std::optional<std::string>(FormatUtc(*us, 3)) : std::nullopt;
}

// From the earliest arrival to the latest, in whole milliseconds. Unsigned:
// the difference of any two times fits, however far apart.
std::optional<std::string> SpanMs(const BoxTally &t)
{
    if (!t.firstArrivalUs)
        return std::nullopt;
    // The subtraction is done unsigned, so a span across 1970 still comes out right: earliest
    // -5000 us and latest 3000 us give 8 ms.
    return Number((uint64_t(t.latestArrivalUs) - uint64_t(t.earliestArrivalUs)) / 1000);
}

} // namespace

std::vector<SummaryField> Summary::Fields(bool showTime)
{
    std::vector<SummaryField> f = {
        {"bytes", "bytes received", [](const BoxTally &t) { return Number(t.bytes); }},
        {"noise", "noise bytes", [](const BoxTally &t) { return Number(t.noise); }},
        {"stamp_frames", "time-stamp frames", [](const BoxTally &t) { return Number(t.stampFrames); }},
        {"start_notices", "start notices", [](const BoxTally &t) { return Number(t.startNotices); }},
    };
    for (unsigned kind = 2; kind <= 3; ++kind)
        for (unsigned line = 0; line < 4; ++line)
            f.push_back({"kind" + std::to_string(kind) + "_line" + std::to_string(line),
                         "kind " + std::to_string(kind) + " line " + std::to_string(line),
                         [kind, line](const BoxTally &t) { return Number(t.events[kind - 2][line]); }});
    f.push_back({"first_stamp", "first time stamp", [](const BoxTally &t) { return Stamp(t.firstStamp); }});
    f.push_back({"last_stamp", "last time stamp", [](const BoxTally &t) { return Stamp(t.lastStamp); }});
    if (showTime) {
        f.push_back({"first_arrival", "first arrival", [](const BoxTally &t) { return Time(t.firstArrivalUs); },
                     true});
        f.push_back({"last_arrival", "last arrival", [](const BoxTally &t) { return Time(t.lastArrivalUs); },
                     true});
        f.push_back({"arrival_span_ms", "arrival span (ms)", SpanMs});
    }
    return f;
}

void Summary::Bytes(unsigned box, int64_t timeUs, const unsigned char *bytes, size_t size)
{
    BoxTally &t = boxes_[box];
    // A box is marked seen even for an empty chunk, so it is listed by Boxes with zero counts.
    t.seen = true;
    if (size == 0)
        return;
    t.bytes += size;
    // The first chunk starts all three times. After that, the last arrival is the latest call's,
    // while the earliest and latest are kept apart because times need not rise.
    if (!t.firstArrivalUs) {
        t.firstArrivalUs = timeUs;
        t.earliestArrivalUs = t.latestArrivalUs = timeUs;
    }
    t.lastArrivalUs = timeUs;
    t.earliestArrivalUs = std::min(t.earliestArrivalUs, timeUs);
    t.latestArrivalUs = std::max(t.latestArrivalUs, timeUs);
    // Every byte steps the frame tracker. Noise is counted, a complete stamp frame sets the first
    // and last stamp values, and every other result is ignored.
    for (size_t i = 0; i < size; ++i)
        switch (t.frames.Step(bytes[i])) {
        case FrameTracker::Noise:
            ++t.noise;
            break;
        case FrameTracker::Complete:
            if (t.frames.IsStamp()) {
                ++t.stampFrames;
                if (!t.firstStamp)
                    t.firstStamp = t.frames.value();
                t.lastStamp = t.frames.value();
            }
            break;
        default:
            break;
        }
}

void Summary::Event(uint32_t code)
{
    // The box is taken from the code itself, not from a caller.
    BoxTally &t = boxes_[kq_event_box(code)];
    const unsigned kind = kq_event_kind(code);
    // Kinds other than the start notice and the two event kinds are not counted.
    if (kind == KQ_KIND_START)
        ++t.startNotices;
    else if (kind == KQ_KIND_EVENT2 || kind == KQ_KIND_EVENT3)
        ++t.events[kind - KQ_KIND_EVENT2][kq_event_line(code)];
}

// Returns box numbers in ascending order.
std::vector<unsigned> Summary::Boxes() const
{
    std::vector<unsigned> shown;
    for (unsigned b = 0; b < boxes_.size(); ++b)
        if (boxes_[b].seen)
            shown.push_back(b);
    return shown;
}
