/*
 * Counts a run into a fixed number of pixel columns as observations arrive, then turns them into
 * PlotData. At places each time in a column. The columns start at the first time seen, and
 * whenever a time falls past the last one, pairs of columns merge into one twice as wide, so every
 * seen box keeps kColumns columns. Each stamp that is not misframed goes into two envelopes of its
 * column, of (ticks, arrival) and of (ticks, negated arrival). Only Data measures these against
 * the summary's clock fit, since the fit is known only at the end. Data also brings in the slips,
 * fit notes and markers.
 */
#include "PlotRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kqlib.h"

namespace {

// Two decimals for the drift in a fit note, as 12.3 gives "12.30".
std::string Round2(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}


// (a - o) x (b - o): above zero when o, a, b turn left.
long double Cross(int64_t ox, int64_t oy, int64_t ax, int64_t ay, int64_t bx, int64_t by)
{
    // Long double products, as a µs time difference times a tick difference could go past the
    // range of int64.
    return (long double)(ax - ox) * (long double)(by - oy) - (long double)(ay - oy) * (long double)(bx - ox);
}

} // namespace

void PlotRecorder::Envelope::Add(Point p)
{
    // Corners must rise strictly in ticks, so a point at or before the last corner cannot be
    // appended; all points are sorted and taken again.
    if (!corners.empty() && p.ticks <= corners.back().ticks) {
        // Out of order (a box clock set back): rare enough to start over.
        std::vector<Point> points = corners;
        points.push_back(p);
        Rebuild(std::move(points));
        return;
    }
    // Upper hull by monotone chain: the last corner goes while it lies on or below the chord from
    // its neighbour to p. Example: o=(0,0), a=(1,1), p=(2,3) give a cross of 1*3 - 1*2 = 1, so a
    // is dropped.
    while (corners.size() >= 2) {
        const Point &o = corners[corners.size() - 2], &a = corners.back();
        if (Cross(o.ticks, o.y, a.ticks, a.y, p.ticks, p.y) < 0)
            break;
        corners.pop_back();
    }
    corners.push_back(p);
    // Capped only once the hull is right, as Cap measures each corner against its neighbours.
    Cap();
}

void PlotRecorder::Envelope::Merge(const Envelope &other)
{
    // An empty other changes nothing, so no sort is done.
    if (other.corners.empty())
        return;
    std::vector<Point> points = corners;
    points.insert(points.end(), other.corners.begin(), other.corners.end());
    Rebuild(std::move(points));
}

void PlotRecorder::Envelope::Rebuild(std::vector<Point> points)
{
    // Of points on the same tick only the highest can be a corner.
    std::sort(points.begin(), points.end(),
              [](const Point &a, const Point &b) { return a.ticks != b.ticks ? a.ticks < b.ticks : a.y > b.y; });
    corners.clear();
    // After the sort each tick reaches Add once and in rising order, so Add never turns back to
    // Rebuild from here.
    for (const Point &p : points)
        if (corners.empty() || p.ticks != corners.back().ticks)
            Add(p);
}

void PlotRecorder::Envelope::Cap()
{
    // Only inner corners are candidates, so the first and last ticks of the column stay. The
    // height is how far a corner stands above its neighbours' chord: l=(0,0), c=(5,10), r=(10,0)
    // give 10. Ticks rise strictly, so the divisor is never zero.
    while (corners.size() > kEnvelopeCorners) {
        size_t least = 1;
        long double leastHeight = 0;
        for (size_t i = 1; i + 1 < corners.size(); ++i) {
            const Point &l = corners[i - 1], &c = corners[i], &r = corners[i + 1];
            const long double height = (long double)(c.y - l.y) - (long double)(r.y - l.y) *
                                                                       (long double)(c.ticks - l.ticks) /
                                                                       (long double)(r.ticks - l.ticks);
            if (i == 1 || height < leastHeight) {
                least = i;
                leastHeight = height;
            }
        }
        corners.erase(corners.begin() + std::ptrdiff_t(least));
    }
}

void PlotRecorder::See(unsigned box)
{
    // Columns are allocated only on first sight, so a box never seen takes no room.
    Box &b = boxes_[box];
    if (!b.seen) {
        b.seen = true;
        b.columns.resize(PlotData::kColumns);
    }
}

PlotRecorder::Column &PlotRecorder::At(unsigned box, int64_t us)
{
    See(box);
    // The first time seen, from any box, fixes the start of column 0 for all boxes.
    if (!startUs_)
        startUs_ = us;
    latestUs_ = std::max(latestUs_, us);
    const int64_t offset = std::max<int64_t>(0, us - *startUs_);
    // A loop, as one time can lie several widths past the end. Example: with 1024 µs columns,
    // offset 1,075,200 gives index 1050, one past the last; after one doubling it is 525.
    while (offset / columnUs_ >= int64_t(PlotData::kColumns)) {
        // Twice as wide: column i takes in 2i and 2i + 1.
        for (Box &b : boxes_) {
            if (!b.seen)
                continue;
            // Going up from 0, slot i is written only after its pair 2i and 2i + 1 has been read,
            // and neither lies below i, so no pair is overwritten before it is merged.
            for (size_t i = 0; i < PlotData::kColumns / 2; ++i) {
                Column merged = std::move(b.columns[2 * i]);
                const Column &next = b.columns[2 * i + 1];
                PlotData::Column &c = merged.counts;
                c.stamps += next.counts.stamps;
                c.notices += next.counts.notices;
                for (size_t line = 0; line < 4; ++line) {
                    c.kind2[line] += next.counts.kind2[line];
                    c.kind3[line] += next.counts.kind3[line];
                }
                merged.late.Merge(next.late);
                merged.early.Merge(next.early);
                b.columns[i] = std::move(merged);
            }
            std::fill(b.columns.begin() + PlotData::kColumns / 2, b.columns.end(), Column{});
        }
        columnUs_ *= 2;
        // Columns in use halve, rounding up: 1050 become 525, 3 become 2.
        used_ = (used_ + 1) / 2;
    }
    const size_t i = size_t(offset / columnUs_);
    used_ = std::max(used_, i + 1);
    // The reference holds only until the next At, which may merge the columns under it.
    return boxes_[box].columns[i];
}

void PlotRecorder::Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t)
{
    // Only stretches the run's extent and marks the box seen; the bytes are not counted here.
    At(box, arrival.time_since_epoch().count());
}

// A stamp the slip detector finds misframed is counted but left out of
// the lateness, as the summary's clock fit leaves it out.
void PlotRecorder::Frames(const FrameSeen *frames, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const FrameSeen &frame = frames[i];
        if (!frame.IsStamp())
            continue;
        const int64_t us = frame.arrival.time_since_epoch().count();
        Column &column = At(frame.box, us);
        ++column.counts.stamps;
        // Misframed stamps still count in the column, but they neither feed the envelopes nor move
        // lastTicks.
        if (frame.misframed)
            continue;
        Box &b = boxes_[frame.box];
        // Unwrap is given the previous unwrapped count; the first stamp starts from its raw value.
        const int64_t ticks = b.lastTicks ? Unwrap(*b.lastTicks, frame.value) : frame.value;
        b.lastTicks = ticks;
        // Negating the arrival makes the earliest arrival the highest point, so one upper hull
        // serves both.
        column.late.Add({ticks, us});
        column.early.Add({ticks, -us});
    }
}

void PlotRecorder::Event(unsigned, UtcMicros arrival, uint32_t code, uint32_t)
{
    // The box is taken from the event code, not from the first argument.
    PlotData::Column &c = At(kq_event_box(code), arrival.time_since_epoch().count()).counts;
    const unsigned line = kq_event_line(code);
    switch (kq_event_kind(code)) {
    case KQ_KIND_EVENT2:
        ++c.kind2[line];
        break;
    case KQ_KIND_EVENT3:
        ++c.kind3[line];
        break;
    default:
        ++c.notices;
        break;
    }
}

void PlotRecorder::SourceGone(unsigned box, UtcMicros time, const std::string &)
{
    const int64_t us = time.time_since_epoch().count();
    At(box, us);
    // A second SourceGone before SourceBack overwrites the start, so the gap runs from the latest
    // one.
    boxes_[box].goneUs = us;
}

void PlotRecorder::SourceBack(unsigned box, UtcMicros time)
{
    const int64_t us = time.time_since_epoch().count();
    At(box, us);
    Box &b = boxes_[box];
    // A SourceBack with no SourceGone before it adds no gap.
    if (b.goneUs)
        AddGap(b, *b.goneUs, us);
    b.goneUs.reset();
}

void PlotRecorder::AddGap(Box &b, int64_t fromUs, int64_t toUs)
{
    // The box number is b's place in boxes_, so b must be one of its elements.
    const unsigned box = unsigned(&b - boxes_.data());
    b.gaps.push_back({box, fromUs, toUs, 1});
    // Each gap past kGapsPerBox merges one pair, which brings the count back to kGapsPerBox.
    if (b.gaps.size() <= kGapsPerBox)
        return;
    // The two with the least time between them become one.
    size_t closest = 0;
    // Each pair's space is compared with the best so far, starting from pair 0; on a tie the
    // earlier pair stays.
    for (size_t i = 1; i + 1 < b.gaps.size(); ++i)
        if (b.gaps[i + 1].fromUs - b.gaps[i].toUs < b.gaps[closest + 1].fromUs - b.gaps[closest].toUs)
            closest = i;
    PlotData::Gap &g = b.gaps[closest];
    const PlotData::Gap &next = b.gaps[closest + 1];
    // The merged gap spans both and adds their counts, so three gaps merged give count 3.
    g = {box, std::min(g.fromUs, next.fromUs), std::max(g.toUs, next.toUs), g.count + next.count};
    b.gaps.erase(b.gaps.begin() + std::ptrdiff_t(closest + 1));
}

namespace {

std::string FitNote(const ClockFit &fit)
{
    char note[200];
    // The drift part is a temporary string whose c_str lasts to the end of the call; without a
    // drift it is empty. Example: nominal 1000 and drift 12.3 add " (1000 Hz +12.30 ppm)"; a
    // negative drift brings its own minus.
    std::snprintf(note, sizeof note, "%.4f Hz%s, jitter median %.3f ms, 99th pct %.3f ms, largest %.1f ms", fit.rate,
                  fit.driftPpm ? (" (" + std::to_string(int(fit.nominal)) + " Hz " + (*fit.driftPpm >= 0 ? "+" : "") +
                                  Round2(*fit.driftPpm) + " ppm)")
                                     .c_str()
                               : "",
                  fit.medianMs, fit.p99Ms, fit.maxMs);
    return note;
}

// How late a stamp read at `ticks` arrived at `us` against the fit, in µs.
// The fit may count the box clock's wraps from another start than the
// plot does: the wrap nearest the line is the stamp's.
double LateUs(const ClockFit &fit, int64_t ticks, int64_t us)
{
    // One wrap of the 32-bit box clock, in µs. At 1 µs per tick a wrap is 4294967296 µs, and a
    // lateness of 4294967396 µs rounds to one wrap, leaving 100 µs.
    const double wrapUs = 4294967296.0 * fit.usPerTick;
    const double late = double(us - fit.HostUs(ticks));
    return late - wrapUs * std::round(late / wrapUs);
}

// What the fit itself leaves out: bytes are never more than a second early
// or ten seconds late against it.
bool Plausible(double lateUs)
{
    return lateUs >= -1e6 && lateUs <= 10e6;
}

} // namespace

PlotData PlotRecorder::Data(const Summary &summary) const
{
    PlotData d;
    // With no time seen, the start is 0 and used_ is 0, so every box gets no columns.
    d.startUs = startUs_.value_or(0);
    d.columnUs = columnUs_;
    d.used = used_;
    d.endUs = std::max(latestUs_, d.startUs);
    std::vector<unsigned> boxes = summary.Boxes();
    // A box gets a row if this recorder saw it or the summary did; one seen only by the summary
    // gets zeroed columns.
    for (unsigned box = 0; box < boxes_.size(); ++box)
        if (boxes_[box].seen || std::find(boxes.begin(), boxes.end(), box) != boxes.end())
            d.boxes[box].resize(used_);

    for (auto &[box, columns] : d.boxes) {
        const Box &b = boxes_[box];
        const BoxTally &t = summary.box(box);
        // Capture files have no fit, so their columns carry counts but no lateness.
        const bool fitted = !t.untimed && t.fit.fitted;
        for (size_t i = 0; i < columns.size() && b.seen; ++i) {
            const Column &from = b.columns[i];
            PlotData::Column &c = columns[i];
            c = from.counts;
            if (!fitted)
                continue;
            // The latest arrival against the fit line lies at a corner of the late envelope.
            // Negative lateness shows as 0, and corners that Plausible rejects are left out.
            for (const Point &p : from.late.corners) {
                const double late = LateUs(t.fit, p.ticks, p.y);
                if (Plausible(late))
                    c.latestMs = std::max(c.latestMs.value_or(0), std::max(late, 0.0) / 1e3);
            }
            // The early envelope holds negated arrivals, so -p.y gives the arrival back; 1e300
            // stands for no minimum yet.
            for (const Point &p : from.early.corners) {
                const double late = LateUs(t.fit, p.ticks, -p.y);
                if (Plausible(late))
                    c.earliestMs = std::min(c.earliestMs.value_or(1e300), std::max(late, 0.0) / 1e3);
            }
        }
        // Only the slips the summary kept are placed, and those marked sameAsLast are left out, as
        // in its count. A slip outside the columns' span goes to the first or last column.
        if (used_ > 0)
            for (const BoxTally::SlipSeen &s : t.slipsSeen)
                if (!s.slip.sameAsLast)
                    ++columns[size_t(std::clamp<int64_t>((s.arrivalUs - d.startUs) / d.columnUs, 0,
                                                         int64_t(used_) - 1))]
                          .slips;
        d.gaps.insert(d.gaps.end(), b.gaps.begin(), b.gaps.end());
        // A source still gone at the end: the gap runs to the latest time.
        if (b.goneUs)
            d.gaps.push_back({box, *b.goneUs, std::max(latestUs_, *b.goneUs), 1});

        if (t.untimed)
            d.fitNotes[box] = "no clock fit: a capture file's arrival times are when kqmon read it";
        else if (!t.fit.fitted)
            d.fitNotes[box] = "no clock fit: " + t.fit.why;
        else
            d.fitNotes[box] = FitNote(t.fit);
    }
    // Only the markers the summary kept are drawn; the rest are given as a count.
    for (const MarkerTally::Kept &m : summary.markers().kept)
        d.markers.push_back({m.arrivalUs, m.label});
    d.markersNotKept = summary.markers().notKept;
    return d;
}
