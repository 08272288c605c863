// --format table: aligned columns for people.
#include "Table.h"

#include <algorithm>
#include <string>

#include "OutputQueue.h"
#include "Summary.h"
#include "Color.h"
#include "Formats.h"
#include "MarkerText.h"
#include "Text.h"

using namespace text;

namespace {

class TableFormat : public Formatter {
public:
    explicit TableFormat(const FormatSettings &s) : s_(s) {}

    void Header(OutputQueue &out) override
    {
        char *const line = out.Begin(s_.timeWidth + 64), *p = line;
        if (s_.showTime)
            p = PadTo(Copy(p, "time"), line, s_.timeWidth + 1);
        const char *value = p = Copy(p, "box  kind  line  code   ");
        p = Copy(p, "value");
        if (s_.labels.Any())
            p = Copy(PadTo(p, value, kValueWidth), "label");
        *p++ = '\n';
        out.End(p);
    }

    // Every row has the same columns, so that a column is the same field on
    // every row (awk '{print $3}'): a start notice is kind 4 with its time
    // stamp as the value, a time stamp has "stamp" for its kind.
    void Event(OutputQueue &out, std::string_view time, const EventLine &e) override
    {
        char *p = Open(out.Begin(time.size() + 192), time, color::OfKind(e.kind));
        const char *field = p;
        p = PadTo(Decimal(p, e.box), field, 5);
        field = p;
        p = PadTo(Decimal(p, e.kind), field, 6);
        field = p;
        p = PadTo(Decimal(p, e.line), field, 6);
        field = p;
        p = PadTo(Hex(p, e.code), field, 7);
        field = p;
        p = Value(p, e.value);
        // An event without a name ends at its value, as without --label.
        const std::string_view label = s_.labels.Any() ? s_.labels.Of(e.key()) : std::string_view();
        if (!label.empty())
            p = Copy(PadTo(p, field, kValueWidth), label);
        out.End(Close(p));
    }

    void Stamp(OutputQueue &out, std::string_view time, unsigned box, uint32_t stamp, StampLine line) override
    {
        if (line == StampLine::Frame) {
            char *p = Open(out.Begin(time.size() + 128), time, color::kStamp);
            const char *field = p;
            p = PadTo(Decimal(p, box), field, 5);
            p = Copy(p, "stamp -     -      ");
            out.End(Close(Value(p, stamp)));
            return;
        }
        char *p = out.Begin(96);
        p = Copy(p, "box ");
        p = Decimal(p, box);
        p = Copy(p, " last time stamp ");
        p = Value(p, stamp);
        *p++ = '\n';
        out.End(p);
    }

    // A marker has no box, line or code: its kind column says "mark", and
    // its label and fields stand where an event's value does, then each
    // box's time at the marker where the box's clock is known.
    void Marker(OutputQueue &out, std::string_view time, const MarkerLine &m) override
    {
        char *p = Open(out.Begin(time.size() + marker_text::Room(m)), time, color::kReset);
        p = Copy(p, "-    mark  -     -      ");
        p = Copy(p, m.label);
        if (!m.fields.empty())
            p = Copy(Copy(p, " "), m.fields);
        for (unsigned box = 0; box < s_.boxClocks.size(); ++box)
            if (const auto us = MarkerBoxTime(m, box, s_.boxClocks[box])) {
                p = Copy(p, " box");
                p = Decimal(p, box);
                *p++ = '=';
                p = marker_text::BoxSeconds(p, *us);
            }
        out.End(Close(p));
    }

    void Summary(OutputQueue &out, const ::Summary &summary) override
    {
        WriteSummaryTable(out, summary, s_.showTime, s_.markers);
    }

private:
    // "0xFFFFFFFF 4294967295" and the spaces before the label.
    static constexpr size_t kValueWidth = 23;

    // The time column (relative times are of many widths), then the row's
    // colour.
    char *Open(char *p, std::string_view time, std::string_view colour) const
    {
        if (s_.showTime) {
            const char *start = p;
            p = PadTo(Copy(p, time), start, s_.timeWidth + 1);
        }
        return s_.color ? Copy(p, colour) : p;
    }
    char *Close(char *p) const
    {
        if (s_.color)
            p = Copy(p, color::kReset);
        *p++ = '\n';
        return p;
    }
    // The value in hex and in decimal.
    static char *Value(char *p, uint32_t value)
    {
        p = Hex8(p, value);
        *p++ = ' ';
        return Decimal(p, value);
    }

    FormatSettings s_;
};

std::string Pad(std::string text, size_t width, bool left)
{
    if (text.size() < width)
        text.insert(left ? text.end() : text.begin(), width - text.size(), ' ');
    return text;
}

} // namespace

std::string MarkerSummaryText(const Summary &summary, bool markers)
{
    const MarkerTally &m = summary.markers();
    if (!markers && m.taken == 0 && m.refused.empty())
        return "";
    std::string text = std::to_string(m.taken) + " taken";
    if (!m.refused.empty()) {
        text += ", " + std::to_string(m.Refused()) + " refused:";
        for (size_t i = 0; i < m.refused.size(); ++i)
            text += (i ? ", " : " ") + std::to_string(m.refused[i].second) + " " + m.refused[i].first;
    }
    return text;
}

void WriteSummaryTable(OutputQueue &out, const Summary &summary, bool showTime, bool markers)
{
    // One column per box, one row per field: five boxes fit a terminal,
    // twenty fields would not.
    const std::vector<SummaryField> fields = Summary::Fields(showTime);
    const std::vector<unsigned> shown = summary.Boxes();
    size_t labelWidth = 0, width = 5;
    for (const SummaryField &f : fields) {
        labelWidth = std::max(labelWidth, f.label.size());
        for (unsigned b : shown)
            width = std::max(width, f.Shown(summary.box(b)).value_or("-").size());
    }
    std::string line = Pad("", labelWidth, true);
    for (unsigned b : shown)
        line += "  " + Pad("box " + std::to_string(b), width, false);
    out.Push(line + "\n");
    for (const SummaryField &f : fields) {
        line = Pad(f.label, labelWidth, true);
        for (unsigned b : shown)
            line += "  " + Pad(f.Shown(summary.box(b)).value_or("-"), width, false);
        out.Push(line + "\n");
    }
    // The markers are the run's, not a box's: a line below the boxes'.
    const std::string m = MarkerSummaryText(summary, markers);
    if (!m.empty())
        out.Push("markers: " + m + "\n");
}

extern const FormatEntry kTableFormat = {
    "table", "aligned columns for reading", [](const FormatSettings &s) -> std::unique_ptr<Formatter> {
        return std::make_unique<TableFormat>(s);
    },
    std::nullopt, /*color*/ true, /*labelColumn*/ "label", /*zero*/ false, /*sideFile*/ nullptr,
};
