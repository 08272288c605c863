/*
 * Tallies each box over a run as observers call in, and turns a tally into named fields for the
 * table, JSON and CSV. The tally covers bytes, frames, events, slips, gaps and markers. SetBoxes
 * marks the run's boxes and the ones read from a capture file, and the per-call methods then fill
 * each BoxTally. EndGaps closes gaps still open. FitClocks, after the last frames, fits each timed
 * box's clock from its stamp samples. Fields lists the fields in output order, each with a key, a
 * label and a function giving text, or nothing when there is no value. Clock samples, kept slips
 * and kept markers are gathered only when analysing.
 */
#include "Summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "UtcTime.h"
#include "kqlib.h"

namespace {

// These turn a value into field text, or nullopt when there is none, such as a stamp or time not
// yet seen.
std::optional<std::string> Number(uint64_t n) { return std::to_string(n); }
std::optional<std::string> Stamp(const std::optional<uint32_t> &v)
{
    return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}
std::optional<std::string> Time(const std::optional<int64_t> &us)
{
    return us ? std::optional<std::string>(FormatUtc(*us, 6)) : std::nullopt;
}

// From the earliest arrival to the latest, in milliseconds to the
// microsecond ("2626.042"). Unsigned: the difference of any two times fits,
// however far apart.
std::optional<std::string> SpanMs(const BoxTally &t)
{
    if (!t.firstArrivalUs)
        return std::nullopt;
    // The unsigned difference wraps modulo 2^64, so it comes out right whenever latest is not
    // before earliest, which Bytes keeps.
    const uint64_t us = uint64_t(t.latestArrivalUs) - uint64_t(t.earliestArrivalUs);
    // Adding 1000 and dropping the leading 1 pads to three digits: 2626042 µs gives 1042, then
    // "042", so "2626.042".
    const std::string fraction = std::to_string(1000 + us % 1000).substr(1);
    return std::to_string(us / 1000) + "." + fraction;
}

// A figure of the clock fit, with `decimals` digits after the point.
std::optional<std::string> Fixed(bool present, double value, int decimals)
{
    // Infinite or NaN figures give no text, as absent ones do.
    if (!present || !std::isfinite(value))
        return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return std::string(text);
}

// The drift's uncertainty to two decimals; one too small for them is no
// certainty, so it is never 0.00: in numbers (JSON, CSV) it has two
// significant digits, in words (the table) it is "< 0.01".
std::optional<std::string> Uncertainty(const BoxTally &t, bool words)
{
    const std::optional<std::string> fixed = Fixed(t.fit.fitted, t.fit.uncertaintyPpm, 2);
    // An absent fit gives nullopt, which is unequal to "0.00" and passes through. Example: 0.0034
    // ppm prints "0.00", so numbers give "0.0034" and the table gives "< 0.01".
    if (fixed != "0.00")
        return fixed;
    if (words)
        return std::string("< 0.01");
    char text[64];
    std::snprintf(text, sizeof text, "%.2g", t.fit.uncertaintyPpm);
    return std::string(text);
}

std::vector<SummaryField> ClockFields()
{
    return {
        {"clock_fit", "clock fit",
         [](const BoxTally &t) -> std::optional<std::string> {
             // Capture files come first, since they are never fitted; an unfitted box with no
             // reason has no text.
             if (t.untimed)
                 return "none for a capture file";
             if (t.fit.fitted)
                 return "fitted";
             return t.fit.why.empty() ? std::nullopt : std::optional<std::string>(t.fit.why);
         },
         true},
        {"stamps_per_s", "time stamps per s",
         [](const BoxTally &t) { return Fixed(t.fit.fitted, t.fit.stampsPerS, 3); }},
        {"box_clock_hz", "box clock (Hz)",
         [](const BoxTally &t) { return Fixed(t.fit.fitted && t.fit.nominal > 0, t.fit.nominal, 0); }},
        {"box_clock_given", "box clock given",
         [](const BoxTally &t) -> std::optional<std::string> {
             // Whether the clock rate was given is shown only for a fitted box.
             if (!t.fit.fitted)
                 return std::nullopt;
             return t.fit.nominalGiven ? "true" : "false";
         }},
        {"rate_hz", "measured rate (Hz)", [](const BoxTally &t) { return Fixed(t.fit.fitted, t.fit.rate, 4); }},
        {"drift_ppm", "drift (ppm)",
         [](const BoxTally &t) { return Fixed(t.fit.driftPpm.has_value(), t.fit.driftPpm.value_or(0), 2); }},
        {"drift_uncertainty_ppm", "drift uncertainty (ppm)", [](const BoxTally &t) { return Uncertainty(t, false); },
         false, [](const BoxTally &t) { return Uncertainty(t, true); }},
        {"clock_zero", "box clock read 0 at",
         [](const BoxTally &t) {
             // The zero time shows only when fitted and when IsRealTime accepts it.
             return t.fit.fitted && IsRealTime(t.fit.zeroUs) ? Time(t.fit.zeroUs) : std::nullopt;
         },
         true},
        {"jitter_median_ms", "jitter median (ms)",
         [](const BoxTally &t) { return Fixed(t.fit.fitted, t.fit.medianMs, 3); }},
        {"jitter_p99_ms", "jitter 99th pct (ms)", [](const BoxTally &t) { return Fixed(t.fit.fitted, t.fit.p99Ms, 3); }},
        {"jitter_max_ms", "largest delay (ms)", [](const BoxTally &t) { return Fixed(t.fit.fitted, t.fit.maxMs, 3); }},
        {"largest_delay_at", "largest delay at",
         [](const BoxTally &t) { return t.fit.fitted ? Time(t.fit.maxAtUs) : std::nullopt; }, true},
    };
}

} // namespace

// boxClocks gives, per box, a clock rate to hand to the fit, or none. analyse turns on clock
// samples and the kept slips and markers.
Summary::Summary(const std::array<std::optional<double>, 5> &boxClocks, bool analyse)
    : boxClocks_(boxClocks), analyse_(analyse)
{
}

void Summary::SetBoxes(const RunBoxes &boxes)
{
    // Boxes of the run count as seen before any bytes come, so Boxes lists them with zero counts.
    for (unsigned box : boxes.all)
        boxes_[box].seen = true;
    for (unsigned box : boxes.capture)
        boxes_[box].untimed = true;
}

void Summary::FitClocks()
{
    // Boxes that are unseen or untimed, or all boxes when not analysing, keep the fit they had.
    // Call this after the last Frames, since the fit uses the samples gathered there.
    for (unsigned b = 0; b < boxes_.size(); ++b)
        if (analyse_ && boxes_[b].seen && !boxes_[b].untimed)
            boxes_[b].fit = boxes_[b].clock.Fit(boxClocks_[b]);
}

std::vector<SummaryField> Summary::Fields(bool showTime)
{
    // The fields come out in the order they are added here.
    std::vector<SummaryField> f = {
        {"bytes", "bytes received", [](const BoxTally &t) { return Number(t.bytes); }},
        {"missing_bytes", "bytes missing", [](const BoxTally &t) { return Number(t.missingBytes); }},
        {"noise", "noise bytes", [](const BoxTally &t) { return Number(t.noise); }},
        {"stamp_frames", "time-stamp frames", [](const BoxTally &t) { return Number(t.stampFrames); }},
        // The library hands out no events of box 4: its frames show here.
        {"event_frames", "event frames", [](const BoxTally &t) { return Number(t.eventFrames); }},
        {"event_frames_handed_out", "event frames handed out",
         [](const BoxTally &t) { return Number(t.handedOut); }},
        {"start_notices", "start notices", [](const BoxTally &t) { return Number(t.startNotices); }},
    };
    for (unsigned kind = 2; kind <= 3; ++kind)
        for (unsigned line = 0; line < 4; ++line)
            f.push_back({"kind" + std::to_string(kind) + "_line" + std::to_string(line),
                         "kind " + std::to_string(kind) + " line " + std::to_string(line),
                         [kind, line](const BoxTally &t) { return Number(t.events[kind - 2][line]); }});
    f.push_back({"first_stamp", "first time stamp", [](const BoxTally &t) { return Stamp(t.firstStamp); }});
    f.push_back({"last_stamp", "last time stamp", [](const BoxTally &t) { return Stamp(t.lastStamp); }});
    // Arrival times, gap time and the clock fit are added only with showTime.
    if (showTime) {
        f.push_back({"first_arrival", "first arrival", [](const BoxTally &t) { return Time(t.firstArrivalUs); },
                     true});
        f.push_back({"last_arrival", "last arrival", [](const BoxTally &t) { return Time(t.lastArrivalUs); },
                     true});
        f.push_back({"arrival_span_ms", "arrival span (ms)", SpanMs});
    }
    f.push_back({"slips", "framing slips", [](const BoxTally &t) { return Number(t.slips); }});
    f.push_back({"gaps", "source gaps", [](const BoxTally &t) { return Number(t.gaps); }});
    if (showTime)
        f.push_back({"gap_ms", "time in gaps (ms)", [](const BoxTally &t) {
                         // Same three-digit padding as SpanMs, so 1500 µs gives "1.500";
                         // SourceBack adds only positive lengths, so gapUs never goes below zero.
                         return std::to_string(t.gapUs / 1000) + "." + std::to_string(1000 + t.gapUs % 1000).substr(1);
                     }});
    // The clock's figures come from the arrival times.
    if (showTime)
        for (SummaryField &field : ClockFields())
            f.push_back(std::move(field));
    return f;
}

void Summary::SourceGone(unsigned box, int64_t timeUs)
{
    BoxTally &t = boxes_[box];
    // A second SourceGone while gone is ignored, so one outage counts as one gap from its first
    // report.
    if (t.goneSinceUs)
        return;
    ++t.gaps;
    t.goneSinceUs = timeUs;
}

void Summary::SourceBack(unsigned box, int64_t timeUs)
{
    BoxTally &t = boxes_[box];
    // Back without gone does nothing, which lets EndGaps call this for every box.
    if (!t.goneSinceUs)
        return;
    // A clock set back during the gap counts it as none; a damaged index
    // cannot overflow the sum.
    int64_t length = 0, total = 0;
    if (timeUs > *t.goneSinceUs && AddChecked(timeUs, -*t.goneSinceUs, length) && AddChecked(t.gapUs, length, total))
        t.gapUs = total;
    // Cleared even when the length was refused, so the gap ends either way.
    t.goneSinceUs.reset();
}

void Summary::EndGaps(int64_t timeUs)
{
    for (unsigned box = 0; box < boxes_.size(); ++box)
        SourceBack(box, timeUs);
}

void Summary::Bytes(unsigned box, int64_t timeUs, size_t size)
{
    BoxTally &t = boxes_[box];
    // A zero-size read still marks the box seen but moves no times.
    t.seen = true;
    if (size == 0)
        return;
    t.bytes += size;
    if (!t.firstArrivalUs) {
        t.firstArrivalUs = timeUs;
        t.earliestArrivalUs = t.latestArrivalUs = timeUs;
    }
    // first and last follow the order of calls, while earliest and latest follow the values; they
    // differ when the host clock is set back. Arrivals 10 then 5 give first 10, last 5, earliest 5
    // and latest 10.
    t.lastArrivalUs = timeUs;
    t.earliestArrivalUs = std::min(t.earliestArrivalUs, timeUs);
    t.latestArrivalUs = std::max(t.latestArrivalUs, timeUs);
}

void Summary::Slip(unsigned box, int64_t timeUs, const ::Slip &slip)
{
    BoxTally &t = boxes_[box];
    // slips counts only those not sameAsLast, while slipsSeen keeps every one, up to kSlipsKept,
    // and the plot filters them.
    if (!slip.sameAsLast)
        ++t.slips;
    if (analyse_ && t.slipsSeen.size() < BoxTally::kSlipsKept)
        t.slipsSeen.push_back({timeUs, slip});
    else if (analyse_)
        ++t.slipsNotKept;
}

void Summary::Frames(const FrameSeen *frames, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const FrameSeen &frame = frames[i];
        BoxTally &t = boxes_[frame.box];
        // Any frame that is not a stamp counts as an event frame.
        if (!frame.IsStamp()) {
            ++t.eventFrames;
            continue;
        }
        ++t.stampFrames;
        if (!t.firstStamp)
            t.firstStamp = frame.value;
        t.lastStamp = frame.value;
        // Misframed stamps are passed on with their flag rather than dropped.
        if (analyse_ && !t.untimed)
            t.clock.Add(frame.value, frame.arrival.time_since_epoch().count(), frame.misframed);
    }
}

void Summary::Event(uint32_t code)
{
    BoxTally &t = boxes_[kq_event_box(code)];
    const unsigned kind = kq_event_kind(code);
    // Other kinds go uncounted; handedOut counts only kind 2 and 3 events.
    if (kind == KQ_KIND_START) {
        ++t.startNotices;
    } else if (kind == KQ_KIND_EVENT2 || kind == KQ_KIND_EVENT3) {
        ++t.events[kind - KQ_KIND_EVENT2][kq_event_line(code)];
        ++t.handedOut;
    }
}

void Summary::Marker(const MarkerSeen &marker)
{
    const int64_t us = marker.arrival.time_since_epoch().count();
    ++markers_.taken;
    // The count and the first and last times are kept whether or not analysing; labels are kept,
    // and notKept counted, only when analysing.
    if (!markers_.firstArrivalUs)
        markers_.firstArrivalUs = us;
    markers_.lastArrivalUs = us;
    if (!analyse_)
        return;
    if (markers_.kept.size() < MarkerTally::kKept)
        markers_.kept.push_back({us, marker.label});
    else
        ++markers_.notKept;
}

void Summary::MarkersRefused(const std::string &reason, uint64_t count)
{
    // Refusals with the same reason add up in one entry, kept in order of first appearance.
    for (auto &r : markers_.refused)
        if (r.first == reason) {
            r.second += count;
            return;
        }
    markers_.refused.emplace_back(reason, count);
}

std::vector<unsigned> Summary::Boxes() const
{
    std::vector<unsigned> shown;
    // Boxes in ascending order.
    for (unsigned b = 0; b < boxes_.size(); ++b)
        if (boxes_[b].seen)
            shown.push_back(b);
    return shown;
}
