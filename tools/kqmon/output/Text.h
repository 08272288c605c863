#pragma once
// Numbers and text written straight into an output line. Each takes the
// write position and returns the position after what it wrote; the caller
// has room for it (OutputQueue::Begin). Hand-written because a printf call
// per field costs more than everything else kqmon does with an event.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace text {

inline char *Copy(char *p, std::string_view s)
{
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// Decimal digits of `v`, no padding: counted first, then written from the
// end two at a time.
inline char *Decimal(char *p, uint64_t v)
{
    static constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                     "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                     "8081828384858687888990919293949596979899";
    unsigned digits = 1;
    for (uint64_t bound = 10; digits < 20 && v >= bound; bound *= 10)
        ++digits;
    char *const end = p + digits;
    char *d = end;
    while (v >= 100) {
        const unsigned pair = unsigned(v % 100) * 2;
        v /= 100;
        *--d = kPairs[pair + 1];
        *--d = kPairs[pair];
    }
    if (v >= 10) {
        *--d = kPairs[v * 2 + 1];
        *--d = kPairs[v * 2];
    } else {
        *--d = char('0' + v);
    }
    return end;
}

// Exactly `count` decimal digits of `v`, with leading zeros.
inline char *Digits(char *p, uint64_t v, unsigned count)
{
    for (unsigned i = count; i-- > 0; v /= 10)
        p[i] = char('0' + v % 10);
    return p + count;
}

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// "0x0000012C": eight hex digits.
inline char *Hex8(char *p, uint32_t v)
{
    *p++ = '0';
    *p++ = 'x';
    for (int shift = 28; shift >= 0; shift -= 4)
        *p++ = kHexDigits[(v >> shift) & 15];
    return p;
}

// "0x20A": as few hex digits as the value needs.
inline char *Hex(char *p, uint32_t v)
{
    *p++ = '0';
    *p++ = 'x';
    int shift = 28;
    while (shift > 0 && (v >> shift) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        *p++ = kHexDigits[(v >> shift) & 15];
    return p;
}

// Two hex digits of a byte.
inline char *HexByte(char *p, uint8_t b)
{
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 15];
    return p;
}

// Spaces after a field that began at `start` until it is `width` wide, and
// at least one.
inline char *PadTo(char *p, const char *start, size_t width)
{
    do
        *p++ = ' ';
    while (size_t(p - start) < width);
    return p;
}

// "seconds.micros" of a count of microseconds, with a minus sign below
// zero.
inline char *Seconds(char *p, int64_t us)
{
    if (us < 0) {
        *p++ = '-';
        us = -us;
    }
    p = Decimal(p, uint64_t(us / 1000000));
    *p++ = '.';
    return Digits(p, uint64_t(us % 1000000), 6);
}

} // namespace text
