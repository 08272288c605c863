#include "UtcTime.h"

#include <cstdio>

std::string FormatUtcMs(int64_t ms)
{
    // Floor division, so times before 1970 do not round towards it.
    int64_t days = ms / 86400000, msOfDay = ms % 86400000;
    if (msOfDay < 0) {
        msOfDay += 86400000;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of
    // 400 years), computed here rather than with the C library's gmtime,
    // whose thread-safe form differs between platforms.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", (long long)year,
                  (long long)month, (long long)day, (long long)(msOfDay / 3600000),
                  (long long)(msOfDay / 60000 % 60), (long long)(msOfDay / 1000 % 60),
                  (long long)(msOfDay % 1000));
    return text;
}
