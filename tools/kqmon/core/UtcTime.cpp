/*
 * Converts between days since 1970 and proleptic Gregorian dates with integer arithmetic only, and
 * writes microsecond times as ISO 8601 text. WriteDateTime splits a time into whole days and the
 * microseconds of that day, turns the days into a date with CivilFromDays, and writes each field
 * with Digits into the caller's buffer. FormatUtc adds the 'Z'.
 */
#include "UtcTime.h"


// Eras of 400 years, each of 146097 days, counted from 0000-03-01 so that a
// leap day ends its year.
CivilDate CivilFromDays(int64_t days)
{
    // Moves day 0 to 0000-03-01, and floor division puts negative counts in the era before.
    // Tracing 1970-01-01: days becomes 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear
    // 306.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // The month is counted from March. dayOfYear 306 gives mp (1532)/153 = 10, which is month 1
    // and day 306 - 306 + 1 = 1. The year is 369 + 1600 + 1 = 1970.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = unsigned(dayOfYear - (153 * mp + 2) / 5 + 1);
    const unsigned month = unsigned(mp < 10 ? mp + 3 : mp - 9);
    return {yearOfEra + era * 400 + (month <= 2), month, day};
}

int64_t DaysFromCivil(const CivilDate &date)
{
    const int64_t year = date.year - (date.month <= 2);
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (date.month > 2 ? date.month - 3 : date.month + 9) + 2) / 5 + date.day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

UtcMicros UtcOf(std::chrono::system_clock::time_point time)
{
    return std::chrono::floor<std::chrono::microseconds>(time);
}

namespace {

// `v` in at least `count` digits, leading zeros first.
char *Digits(char *p, uint64_t v, unsigned count)
{
    // The digits are built in reverse and then copied out; 20 places hold the largest uint64_t.
    char reversed[20];
    unsigned n = 0;
    do {
        reversed[n++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0 || n < count);
    while (n > 0)
        *p++ = reversed[--n];
    return p;
}

} // namespace

char *WriteDateTime(char *p, int64_t us, unsigned fractionDigits)
{
    constexpr int64_t kDayUs = 86'400'000'000;
    // Floor division, so times before 1970 do not round towards it.
    int64_t days = us / kDayUs, usOfDay = us % kDayUs;
    // For us = -1, days becomes -1 and usOfDay becomes 86399999999, which is
    // 1969-12-31T23:59:59.999999.
    if (usOfDay < 0) {
        usOfDay += kDayUs;
        days -= 1;
    }
    const CivilDate date = CivilFromDays(days);
    if (date.year < 0)
        *p++ = '-';
    // A negative year is written as '-' followed by its magnitude.
    p = Digits(p, uint64_t(date.year < 0 ? -date.year : date.year), 4);
    *p++ = '-';
    p = Digits(p, date.month, 2);
    *p++ = '-';
    p = Digits(p, date.day, 2);
    *p++ = 'T';
    const int64_t seconds = usOfDay / 1'000'000;
    p = Digits(p, uint64_t(seconds / 3600), 2);
    *p++ = ':';
    p = Digits(p, uint64_t(seconds / 60 % 60), 2);
    *p++ = ':';
    p = Digits(p, uint64_t(seconds % 60), 2);
    if (fractionDigits == 0)
        return p;
    fractionDigits = fractionDigits > 6 ? 6 : fractionDigits;
    uint64_t fraction = uint64_t(usOfDay % 1'000'000);
    // With 3 digits, 123456 is divided three times to 123, giving ".123" (rounded down).
    for (unsigned d = fractionDigits; d < 6; ++d)
        fraction /= 10;
    *p++ = '.';
    return Digits(p, fraction, fractionDigits);
}

std::string FormatUtc(int64_t us, unsigned fractionDigits)
{
    char text[48];
    char *end = WriteDateTime(text, us, fractionDigits);
    *end++ = 'Z';
    return std::string(text, end);
}
