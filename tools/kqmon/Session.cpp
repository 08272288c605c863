/*
 * Holds observers and a feed for a monitoring run. SummaryCounter passes bytes, events, slips and
 * gaps to a Summary. It warns at most once a minute per box about slips, and once per box about
 * bad framing. PlotRecorder keeps a fixed number of time columns per box, doubling their width
 * whenever time runs past the last one. Each column holds counts and two convex envelopes of stamp
 * (ticks, arrival) points. Data turns these into PlotData, with lateness measured against the
 * summary's clock fit. SessionFeed hands out recorded chunks one at a time, paced to the recorded
 * times when a speed is given.
 */
#include "Session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Messages.h"
#include "kqlib.h"

using platform::Clock;

namespace {

std::string Round2(double v)
{
    char text[32];
    // Two decimals, as used in the drift text of the fit note.
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

} // namespace

void SummaryCounter::Slip(unsigned box, UtcMicros arrival, const ::Slip &slip)
{
    summary_.Slip(box, arrival.time_since_epoch().count(), slip);
    // Only the first new slip since the box's last chunk is kept; a repeat marked sameAsLast never
    // replaces it.
    if (!chunkSlip_[box] && !slip.sameAsLast)
        chunkSlip_[box] = slip;
}

void SummaryCounter::Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t size)
{
    const int64_t us = arrival.time_since_epoch().count();
    latestUs_ = std::max(latestUs_, us);
    summary_.Bytes(box, us, size);
    // Taken and cleared together, so a slip is warned about with the next chunk of its box only.
    const std::optional<::Slip> slip = chunkSlip_[box];
    chunkSlip_[box].reset();
    // Only boxes in warnBoxes_ get the rate check and slip warnings; the summary counts all boxes.
    if (std::find(warnBoxes_.begin(), warnBoxes_.end(), box) == warnBoxes_.end())
        return;
    WatchRate(box, us);
    if (!slip)
        return;
    // At most one warning per box per 60 s of arrival time: after a warning at t, a slip at t + 30
    // s is silent and one at t + 61 s is reported.
    if (warnedUs_[box] && us - *warnedUs_[box] < 60'000'000)
        return;
    warnedUs_[box] = us;
    reporter_.Report("box " + std::to_string(box) + " is slipping: " + slip->What() + " at byte " +
                     std::to_string(slip->offset) +
                     "; the frames around it may be misread (further slips this minute are only counted)");
}

void SummaryCounter::WatchRate(unsigned box, int64_t us)
{
    RateWindow &w = rateWindows_[box];
    if (w.told)
        return;
    const BoxTally &t = summary_.box(box);
    if (!w.startUs)
        w.startUs = us;
    // Bytes, noise and slips since the current window began, as differences from the tallies saved
    // at its start.
    const uint64_t bytes = t.bytes - w.bytes, noise = t.noise - w.noise, slips = t.slips - w.slips;
    const bool ripe = us - *w.startUs >= kWindowUs;
    // A window is judged once it holds kWindowBytes, or once kWindowUs has passed with at least
    // kFewestBytes; until then nothing is said.
    if (bytes < kWindowBytes && !(ripe && bytes >= kFewestBytes))
        return;
    // Noise of at least a quarter of the bytes, such as 250 of 1000, or kSlipsTold slips marks the
    // box as framing badly.
    if (noise * 4 >= bytes || slips >= kSlipsTold) {
        // Set once and never cleared, so each box gets this warning at most once.
        w.told = true;
        const std::string advice = rateAdvice_[box].empty() ? "the rate the line is set to" : rateAdvice_[box];
        reporter_.Report("box " + std::to_string(box) + " frames badly: " + std::to_string(noise * 100 / bytes) +
                         "% of " + std::to_string(bytes) + " bytes were noise between frames, " +
                         std::to_string(slips) + " framing slip" + (slips == 1 ? "" : "s") +
                         "; a box sending at another rate gives this: check " + advice);
        return;
    }
    if (ripe)
        w = {us, t.bytes, t.noise, t.slips, false};
}

void SummaryCounter::SourceGone(unsigned box, UtcMicros time, const std::string &)
{
    // latestUs_ also advances on gone and back times, so gaps can be closed after the last chunk.
    latestUs_ = std::max(latestUs_, time.time_since_epoch().count());
    summary_.SourceGone(box, time.time_since_epoch().count());
}

void SummaryCounter::SourceBack(unsigned box, UtcMicros time)
{
    latestUs_ = std::max(latestUs_, time.time_since_epoch().count());
    summary_.SourceBack(box, time.time_since_epoch().count());
}

void SummaryCounter::EndGaps(std::optional<UtcMicros> end)
{
    // Open gaps end at the latest time seen, or at `end` if that is later.
    summary_.EndGaps(std::max(latestUs_, end ? end->time_since_epoch().count() : latestUs_));
}

void SummaryCounter::Event(unsigned, UtcMicros, uint32_t code, uint32_t)
{
    summary_.Event(code);
}

namespace {

// (a - o) x (b - o): above zero when o, a, b turn left.
long double Cross(int64_t ox, int64_t oy, int64_t ax, int64_t ay, int64_t bx, int64_t by)
{
    // Differences of 64-bit times multiplied together can exceed int64, so the products are taken
    // in long double.
    return (long double)(ax - ox) * (long double)(by - oy) - (long double)(ay - oy) * (long double)(bx - ox);
}

} // namespace

// Keeps the upper convex envelope of the points in order of ticks. Example: with corners (0,0) and
// (10,5), adding (20,20) gives 10·20 − 5·20 = 100 > 0, a left turn, so (10,5), which lies below
// the new chord, is popped.
void PlotRecorder::Envelope::Add(Point p)
{
    // Equal ticks also take this path, and Rebuild keeps only the highest point per tick.
    if (!corners.empty() && p.ticks <= corners.back().ticks) {
        // Out of order (a box clock set back): rare enough to start over.
        std::vector<Point> points = corners;
        points.push_back(p);
        Rebuild(std::move(points));
        return;
    }
    while (corners.size() >= 2) {
        const Point &o = corners[corners.size() - 2], &a = corners.back();
        if (Cross(o.ticks, o.y, a.ticks, a.y, p.ticks, p.y) < 0)
            break;
        corners.pop_back();
    }
    corners.push_back(p);
    // Keeps the envelope at most kEnvelopeCorners long.
    Cap();
}

// The union of both sets of corners is rebuilt from scratch; an empty other changes nothing.
void PlotRecorder::Envelope::Merge(const Envelope &other)
{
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
    // Points arrive with strictly increasing ticks, so Add never goes back into Rebuild.
    for (const Point &p : points)
        if (corners.empty() || p.ticks != corners.back().ticks)
            Add(p);
}

void PlotRecorder::Envelope::Cap()
{
    // Removes the interior corner that rises least above the chord between its neighbours, so the
    // envelope's shape changes least. The two end corners always stay.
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
    // Columns are created the first time a box appears.
    Box &b = boxes_[box];
    if (!b.seen) {
        b.seen = true;
        b.columns.resize(PlotData::kColumns);
    }
}

PlotRecorder::Column &PlotRecorder::At(unsigned box, int64_t us)
{
    See(box);
    // The first time seen anywhere fixes column 0. Earlier times later on are clamped into column
    // 0.
    if (!startUs_)
        startUs_ = us;
    latestUs_ = std::max(latestUs_, us);
    const int64_t offset = std::max<int64_t>(0, us - *startUs_);
    // Runs until the offset fits. Columns 2i and 2i+1 merge into column i for every seen box, so
    // all boxes keep one grid. Index i never exceeds 2i, so no source column is overwritten before
    // it is read. Example: used_ 5 becomes 3.
    while (offset / columnUs_ >= int64_t(PlotData::kColumns)) {
        // Twice as wide: column i takes in 2i and 2i + 1.
        for (Box &b : boxes_) {
            if (!b.seen)
                continue;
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
        used_ = (used_ + 1) / 2;
    }
    const size_t i = size_t(offset / columnUs_);
    used_ = std::max(used_, i + 1);
    return boxes_[box].columns[i];
}

void PlotRecorder::Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t)
{
    // Only moves the time range forward and marks the box seen and its column used.
    At(box, arrival.time_since_epoch().count());
}

// A stamp the slip detector finds misframed is counted but left out of
// the lateness, as the summary's clock fit leaves it out.
void PlotRecorder::Frame(const FrameSeen &frame)
{
    if (!frame.IsStamp())
        return;
    const int64_t us = frame.arrival.time_since_epoch().count();
    Column &column = At(frame.box, us);
    // Every stamp is counted, including misframed ones.
    ++column.counts.stamps;
    if (frame.misframed)
        return;
    Box &b = boxes_[frame.box];
    // The tick count continues from the previous stamp's through Unwrap; the first stamp is taken
    // as it is.
    const int64_t ticks = b.lastTicks ? Unwrap(*b.lastTicks, frame.value) : frame.value;
    b.lastTicks = ticks;
    // late keeps the upper envelope of arrival against ticks. early stores the arrival negated, so
    // its upper envelope is the lower one of the arrivals. Data measures lateness only at these
    // corners.
    column.late.Add({ticks, us});
    column.early.Add({ticks, -us});
}

void PlotRecorder::Event(unsigned, UtcMicros arrival, uint32_t code, uint32_t)
{
    // The box and line come from the event code, not from the box argument.
    PlotData::Column &c = At(kq_event_box(code), arrival.time_since_epoch().count()).counts;
    const unsigned line = kq_event_line(code);
    switch (kq_event_kind(code)) {
    case KQ_KIND_EVENT2:
        ++c.kind2[line];
        break;
    case KQ_KIND_EVENT3:
        ++c.kind3[line];
        break;
    // Every kind other than 2 and 3 counts as a notice.
    default:
        ++c.notices;
        break;
    }
}

void PlotRecorder::SourceGone(unsigned box, UtcMicros time, const std::string &)
{
    const int64_t us = time.time_since_epoch().count();
    At(box, us);
    // A second gone before a back moves the start of the gap to the later time.
    boxes_[box].goneUs = us;
}

void PlotRecorder::SourceBack(unsigned box, UtcMicros time)
{
    const int64_t us = time.time_since_epoch().count();
    At(box, us);
    Box &b = boxes_[box];
    // A back without a gone before it adds no gap.
    if (b.goneUs)
        AddGap(b, *b.goneUs, us);
    b.goneUs.reset();
}

void PlotRecorder::AddGap(Box &b, int64_t fromUs, int64_t toUs)
{
    // The box number is this Box's index in boxes_.
    const unsigned box = unsigned(&b - boxes_.data());
    b.gaps.push_back({box, fromUs, toUs, 1});
    if (b.gaps.size() <= kGapsPerBox)
        return;
    // The two with the least time between them become one.
    size_t closest = 0;
    // Example with the cap at 2: gaps [0,10], [12,20] and [50,60] have spaces of 2 and 30 between
    // them, so the first two become [0,20] with count 2.
    for (size_t i = 1; i + 1 < b.gaps.size(); ++i)
        if (b.gaps[i + 1].fromUs - b.gaps[i].toUs < b.gaps[closest + 1].fromUs - b.gaps[closest].toUs)
            closest = i;
    PlotData::Gap &g = b.gaps[closest];
    const PlotData::Gap &next = b.gaps[closest + 1];
    g = {box, std::min(g.fromUs, next.fromUs), std::max(g.toUs, next.toUs), g.count + next.count};
    b.gaps.erase(b.gaps.begin() + std::ptrdiff_t(closest + 1));
}

namespace {

std::string FitNote(const ClockFit &fit)
{
    char note[200];
    // The drift text is a temporary whose c_str stays valid until the end of the full expression,
    // that is, for the whole snprintf call. Output beyond 199 characters is cut.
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
    // One wrap of the box clock, 2^32 ticks, in µs. Example: at 1 µs per tick a raw lateness of
    // 4294967296 + 300 µs becomes 300 µs.
    const double wrapUs = 4294967296.0 * fit.usPerTick;
    const double late = double(us - fit.HostUs(ticks));
    return late - wrapUs * std::round(late / wrapUs);
}

// What the fit itself leaves out: bytes are never more than a second early
// or ten seconds late against it.
bool Plausible(double lateUs)
{
    // The bounds are one second early and ten seconds late.
    return lateUs >= -1e6 && lateUs <= 10e6;
}

} // namespace

PlotData PlotRecorder::Data(const Summary &summary) const
{
    PlotData d;
    d.startUs = startUs_.value_or(0);
    d.columnUs = columnUs_;
    d.used = used_;
    d.endUs = std::max(latestUs_, d.startUs);
    std::vector<unsigned> boxes = summary.Boxes();
    // A box gets used_ columns if the plot saw it or the summary lists it. A box only the summary
    // lists keeps default columns, because the copy below needs b.seen.
    for (unsigned box = 0; box < boxes_.size(); ++box)
        if (boxes_[box].seen || std::find(boxes.begin(), boxes.end(), box) != boxes.end())
            d.boxes[box].resize(used_);

    for (auto &[box, columns] : d.boxes) {
        const Box &b = boxes_[box];
        const BoxTally &t = summary.box(box);
        const bool fitted = !t.untimed && t.fit.fitted;
        for (size_t i = 0; i < columns.size() && b.seen; ++i) {
            const Column &from = b.columns[i];
            PlotData::Column &c = columns[i];
            c = from.counts;
            if (!fitted)
                continue;
            for (const Point &p : from.late.corners) {
                const double late = LateUs(t.fit, p.ticks, p.y);
                if (Plausible(late))
                    c.latestMs = std::max(c.latestMs.value_or(0), std::max(late, 0.0) / 1e3);
            }
            for (const Point &p : from.early.corners) {
                const double late = LateUs(t.fit, p.ticks, -p.y);
                if (Plausible(late))
                    c.earliestMs = std::min(c.earliestMs.value_or(1e300), std::max(late, 0.0) / 1e3);
            }
        }
        // Each new slip is placed in its column by arrival time, clamped into 0 to used_ − 1; with
        // no columns there is nowhere to put it.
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

        // Every listed box gets a note, either the fit's figures or why there is none.
        if (t.untimed)
            d.fitNotes[box] = "no clock fit: a capture file's arrival times are when kqmon read it";
        else if (!t.fit.fitted)
            d.fitNotes[box] = "no clock fit: " + t.fit.why;
        else
            d.fitNotes[box] = FitNote(t.fit);
    }
    return d;
}

std::vector<unsigned> SessionFeed::Boxes() const
{
    std::vector<unsigned> boxes;
    // The boxes come in the session header's order.
    for (const SessionBox &b : replay_.header().boxes)
        boxes.push_back(b.box);
    return boxes;
}

// Holds at most one record read ahead. Repeated calls return the same answer without reading
// again, and after the end or an error it always returns false.
bool SessionFeed::Peek()
{
    if (hasNext_ || ended_)
        return hasNext_;
    try {
        if (!replay_.Next(next_)) {
            ended_ = true;
            return false;
        }
    } catch (const Error &e) {
        // What came before the fault has been replayed; the rest cannot be.
        error_ = e;
        ended_ = true;
        return false;
    }
    // Pacing is computed only when a speed is set, once per record as it is read.
    if (speed_ > 0)
        Schedule(next_.timeUs);
    hasNext_ = true;
    return true;
}

// The next chunk is due its recorded pause (cut to --max-pause, then
// divided by the speed) after the one before was.
void SessionFeed::Schedule(int64_t timeUs)
{
    using namespace std::chrono;
    // The first record is due at once and sets the reference time.
    if (!due_) {
        due_ = backend_.Elapsed();
        latestUs_ = timeUs;
        return;
    }
    // Both are real times (the reader checks), so the difference fits.
    int64_t pauseUs = std::max<int64_t>(timeUs - latestUs_, 0);
    latestUs_ = std::max(latestUs_, timeUs);
    if (maxPause_)
        pauseUs = std::min<int64_t>(pauseUs, maxPause_->count());
    // Centuries of pause, slowed down a thousandfold, would not fit the
    // steady clock; nobody waits that long anyway.
    const double waitUs = std::min(double(pauseUs) / speed_, double(kLongestWait.count()));
    *due_ += duration_cast<platform::Monotonic::duration>(duration<double, std::micro>(waitUs));
}

std::chrono::milliseconds SessionFeed::WaitBefore(Clock::time_point)
{
    using namespace std::chrono;
    // Unpaced, or with nothing left, there is never a wait.
    if (speed_ <= 0 || !Peek())
        return milliseconds(0);
    // Rounded up, so the wait does not end just before the record is due.
    return std::max(ceil<milliseconds>(*due_ - backend_.Elapsed()), milliseconds(0));
}

bool SessionFeed::Next(::Chunk &chunk)
{
    if (!Peek())
        return false;
    switch (next_.kind) {
    case IndexRecord::SourceGone:
        chunk.kind = ::Chunk::SourceGone;
        break;
    case IndexRecord::SourceBack:
        chunk.kind = ::Chunk::SourceBack;
        break;
    default:
        chunk.kind = ::Chunk::Bytes;
        break;
    }
    chunk.box = next_.box;
    chunk.arrival = UtcMicros(std::chrono::microseconds(next_.timeUs));
    // Swapped, not moved: both keep their memory for the chunks to come.
    chunk.bytes.swap(next_.bytes);
    // Only gone and back records carry a reason; a byte chunk's reason is emptied.
    if (next_.kind == IndexRecord::Chunk)
        chunk.reason.clear();
    else
        chunk.reason = next_.reason;
    // The next call to Peek reads a new record.
    hasNext_ = false;
    return true;
}
