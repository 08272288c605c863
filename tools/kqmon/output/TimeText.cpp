#include "TimeText.h"

#include <cmath>
#include <ctime>

#include "../UtcTime.h"
#include "Text.h"

using namespace text;

namespace {

constexpr int64_t kMicrosPerDay = 86400000000;

// Floor division: times before 1970 (or before the first byte) must not
// round towards it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0); }

char *DateTime(char *p, int64_t us)
{
    const int64_t days = FloorDiv(us, kMicrosPerDay), ofDay = us - days * kMicrosPerDay;
    const CivilDate date = CivilFromDays(days);
    p = Digits(p, uint64_t(date.year), 4);
    *p++ = '-';
    p = Digits(p, date.month, 2);
    *p++ = '-';
    p = Digits(p, date.day, 2);
    *p++ = 'T';
    const int64_t seconds = ofDay / 1000000;
    p = Digits(p, uint64_t(seconds / 3600), 2);
    *p++ = ':';
    p = Digits(p, uint64_t(seconds / 60 % 60), 2);
    *p++ = ':';
    p = Digits(p, uint64_t(seconds % 60), 2);
    *p++ = '.';
    return Digits(p, uint64_t(ofDay % 1000000), 6);
}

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

std::string_view TimeText::OfBox(unsigned box)
{
    // Events carry no time: the box's time is the last it said, before the
    // event, converted by the rate it was given.
    if (!stamps_[box] || !boxClocks_[box])
        return "n/a";
    const int64_t us = std::llround(double(*stamps_[box]) * 1e6 / *boxClocks_[box]);
    return {box_, size_t(Seconds(box_, us) - box_)};
}

char *TimeText::Format(char *p, int64_t us) const
{
    switch (mode_) {
    case TimeMode::Utc:
        p = DateTime(p, us);
        *p++ = 'Z';
        return p;
    case TimeMode::Local: {
        const int64_t offset = LocalOffset(FloorDiv(us, 1000000));
        p = DateTime(p, us + offset * 1000000);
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
