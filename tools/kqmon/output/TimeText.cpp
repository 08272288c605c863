#include "TimeText.h"

#include <cmath>
#include <ctime>

#include "UtcTime.h"
#include "Formatter.h"
#include "Text.h"

using namespace text;

namespace {


// Floor division: times before 1970 (or before the first byte) must not
// round towards it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0); }

// The local time's offset from UTC at `seconds` since 1970, in seconds, as
// the C library's time zone rules give it (TZ on POSIX systems).
int64_t LocalOffset(int64_t seconds)
{
    const std::time_t t = std::time_t(seconds);
    const std::tm *local = std::localtime(&t); // kqmon formats on one thread only
    if (!local)
        return 0;
    const int64_t asUtc =
        DaysFromCivil({int64_t(local->tm_year) + 1900, unsigned(local->tm_mon + 1), unsigned(local->tm_mday)}) *
            86400 +
        local->tm_hour * 3600 + local->tm_min * 60 + local->tm_sec;
    return asUtc - seconds;
}

} // namespace

size_t TimeText::Width() const
{
    switch (mode_) {
    case TimeMode::Utc: return 27;
    case TimeMode::Local: return 32;
    case TimeMode::Relative: return 12;
    case TimeMode::Epoch: return 17;
    case TimeMode::Box: return 17;
    }
    return 0;
}

char *BoxTime(char *p, const std::optional<uint32_t> &stamp, const std::optional<double> &ticksPerSecond)
{
    if (!stamp || !ticksPerSecond)
        return Copy(p, "n/a");
    return Seconds(p, std::llround(double(*stamp) * 1e6 / *ticksPerSecond));
}

std::string_view TimeText::OfBox(unsigned box)
{
    // Events carry no time: the box's time is the last it said, before the
    // event, converted by the rate it was given.
    return {box_, size_t(BoxTime(box_, stamps_[box], boxClocks_[box]) - box_)};
}

std::string_view TimeText::OfMarker(const MarkerLine &m)
{
    if (mode_ != TimeMode::Box)
        return Of(UtcMicros(std::chrono::microseconds(m.arrival)));
    for (unsigned box = 0; box < boxClocks_.size(); ++box)
        if (const std::optional<int64_t> us = MarkerBoxTime(m, box, boxClocks_[box]))
            return {box_, size_t(Seconds(box_, *us) - box_)};
    return {box_, size_t(Copy(box_, "n/a") - box_)};
}

char *TimeText::Format(char *p, int64_t us) const
{
    switch (mode_) {
    case TimeMode::Utc:
        p = WriteDateTime(p, us, 6);
        *p++ = 'Z';
        return p;
    case TimeMode::Local: {
        const int64_t offset = LocalOffset(FloorDiv(us, 1000000));
        p = WriteDateTime(p, us + offset * 1000000, 6);
        const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
        *p++ = offset < 0 ? '-' : '+';
        p = Digits(p, uint64_t(minutes / 60), 2);
        *p++ = ':';
        return Digits(p, uint64_t(minutes % 60), 2);
    }
    case TimeMode::Relative:
        return Seconds(p, us - origin_.value_or(us));
    case TimeMode::Epoch:
        return Seconds(p, us);
    case TimeMode::Box:
        break; // per box: OfBox
    }
    return p;
}
