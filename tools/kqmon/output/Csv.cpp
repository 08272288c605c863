// --format csv: comma-separated values under a header line, for
// spreadsheets.
#include "OutputQueue.h"
#include "Delimited.h"
#include "Formats.h"
#include "Text.h"

using namespace text;

namespace {

class CsvFormat : public DelimitedFormat {
public:
    explicit CsvFormat(const FormatSettings &s) : DelimitedFormat(s, ',', "") {}

    void Header(OutputQueue &out) override
    {
        HeaderLine(out, {s_.showTime ? "time" : "", "box", "kind", "line", "code", "code_hex", "value", "event",
                         s_.labels.Any() ? "label" : ""});
    }

    void Event(OutputQueue &out, std::string_view time, const EventLine &e) override
    {
        char *p = Time(out.Begin(time.size() + 160), time);
        p = Cell(Decimal(p, e.box));
        p = Cell(Decimal(p, e.kind));
        p = Cell(Decimal(p, e.line));
        p = Cell(Decimal(p, e.code));
        p = Cell(Hex(p, e.code));
        p = Cell(Decimal(p, e.value));
        p = EventName(p, e.kind);
        // Names are letters, digits, '_', '-' and '.': never quoted.
        if (s_.labels.Any())
            p = Copy(Cell(p), s_.labels.Of(e.key()));
        *p++ = '\n';
        out.End(p);
    }

    // A time stamp has no name: an empty label cell when the column is
    // there. The last time stamps have no arrival: an empty time cell.
    void Stamp(OutputQueue &out, std::string_view time, unsigned box, uint32_t stamp, StampLine line) override
    {
        char *p = Time(out.Begin(time.size() + 64), time);
        p = Decimal(p, box);
        p = Copy(p, ",,,,,");
        p = Cell(Decimal(p, stamp));
        p = Copy(p, line == StampLine::Frame ? "stamp_frame" : "stamp");
        if (s_.labels.Any())
            p = Cell(p);
        *p++ = '\n';
        out.End(p);
    }

private:
    // The time column: the arrival, or empty on lines that have none.
    char *Time(char *p, std::string_view time) const { return s_.showTime ? Cell(Copy(p, time)) : p; }
};

} // namespace

extern const FormatEntry kCsvFormat = {
    "csv", "comma-separated values under a header line", [](const FormatSettings &s) -> std::unique_ptr<Formatter> {
        return std::make_unique<CsvFormat>(s);
    },
    std::nullopt, /*color*/ false, /*labelColumn*/ "label", /*zero*/ false, /*sideFile*/ nullptr,
};
