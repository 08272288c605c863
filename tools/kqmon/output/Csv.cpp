// --format csv: comma-separated values under a header line, for
// spreadsheets.
#include "OutputQueue.h"
#include "Delimited.h"
#include "Formats.h"
#include "MarkerText.h"
#include "Text.h"

using namespace text;

namespace {

class CsvFormat : public DelimitedFormat {
public:
    explicit CsvFormat(const FormatSettings &s) : DelimitedFormat(s, ',', "") {}

    void Header(OutputQueue &out) override
    {
        HeaderLine(out, {s_.showTime ? "time" : "", "box", "kind", "line", "code", "code_hex", "value", "event",
                         Labelled() ? "label" : "", s_.markers ? "fields" : "", s_.markers ? "sent_us" : ""});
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
        if (Labelled())
            p = Copy(Cell(p), s_.labels.Of(e.key()));
        if (s_.markers)
            p = Cell(Cell(p));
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
        if (Labelled())
            p = Cell(p);
        if (s_.markers)
            p = Cell(Cell(p));
        *p++ = '\n';
        out.End(p);
    }

    // A marker's row: its label, fields and sender's clock in columns of
    // their own (there when the run takes markers), nothing in the event's.
    // A row has no room for the boxes' times at the marker.
    void Marker(OutputQueue &out, std::string_view time, const MarkerLine &m) override
    {
        char *p = Time(out.Begin(time.size() + marker_text::Room(m)), time);
        p = Copy(p, ",,,,,,marker");
        if (Labelled())
            p = marker_text::CsvCell(Cell(p), m.label);
        if (s_.markers) {
            p = marker_text::CsvCell(Cell(p), m.fields);
            p = Cell(p);
            if (m.sentUs)
                p = marker_text::Signed(p, *m.sentUs);
        }
        *p++ = '\n';
        out.End(p);
    }

private:
    // The label column: for --label's names, and for markers' labels.
    bool Labelled() const { return s_.labels.Any() || s_.markers; }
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
