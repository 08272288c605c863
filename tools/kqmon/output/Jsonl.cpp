// --format jsonl: one JSON object a line, for programs.
#include <string>

#include "../OutputQueue.h"
#include "../Summary.h"
#include "Formatter.h"
#include "Text.h"

using namespace text;

namespace {

class JsonlFormat : public Formatter {
public:
    explicit JsonlFormat(const FormatSettings &s) : s_(s) {}

    void Event(OutputQueue &out, std::string_view time, const EventLine &e) override
    {
        char *p = Open(out.Begin(time.size() + 224), time);
        p = Copy(p, "\"box\":");
        p = Decimal(p, e.box);
        p = Copy(p, ",\"kind\":");
        p = Decimal(p, e.kind);
        p = Copy(p, ",\"line\":");
        p = Decimal(p, e.line);
        p = Copy(p, ",\"code\":");
        p = Decimal(p, e.code);
        p = Copy(p, ",\"code_hex\":\"");
        p = Hex(p, e.code);
        *p++ = '"';
        p = Copy(p, ",\"value\":");
        p = Decimal(p, e.value);
        p = Copy(p, ",\"event\":\"");
        p = EventName(p, e.kind);
        // Names are letters, digits, '_', '-' and '.': nothing to escape.
        if (s_.labels.Any())
            p = Copy(Copy(p, "\",\"label\":\""), s_.labels.Of(e.key()));
        out.End(Copy(p, "\"}\n"));
    }

    void StampFrame(OutputQueue &out, std::string_view time, unsigned box, uint32_t stamp) override
    {
        out.End(Stamp(Open(out.Begin(time.size() + 96), time), box, stamp, "stamp_frame"));
    }

    void LastStamp(OutputQueue &out, unsigned box, uint32_t stamp) override
    {
        out.End(Stamp(Open(out.Begin(96), {}), box, stamp, "stamp"));
    }

    void Summary(OutputQueue &out, const ::Summary &summary) override
    {
        const std::vector<SummaryField> fields = Summary::Fields(s_.showTime);
        for (unsigned b : summary.Boxes()) {
            std::string line = "{\"box\":" + std::to_string(b);
            for (const SummaryField &f : fields) {
                const auto text = f.text(summary.box(b));
                line += ",\"" + f.name + "\":" + (!text ? "null" : f.quoted ? "\"" + *text + "\"" : *text);
            }
            out.Push(line + ",\"event\":\"summary\"}\n");
        }
    }

private:
    char *Open(char *p, std::string_view time)
    {
        *p++ = '{';
        if (!time.empty()) {
            p = Copy(p, "\"time\":\"");
            p = Copy(p, time);
            p = Copy(p, "\",");
        }
        return p;
    }

    static char *Stamp(char *p, unsigned box, uint32_t stamp, std::string_view event)
    {
        p = Copy(p, "\"box\":");
        p = Decimal(p, box);
        p = Copy(p, ",\"value\":");
        p = Decimal(p, stamp);
        p = Copy(p, ",\"event\":\"");
        p = Copy(p, event);
        return Copy(p, "\"}\n");
    }

    FormatSettings s_;
};

} // namespace

std::unique_ptr<Formatter> MakeJsonlFormat(const FormatSettings &settings)
{
    return std::make_unique<JsonlFormat>(settings);
}
