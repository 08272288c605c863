#include "Session.h"

#include <algorithm>
#include <cstdio>

#include "Messages.h"
#include "kqlib.h"

using platform::Clock;

namespace {

std::string Round2(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

} // namespace

void SummaryCounter::Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    const int64_t us = arrival.time_since_epoch().count();
    latestUs_ = std::max(latestUs_, us);
    const std::optional<Slip> slip = summary_.Bytes(box, us, bytes, size);
    if (!slip || std::find(warnBoxes_.begin(), warnBoxes_.end(), box) == warnBoxes_.end())
        return;
    if (warnedUs_[box] && us - *warnedUs_[box] < 60'000'000)
        return;
    warnedUs_[box] = us;
    messages::Report("box " + std::to_string(box) + " is slipping: " + slip->What() + " at byte " +
                     std::to_string(slip->offset) +
                     "; the frames around it may be misread (further slips this minute are only counted)");
}

void SummaryCounter::SourceGone(unsigned box, UtcMicros time, const std::string &)
{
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
    summary_.EndGaps(std::max(latestUs_, end ? end->time_since_epoch().count() : latestUs_));
}

void SummaryCounter::Event(unsigned, UtcMicros, uint32_t code, uint32_t)
{
    summary_.Event(code);
}

void PlotRecorder::Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t)
{
    lastUs_ = arrival.time_since_epoch().count();
    if (std::find(data_.boxes.begin(), data_.boxes.end(), box) == data_.boxes.end())
        data_.boxes.push_back(box);
}

void PlotRecorder::Stamp(unsigned box, UtcMicros arrival, uint32_t)
{
    data_.stamps.push_back({arrival.time_since_epoch().count(), box});
}

void PlotRecorder::Event(unsigned, UtcMicros arrival, uint32_t code, uint32_t)
{
    data_.events.push_back(
        {arrival.time_since_epoch().count(), kq_event_box(code), kq_event_kind(code), kq_event_line(code)});
}

void PlotRecorder::SourceGone(unsigned box, UtcMicros time, const std::string &)
{
    goneUs_[box] = time.time_since_epoch().count();
}

void PlotRecorder::SourceBack(unsigned box, UtcMicros time)
{
    if (goneUs_[box])
        data_.gaps.push_back({box, *goneUs_[box], time.time_since_epoch().count()});
    goneUs_[box].reset();
}

std::string PlotRecorder::Svg(const Summary &summary) const
{
    PlotData d = data_;
    // A source still gone at the end: the gap runs to the last arrival.
    for (unsigned box = 0; box < goneUs_.size(); ++box)
        if (goneUs_[box])
            d.gaps.push_back({box, *goneUs_[box], std::max(lastUs_, *goneUs_[box])});
    std::vector<unsigned> boxes = summary.Boxes();
    for (unsigned box : boxes)
        if (std::find(d.boxes.begin(), d.boxes.end(), box) == d.boxes.end())
            d.boxes.push_back(box);
    std::sort(d.boxes.begin(), d.boxes.end());
    for (unsigned box : d.boxes) {
        const BoxTally &t = summary.box(box);
        for (const BoxTally::SlipSeen &s : t.slipsSeen)
            if (!s.slip.sameAsLast)
                d.slips.push_back({s.arrivalUs, box});
        if (t.untimed) {
            d.fitNotes[box] = "no clock fit: a capture file's arrival times are when kqmon read it";
            continue;
        }
        if (!t.fit.fitted) {
            d.fitNotes[box] = "no clock fit: " + t.fit.why;
            continue;
        }
        char note[200];
        std::snprintf(note, sizeof note, "%.4f Hz%s, jitter median %.3f ms, 99th pct %.3f ms, largest %.1f ms",
                      t.fit.rate,
                      t.fit.driftPpm ? (" (" + std::to_string(int(t.fit.nominal)) + " Hz " +
                                        (*t.fit.driftPpm >= 0 ? "+" : "") + Round2(*t.fit.driftPpm) + " ppm)")
                                           .c_str()
                                     : "",
                      t.fit.medianMs, t.fit.p99Ms, t.fit.maxMs);
        d.fitNotes[box] = note;
    }
    return PlotSvg(d);
}

std::vector<unsigned> SessionFeed::Boxes() const
{
    std::vector<unsigned> boxes;
    for (const SessionBox &b : replay_.header().boxes)
        boxes.push_back(b.box);
    return boxes;
}

bool SessionFeed::Peek()
{
    if (next_ || ended_)
        return next_.has_value();
    ReplayChunk chunk;
    try {
        if (!replay_.Next(chunk)) {
            ended_ = true;
            return false;
        }
    } catch (const SessionIndexError &e) {
        // What came before the fault has been replayed; the rest cannot be.
        error_ = e.message;
        ended_ = true;
        return false;
    }
    if (speed_ > 0)
        Schedule(chunk.timeUs);
    next_ = std::move(chunk);
    return true;
}

// The next chunk is due its recorded pause (cut to --max-pause, then
// divided by the speed) after the one before was.
void SessionFeed::Schedule(int64_t timeUs)
{
    using namespace std::chrono;
    if (!due_) {
        due_ = steady_clock::now();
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
    *due_ += duration_cast<steady_clock::duration>(duration<double, std::micro>(waitUs));
}

std::chrono::milliseconds SessionFeed::WaitBefore(Clock::time_point)
{
    using namespace std::chrono;
    if (speed_ <= 0 || !Peek())
        return milliseconds(0);
    return std::max(ceil<milliseconds>(*due_ - steady_clock::now()), milliseconds(0));
}

bool SessionFeed::Next(::Chunk &chunk)
{
    if (!Peek())
        return false;
    switch (next_->kind) {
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
    chunk.box = next_->box;
    chunk.arrival = UtcMicros(std::chrono::microseconds(next_->timeUs));
    chunk.bytes = std::move(next_->bytes);
    chunk.reason = std::move(next_->reason);
    next_.reset();
    return true;
}
