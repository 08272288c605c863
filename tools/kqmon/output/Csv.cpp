// --format csv: comma-separated values under a header line, for
// spreadsheets.
#include <string>

#include "../OutputQueue.h"
#include "../Summary.h"
#include "Formatter.h"
#include "Text.h"

using namespace text;

namespace {

class CsvFormat : public Formatter {
public:
    explicit CsvFormat(const FormatSettings &s) : s_(s) {}

    void Header(OutputQueue &out) override
    {
        std::string header = s_.showTime ? "time,box,kind,line,code,code_hex,value,event" : "box,kind,line,code,code_hex,value,event";
        out.Push(header + (s_.labels.Any() ? ",label\n" : "\n"));
    }

    void Event(OutputQueue &out, std::string_view time, const EventLine &e) override
    {
        char *p = Time(out.Begin(time.size() + 160), time);
        p = Decimal(p, e.box);
        *p++ = ',';
        p = Decimal(p, e.kind);
        *p++ = ',';
        p = Decimal(p, e.line);
        *p++ = ',';
        p = Decimal(p, e.code);
        *p++ = ',';
        p = Hex(p, e.code);
        *p++ = ',';
        p = Decimal(p, e.value);
        *p++ = ',';
        p = EventName(p, e.kind);
        // Names are letters, digits, '_', '-' and '.': never quoted.
        if (s_.labels.Any())
            p = Copy(Copy(p, ","), s_.labels.Of(e.key()));
        *p++ = '\n';
        out.End(p);
    }

    void StampFrame(OutputQueue &out, std::string_view time, unsigned box, uint32_t stamp) override
    {
        out.End(Stamp(Time(out.Begin(time.size() + 64), time), box, stamp, "stamp_frame", s_.labels.Any()));
    }

    void LastStamp(OutputQueue &out, unsigned box, uint32_t stamp) override
    {
        out.End(Stamp(Time(out.Begin(64), {}), box, stamp, "stamp", s_.labels.Any()));
    }

    void Summary(OutputQueue &out, const ::Summary &summary) override
    {
        const std::vector<SummaryField> fields = Summary::Fields(s_.showTime);
        std::string line = "box";
        for (const SummaryField &f : fields)
            line += "," + f.name;
        out.Push(line + "\n");
        for (unsigned b : summary.Boxes()) {
            line = std::to_string(b);
            for (const SummaryField &f : fields)
                line += "," + f.text(summary.box(b)).value_or("");
            out.Push(line + "\n");
        }
    }

private:
    // The time column: the arrival, or empty on lines that have none.
    char *Time(char *p, std::string_view time) const
    {
        if (s_.showTime) {
            p = Copy(p, time);
            *p++ = ',';
        }
        return p;
    }

    // A time stamp has no name: an empty label cell when the column is there.
    static char *Stamp(char *p, unsigned box, uint32_t stamp, std::string_view event, bool labelColumn)
    {
        p = Decimal(p, box);
        p = Copy(p, ",,,,,");
        p = Decimal(p, stamp);
        *p++ = ',';
        p = Copy(p, event);
        if (labelColumn)
            *p++ = ',';
        *p++ = '\n';
        return p;
    }

    FormatSettings s_;
};

} // namespace

std::unique_ptr<Formatter> MakeCsvFormat(const FormatSettings &settings)
{
    return std::make_unique<CsvFormat>(settings);
}
