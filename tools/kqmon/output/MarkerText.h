#pragma once
// A marker's texts in the formats, written as Text.h's helpers write. The
// label is 1 to 64 bytes of UTF-8 without control characters, and the
// fields compact JSON object text, checked as the marker was taken; both
// may hold quotes and commas, which JSON and csv must escape.
#include <string_view>

#include "Formatter.h"
#include "Text.h"

namespace marker_text {

// Room a marker's line takes at most beyond the time: every byte of its
// texts escaped, and the fixed fields.
inline size_t Room(const MarkerLine &m) { return 2 * (m.label.size() + m.fields.size()) + 5 * 40 + 160; }

// `text` as a JSON string, quotes included.
inline char *JsonString(char *p, std::string_view text)
{
    *p++ = '"';
    for (const char c : text) {
        if (c == '"' || c == '\\')
            *p++ = '\\';
        *p++ = c;
    }
    *p++ = '"';
    return p;
}

// `text` as a csv cell: quoted, a quote doubled, when it holds a comma or
// a quote.
inline char *CsvCell(char *p, std::string_view text)
{
    if (text.find_first_of(",\"") == std::string_view::npos)
        return text::Copy(p, text);
    *p++ = '"';
    for (const char c : text) {
        if (c == '"')
            *p++ = '"';
        *p++ = c;
    }
    *p++ = '"';
    return p;
}

// A signed decimal.
inline char *Signed(char *p, int64_t v)
{
    if (v < 0) {
        *p++ = '-';
        return text::Decimal(p, uint64_t(0) - uint64_t(v));
    }
    return text::Decimal(p, uint64_t(v));
}

// A box time in seconds, from microseconds (negative only for a clock set
// back a long way).
inline char *BoxSeconds(char *p, int64_t us) { return text::Seconds(p, us); }

} // namespace marker_text
