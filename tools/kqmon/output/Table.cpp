// --format table: aligned columns for people.
#include "Table.h"

#include <algorithm>
#include <string>

#include "../OutputQueue.h"
#include "../Summary.h"
#include "Text.h"
#include "kqlib.h"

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
        p = Copy(p, "box  kind  line  value\n");
        out.End(p);
    }

    void Event(OutputQueue &out, std::string_view time, const EventLine &e) override
    {
        char *p = out.Begin(time.size() + 96);
        p = Time(p, time);
        const char *field = p;
        p = PadTo(Decimal(p, e.box), field, 5);
        if (e.kind == KQ_KIND_START) {
            p = Copy(p, "start notice, time stamp ");
        } else {
            field = p;
            p = PadTo(Decimal(p, e.kind), field, 6);
            field = p;
            p = PadTo(Decimal(p, e.line), field, 6);
        }
        p = Hex8(p, e.value);
        *p++ = ' ';
        p = Decimal(p, e.value);
        *p++ = '\n';
        out.End(p);
    }

    void StampFrame(OutputQueue &out, std::string_view time, unsigned box, uint32_t stamp) override
    {
        char *p = out.Begin(time.size() + 96);
        p = Time(p, time);
        p = Copy(p, "box ");
        p = Decimal(p, box);
        p = Copy(p, " time stamp ");
        p = Hex8(p, stamp);
        *p++ = ' ';
        p = Decimal(p, stamp);
        *p++ = '\n';
        out.End(p);
    }

    void LastStamp(OutputQueue &out, unsigned box, uint32_t stamp) override
    {
        char *p = out.Begin(96);
        p = Copy(p, "box ");
        p = Decimal(p, box);
        p = Copy(p, " last time stamp ");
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
    // The time column: relative times are of many widths.
    char *Time(char *p, std::string_view time) const
    {
        if (!s_.showTime)
            return p;
        const char *start = p;
        return PadTo(Copy(p, time), start, s_.timeWidth + 1);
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

void WriteSummaryTable(OutputQueue &out, const Summary &summary, bool showTime)
{
    // One column per box, one row per field: five boxes fit a terminal,
    // twenty fields would not.
    const std::vector<SummaryField> fields = Summary::Fields(showTime);
    const std::vector<unsigned> shown = summary.Boxes();
    size_t labelWidth = 0, width = 5;
    for (const SummaryField &f : fields) {
        labelWidth = std::max(labelWidth, f.label.size());
        for (unsigned b : shown)
            width = std::max(width, f.text(summary.box(b)).value_or("-").size());
    }
    std::string line = Pad("", labelWidth, true);
    for (unsigned b : shown)
        line += "  " + Pad("box " + std::to_string(b), width, false);
    out.Push(line + "\n");
    for (const SummaryField &f : fields) {
        line = Pad(f.label, labelWidth, true);
        for (unsigned b : shown)
            line += "  " + Pad(f.text(summary.box(b)).value_or("-"), width, false);
        out.Push(line + "\n");
    }
}

std::unique_ptr<Formatter> MakeTableFormat(const FormatSettings &settings)
{
    return std::make_unique<TableFormat>(settings);
}
