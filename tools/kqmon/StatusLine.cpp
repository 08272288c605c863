#include "StatusLine.h"

#include <cstdio>

#include "Messages.h"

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

void StatusLine::Chunk(unsigned box, UtcMicros, const unsigned char *, size_t size)
{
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

std::string StatusLine::Text(Clock::time_point now) const
{
    std::string line;
    for (unsigned box : boxes_) {
        const Box &b = state_[box];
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
    if (shown_ && now - *shown_ < std::chrono::seconds(1) && now >= *shown_)
        return;
    shown_ = now;
    messages::SetStatus(Text(now));
}

bool StatusLine::Finish()
{
    messages::SetStatus("");
    return true;
}
