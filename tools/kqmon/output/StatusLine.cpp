#include "StatusLine.h"

#include <algorithm>
#include <cstdio>

#include "Messages.h"
#include "kqlib.h"

using platform::Clock;

namespace {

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

void StatusLine::Replayed(UtcMicros time)
{
    if (!replaying_)
        return;
    pace_.Next(time.time_since_epoch().count());
    lastRecordRead_ = backend_.Now();
}

void StatusLine::Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t size)
{
    Replayed(arrival);
    state_[box].bytes += size;
    // Seconds since the last byte are this host's seconds, whatever time
    // the chunk carries (a replay's are the recorded ones).
    state_[box].lastByte = backend_.Now();
}

void StatusLine::Event(unsigned box, UtcMicros, uint32_t code, uint32_t)
{
    ++state_[box].events;
    state_[box].lastEvent = code;
}

void StatusLine::Stamp(unsigned box, UtcMicros, uint32_t stamp) { state_[box].stamp = stamp; }

void StatusLine::SourceGone(unsigned box, UtcMicros time, const std::string &)
{
    Replayed(time);
    ++state_[box].gaps;
    state_[box].gone = true;
}

void StatusLine::SourceBack(unsigned box, UtcMicros time)
{
    Replayed(time);
    state_[box].gone = false;
}

// A box as someone watching wants it: events so far and the last one, the
// bytes, how long the line has been quiet, its gaps; shorter forms let
// five boxes share 80 columns.
std::string StatusLine::BoxText(unsigned box, Clock::time_point now, int form) const
{
    const Box &b = state_[box];
    const long idle = b.lastByte ? long(std::max(0.0, std::chrono::duration<double>(now - *b.lastByte).count())) : -1;
    char part[64] = "";
    if (form == kFull) {
        // The library keeps box 4's time stamps but never hands out its events.
        std::string text = "box " + std::to_string(box) + ": " +
                           (box == 4 ? "events not handed out" : std::to_string(b.events) + " ev");
        if (b.lastEvent)
            std::snprintf(part, sizeof part, " (last line %u kind %u)", kq_event_line(*b.lastEvent),
                          kq_event_kind(*b.lastEvent));
        text += std::string(part) + ", " + Size(b.bytes) + ", stamp " + (b.stamp ? std::to_string(*b.stamp) : "-") +
                ", last byte " + (idle >= 0 ? std::to_string(idle) + " s ago" : "-");
        if (b.gone)
            text += ", GONE";
        if (b.gaps > 0)
            text += ", " + std::to_string(b.gaps) + (b.gaps == 1 ? " gap" : " gaps");
        return text;
    }
    // "b0 35ev L2k3 1.2 kB 4s", or in the tiny form "0:35 L2k3 4s".
    std::string text = (form == kBrief ? "b" : "") + std::to_string(box) + (form == kBrief ? " " : ":") +
                       (box == 4 ? "-" : std::to_string(b.events)) + (form == kBrief ? "ev" : "");
    if (b.lastEvent) {
        std::snprintf(part, sizeof part, " L%uk%u", kq_event_line(*b.lastEvent), kq_event_kind(*b.lastEvent));
        text += part;
    }
    if (form == kBrief)
        text += " " + Size(b.bytes);
    if (idle >= 0)
        text += " " + std::to_string(idle) + "s";
    if (b.gone)
        text += " GONE";
    if (b.gaps > 0)
        text += " " + std::to_string(b.gaps) + "gap";
    return text;
}

std::string StatusLine::Text(Clock::time_point now, unsigned columns)
{
    std::string line;
    if (replaying_ && lengthUs_ && *lengthUs_ > 0) {
        // The recorded time gone through: the last record's, moved on at the
        // replay's speed through a pause, as far as the pause's cut allows.
        int64_t at = pace_.Elapsed();
        if (pace_.Started() && speed_ > 0)
            at += pace_.Cut(int64_t(std::clamp(
                std::chrono::duration<double, std::micro>(now - lastRecordRead_).count() * speed_, 0.0,
                double(*lengthUs_))));
        at = std::min(at, *lengthUs_);
        const double done = std::clamp(double(at) / double(*lengthUs_), 0.0, 1.0);
        char text[96];
        std::snprintf(text, sizeof text, "replay %.0f %%", done * 100);
        line = text;
        if (speed_ > 0) {
            const long left = long(double(*lengthUs_ - at) / 1e6 / speed_ + 0.5);
            std::snprintf(text, sizeof text, ", %ld:%02ld left", left / 60, left % 60);
            line += text;
        }
    }
    // The fullest form that fits; the terminal cuts what still does not.
    const std::string head = line;
    for (const int form : {kFull, kBrief, kTiny}) {
        line = head;
        for (unsigned box : boxes_)
            line += (line.empty() ? "" : form == kTiny ? "|" : " | ") + BoxText(box, now, form);
        if (columns == 0 || line.size() < columns)
            break;
    }
    return line;
}

void StatusLine::Tick(Clock::time_point now)
{
    if (shown_ && now - *shown_ < std::chrono::seconds(1) && now >= *shown_)
        return;
    shown_ = now;
    reporter_.SetStatus(Text(now, backend_.ErrorColumns()));
}

bool StatusLine::Finish()
{
    reporter_.SetStatus("");
    return true;
}
