// --format hex: the raw bytes of each chunk as they arrived, per box, for
// checking wiring and framing. Frames are in brackets ({} for a time
// stamp's, [] for an event's), a noise byte follows a tilde; a frame that a
// chunk boundary cuts is left open on one line and closed on the next. A
// framing slip (noise between frames, a frame begun inside another, a time
// stamp going backwards or, on a live box, far off the box's clock) gets a
// line of its own after the chunk's. The loop's framing stage says what
// each byte is; this only shows it.
#include <array>
#include <vector>

#include "OutputQueue.h"
#include "Color.h"
#include "Formats.h"
#include "Table.h"
#include "Text.h"

using namespace text;

namespace {

// Bytes per line: a long chunk goes on over several lines, each with the
// time and box, so that grep and sort keep working.
constexpr size_t kBytesPerLine = 16;

class HexFormat : public Formatter {
public:
    explicit HexFormat(const FormatSettings &s) : s_(s) {}

    void Header(OutputQueue &out) override
    {
        char *const line = out.Begin(s_.timeWidth + 96), *p = line;
        if (s_.showTime)
            p = PadTo(Copy(p, "time"), line, s_.timeWidth + 1);
        out.End(Copy(p, "box  bytes: [event frame] {time-stamp frame} ~noise\n"));
    }

    bool ShowsBytes() const override { return true; }
    void Chunk(OutputQueue &out, std::string_view time, unsigned box, const unsigned char *bytes,
               const FrameTracker::Role *roles, size_t size, const std::vector<Slip> &slips) override
    {
        for (size_t at = 0; at < size; at += kBytesPerLine) {
            const size_t end = std::min(size, at + kBytesPerLine);
            char *p = Open(out.Begin(time.size() + 32 + (end - at) * 24), time, box);
            for (size_t i = at; i < end; ++i) {
                if (i > at)
                    *p++ = ' ';
                p = Byte(p, starts_[box], bytes[i], roles[i]);
            }
            *p++ = '\n';
            out.End(p);
        }
        for (const Slip &slip : slips) {
            const std::string what = slip.What();
            char *p = Open(out.Begin(time.size() + 64 + what.size()), time, box);
            p = Copy(p, "! framing slip at byte ");
            p = Decimal(p, slip.offset);
            p = Copy(p, ": ");
            p = Copy(p, what);
            *p++ = '\n';
            out.End(p);
        }
    }

    // The events are what the bytes say; the bytes are shown.
    void Event(OutputQueue &, std::string_view, const EventLine &) override {}

    void Stamp(OutputQueue &out, std::string_view time, unsigned box, uint32_t stamp, StampLine line) override
    {
        char *p;
        if (line == StampLine::Frame) {
            p = Copy(Open(out.Begin(time.size() + 96), time, box), "time stamp ");
        } else {
            p = Copy(out.Begin(96), "box ");
            p = Copy(Decimal(p, box), " last time stamp ");
        }
        p = Hex8(p, stamp);
        *p++ = ' ';
        p = Decimal(p, stamp);
        *p++ = '\n';
        out.End(p);
    }

    // A marker between the chunks it came among, in the box column's place
    // a dash: it is no box's.
    void Marker(OutputQueue &out, std::string_view time, const MarkerLine &m) override
    {
        char *const line = out.Begin(time.size() + 2 * (m.label.size() + m.fields.size()) + 64), *p = line;
        if (s_.showTime)
            p = PadTo(Copy(p, time), line, s_.timeWidth + 1);
        p = Copy(p, "-    marker ");
        p = Copy(p, m.label);
        if (!m.fields.empty())
            p = Copy(Copy(p, " "), m.fields);
        *p++ = '\n';
        out.End(p);
    }

    void Summary(OutputQueue &out, const ::Summary &summary) override
    {
        WriteSummaryTable(out, summary, s_.showTime, s_.markers);
    }

private:
    char *Open(char *p, std::string_view time, unsigned box) const
    {
        const char *start = p;
        if (s_.showTime)
            p = PadTo(Copy(p, time), start, s_.timeWidth + 1);
        start = p;
        return PadTo(Decimal(p, box), start, 5);
    }

    // One byte with its marks, coloured by the frame it belongs to.
    // `start` is the start byte of the box's frame, kept across chunks.
    char *Byte(char *p, uint8_t &start, uint8_t b, FrameTracker::Role role) const
    {
        if (role == FrameTracker::Start)
            start = b;
        const bool stamp = frame_bytes::IsStamp(start);
        if (role == FrameTracker::Noise) {
            if (s_.color)
                p = Copy(p, color::kNoise);
            *p++ = '~';
            p = HexByte(p, b);
            return s_.color ? Copy(p, color::kReset) : p;
        }
        if (s_.color)
            p = Copy(p, stamp ? color::kStamp : color::OfKind(frame_bytes::IsKind2(start) ? 2 : 3));
        if (role == FrameTracker::Start)
            *p++ = stamp ? '{' : '[';
        p = HexByte(p, b);
        if (role == FrameTracker::Complete)
            *p++ = stamp ? '}' : ']';
        return s_.color ? Copy(p, color::kReset) : p;
    }

    FormatSettings s_;
    std::array<uint8_t, 5> starts_{};
};

} // namespace

extern const FormatEntry kHexFormat = {
    "hex", "the bytes as they arrive, frames and noise marked", [](const FormatSettings &s) -> std::unique_ptr<Formatter> {
        return std::make_unique<HexFormat>(s);
    },
    std::nullopt, /*color*/ true, /*labelColumn*/ nullptr, /*zero*/ false, /*sideFile*/ nullptr,
};
