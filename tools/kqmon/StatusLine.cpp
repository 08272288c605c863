/*
 * Keeps per-box counters fed by the Chunk, Event, Stamp, SourceGone and SourceBack callbacks, and
 * turns them into one status line. Tick shows that line through messages::SetStatus at most about
 * once a second. The line starts with a replay's progress when there is one, followed by one
 * segment per box. Finish clears the line.
 */
#include "StatusLine.h"

#include <algorithm>
#include <cstdio>

#include "Messages.h"

using platform::Clock;

namespace {

// For example, 9999 gives "9999 B", 12345 gives "12.3 kB" and 12345678 gives "12.3 MB".
std::string Size(uint64_t bytes)
{
    char text[32];
    if (bytes < 10'000)
        std::snprintf(text, sizeof text, "%llu B", (unsigned long long)bytes);
    else if (bytes < 10'000'000)
        std::snprintf(text, sizeof text, "%.1f kB", double(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

} // namespace

void StatusLine::Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t size)
{
    // The latest recorded arrival never moves back for an earlier chunk. The host time of that
    // moment is kept so that Text can advance it.
    lastArrival_ = lastArrival_ ? std::max(*lastArrival_, arrival) : arrival;
    lastArrivalRead_ = Clock::now();
    state_[box].bytes += size;
    // Seconds since the last byte are this host's seconds, whatever time
    // the chunk carries (a replay's are the recorded ones).
    state_[box].lastByte = Clock::now();
}

void StatusLine::Event(unsigned box, UtcMicros, uint32_t, uint32_t) { ++state_[box].events; }

void StatusLine::Stamp(unsigned box, UtcMicros, uint32_t stamp) { state_[box].stamp = stamp; }

void StatusLine::SourceGone(unsigned box, UtcMicros, const std::string &)
{
    ++state_[box].gaps;
    state_[box].gone = true;
}

void StatusLine::SourceBack(unsigned box, UtcMicros) { state_[box].gone = false; }

std::string StatusLine::Text(Clock::time_point now)
{
    std::string line;
    // This needs a span with an end after its start, which keeps the division by the span's length
    // above zero.
    if (replaying_ && span_ && span_->second > span_->first) {
        // The recorded time reached: the last chunk's, moved on at the
        // replay's speed through a pause.
        int64_t at = lastArrival_ ? lastArrival_->time_since_epoch().count() : span_->first;
        // For example, with the last chunk 10 s into the span, 2 s since it was read and speed 2,
        // progress is 14 s into the span.
        if (lastArrival_ && speed_ > 0)
            at += int64_t(std::chrono::duration<double, std::micro>(now - lastArrivalRead_).count() * speed_);
        at = std::min(at, span_->second);
        const double done = std::clamp(double(at - span_->first) / double(span_->second - span_->first), 0.0, 1.0);
        char text[96];
        std::snprintf(text, sizeof text, "replay %.0f %%", done * 100);
        line = text;
        if (speed_ > 0) {
            // The seconds left are rounded. For example, 90.4 recorded seconds at speed 2 make
            // 45.2, shown as "0:45 left".
            const long left = long(double(std::max<int64_t>(span_->second - at, 0)) / 1e6 / speed_ + 0.5);
            std::snprintf(text, sizeof text, ", %ld:%02ld left", left / 60, left % 60);
            line += text;
        }
    }
    for (unsigned box : boxes_) {
        const Box &b = state_[box];
        // Until a box's first byte, its idle time shows as "-" with no "ago".
        char idle[32] = "-";
        if (b.lastByte)
            std::snprintf(idle, sizeof idle, "%.0f s",
                          std::max(0.0, std::chrono::duration<double>(now - *b.lastByte).count()));
        line += (line.empty() ? "" : " | ") + std::string("box ") + std::to_string(box) + ": " + Size(b.bytes) +
                ", " + std::to_string(b.events) + " ev, stamp " + (b.stamp ? std::to_string(*b.stamp) : "-") +
                ", last byte " + idle + (b.lastByte ? " ago" : "");
        if (b.gone)
            line += ", GONE";
        if (b.gaps > 0)
            line += ", " + std::to_string(b.gaps) + (b.gaps == 1 ? " gap" : " gaps");
    }
    return line;
}

void StatusLine::Tick(Clock::time_point now)
{
    // The line is redrawn when a second has passed since the last one, or when the clock reads
    // earlier than it did then.
    if (shown_ && now - *shown_ < std::chrono::seconds(1) && now >= *shown_)
        return;
    shown_ = now;
    messages::SetStatus(Text(now));
}

bool StatusLine::Finish()
{
    // Empties the status line; this always reports true.
    messages::SetStatus("");
    return true;
}
