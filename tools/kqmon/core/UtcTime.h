#pragma once
// Arrival times: UTC microseconds since 1970, the resolution kqmon records,
// replays and sums up. Sessions are read back years later and may be
// damaged, so every sum of times is checked.
#include <chrono>
#include <cstdint>
#include <string>

using UtcMicros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// A time of the system clock (the backend's Now), rounded down to the
// microsecond.
UtcMicros UtcOf(std::chrono::system_clock::time_point time);

// The times a session may hold: from 1970-01-01T00:00:00.000000Z to
// 9999-12-31T23:59:59.999999Z.
constexpr int64_t kEarliestUs = 0;
constexpr int64_t kLatestUs = 253'402'300'799'999'999;
inline bool IsRealTime(int64_t us) { return us >= kEarliestUs && us <= kLatestUs; }

// a + b and a * b; false when the result does not fit.
inline bool AddChecked(int64_t a, int64_t b, int64_t &result) { return !__builtin_add_overflow(a, b, &result); }
inline bool MulChecked(int64_t a, int64_t b, int64_t &result) { return !__builtin_mul_overflow(a, b, &result); }

// Microseconds since 1970 as "2026-12-14T19:20:00.123456Z", with
// `fractionDigits` (0 to 6) digits of the second, rounded down; the time
// column uses 3.
std::string FormatUtc(int64_t us, unsigned fractionDigits);
// The same without the zone ("2026-12-14T19:20:00.123456"), written at `p`
// (at most 40 characters); returns the end. The printing's time column
// writes it straight into its line.
char *WriteDateTime(char *p, int64_t us, unsigned fractionDigits);

// The calendar date of a day counted from 1970-01-01 (proleptic Gregorian),
// and back. Computed here rather than with the C library's gmtime, whose
// thread-safe form differs between platforms.
struct CivilDate {
    int64_t year;
    unsigned month, day; // from 1
};
CivilDate CivilFromDays(int64_t days);
int64_t DaysFromCivil(const CivilDate &date);
