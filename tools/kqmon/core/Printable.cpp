/*
 * Printable copies text through, keeping printable ASCII and each valid UTF-8 sequence whose code
 * point is U+00A0 or above as they are. Everything else goes through Escaped, one escape for each
 * byte.
 */
#include "Printable.h"

namespace {

void Escaped(std::string &out, unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    switch (byte) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    // Any other byte becomes four characters in lowercase hex: 0x1B becomes \x1b, and a stray 0xC0
    // becomes \xc0.
    default: out += {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
    }
}

// The length of the valid UTF-8 sequence at the start of `s` (its code
// point in `code`), or 0.
size_t Utf8Length(std::string_view s, char32_t &code)
{
    const auto lead = static_cast<unsigned char>(s[0]);
    size_t length;
    char32_t least;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, least = 0x80, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, least = 0x800, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, least = 0x10000, code = lead & 0x07;
    else
        return 0;
    if (s.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(s[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms count as invalid (E0 80 80 decodes to 0, which is under 0x800), as do code
    // points past U+10FFFF and UTF-16 surrogates.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string Printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += char(byte);
            ++at;
            continue;
        }
        char32_t code = 0;
        const size_t length = byte >= 0x80 ? Utf8Length(text.substr(at), code) : 0;
        // C2 85 is valid UTF-8 but decodes to U+0085, a C1 control, so both its bytes are written
        // as \xc2\x85. An invalid sequence, or a byte under 0x80, moves on by one byte, so the
        // bytes after it are looked at anew.
        if (length == 0 || code < 0xA0) { // a control, or not UTF-8: byte by byte
            for (size_t i = 0; i < (length ? length : 1); ++i)
                Escaped(out, static_cast<unsigned char>(text[at + i]));
            at += length ? length : 1;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}
