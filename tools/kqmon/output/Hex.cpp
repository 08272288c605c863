// --format hex: the raw bytes of each chunk as they arrived, per box, for
// checking wiring and framing. Frames are in brackets ({} for a time
// stamp's, [] for an event's), a noise byte follows a tilde; a frame that a
// chunk boundary cuts is left open on one line and closed on the next. A
// framing slip seen in the bytes (noise between frames, a frame begun inside
// another, a time stamp going backwards) gets a line of its own after the
// chunk's; one far off the box's clock needs the fit, and shows in
// --summary and --plot.
#include <array>
#include <vector>

#include "../FrameTracker.h"
#include "../OutputQueue.h"
#include "../SlipDetector.h"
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

    void Chunk(OutputQueue &out, std::string_view time, unsigned box, const unsigned char *bytes,
               size_t size) override
    {
        FrameTracker &frames = frames_[box];
        std::vector<Slip> slips;
        for (size_t at = 0; at < size; at += kBytesPerLine) {
            const size_t end = std::min(size, at + kBytesPerLine);
            char *p = Open(out.Begin(time.size() + 32 + (end - at) * 24), time, box);
            for (size_t i = at; i < end; ++i) {
                if (i > at)
                    *p++ = ' ';
                FrameTracker::Role role;
                p = Byte(p, frames, bytes[i], role);
                if (const auto slip = slips_[box].Byte(role, frames, bytes[i], 0))
                    slips.push_back(*slip);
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

    void Summary(OutputQueue &out, const ::Summary &summary) override
    {
        WriteSummaryTable(out, summary, s_.showTime);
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
    char *Byte(char *p, FrameTracker &frames, uint8_t b, FrameTracker::Role &role) const
    {
        role = frames.Step(b);
        const bool stamp = frames.IsStamp();
        if (role == FrameTracker::Noise) {
            if (s_.color)
                p = Copy(p, color::kNoise);
            *p++ = '~';
            p = HexByte(p, b);
            return s_.color ? Copy(p, color::kReset) : p;
        }
        if (s_.color)
            p = Copy(p, stamp ? color::kStamp : color::OfKind(frames.start() >= 0xEC ? 3 : 2));
        if (role == FrameTracker::Start)
            *p++ = stamp ? '{' : '[';
        p = HexByte(p, b);
        if (role == FrameTracker::Complete)
            *p++ = stamp ? '}' : ']';
        return s_.color ? Copy(p, color::kReset) : p;
    }

    FormatSettings s_;
    std::array<FrameTracker, 5> frames_;
    // Arrival times are not at hand here: slips are judged on the bytes.
    std::array<SlipDetector, 5> slips_{SlipDetector(false), SlipDetector(false), SlipDetector(false),
                                       SlipDetector(false), SlipDetector(false)};
};

} // namespace

extern const FormatEntry kHexFormat = {
    "hex", "the bytes as they arrive, frames and noise marked", [](const FormatSettings &s) -> std::unique_ptr<Formatter> {
        return std::make_unique<HexFormat>(s);
    },
    std::nullopt, /*color*/ true, /*labelColumn*/ nullptr, /*zero*/ false, /*sideFile*/ nullptr,
};
