// --format jsonl: one JSON object a line, for programs.
#include <string>

#include "OutputQueue.h"
#include "Summary.h"
#include "Formats.h"
#include "JsonlFields.h"
#include "MarkerText.h"
#include "Text.h"

using namespace text;

namespace {

class JsonlFormat : public Formatter {
public:
    explicit JsonlFormat(const FormatSettings &s) : s_(s) {}

    // Open starts the object and Begin reserves room for the time, the fixed fields and a 64-byte
    // label.
    void Event(OutputQueue &out, std::string_view time, const EventLine &e) override
    {
        // A label is at most 64 letters, digits, '_', '-' and '.': nothing
        // to escape.
        char *p = Open(out.Begin(time.size() + jsonl::kFieldsSize + 80), time);
        p = jsonl::EventFields(p, e);
        // The label field appears only when some --label was given, so output without labels keeps
        // its fields unchanged.
        if (s_.labels.Any())
            p = Copy(Copy(Copy(p, ",\"label\":\""), s_.labels.Of(e.key())), "\"");
        out.End(Copy(p, "}\n"));
    }

    // The last time stamps have no arrival: no time field.
    void Stamp(OutputQueue &out, std::string_view time, unsigned box, uint32_t stamp, StampLine line) override
    {
        // For StampLine::Last the caller's time is empty, so Open writes no time field.
        char *p = Open(out.Begin(time.size() + 96), time);
        p = jsonl::StampFields(p, box, stamp, line == StampLine::Frame ? "stamp_frame" : "stamp");
        out.End(Copy(p, "}\n"));
    }

    void Marker(OutputQueue &out, std::string_view time, const MarkerLine &m) override
    {
        char *p = Open(out.Begin(time.size() + marker_text::Room(m)), time);
        out.End(Copy(jsonl::MarkerFields(p, m, s_.boxClocks), "}\n"));
    }

    void Summary(OutputQueue &out, const ::Summary &summary) override
    {
        const std::vector<SummaryField> fields = Summary::Fields(s_.showTime);
        for (unsigned b : summary.Boxes()) {
            std::string line = "{\"box\":" + std::to_string(b);
            for (const SummaryField &f : fields) {
                const auto text = f.text(summary.box(b));
                // A missing value becomes JSON null; a quoted field is wrapped in quotes, so a
                // count of 3 stays 3 while a text value becomes "...".
                line += ",\"" + f.name + "\":" + (!text ? "null" : f.quoted ? "\"" + *text + "\"" : *text);
            }
            // The event field closes each line, as on event lines.
            out.Push(line + ",\"event\":\"summary\"}\n");
        }
        // The markers are the run's: a line of their own, with no box.
        const MarkerTally &m = summary.markers();
        // Same condition as the delimited formats: the markers line appears with --markers or once
        // any marker was taken or refused.
        if (s_.markers || m.taken > 0 || !m.refused.empty()) {
            std::string line = "{\"markers\":" + std::to_string(m.taken) + ",\"refused\":{";
            for (size_t i = 0; i < m.refused.size(); ++i) {
                // A refused label cut to 64 bytes, with every byte escaped, is at most 128 bytes
                // plus two quotes: 130, which fits in 160.
                char name[160];
                line += (i ? "," : "") +
                        std::string(name, marker_text::JsonString(name, m.refused[i].first.substr(0, 64))) + ":" +
                        std::to_string(m.refused[i].second);
            }
            out.Push(line + "},\"event\":\"markers_summary\"}\n");
        }
    }

private:
    // Leaves the object open, with a trailing comma after the time, so the caller's fields follow
    // directly.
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

    FormatSettings s_;
};

} // namespace

// No fixed time form and no colour; --label names go in the "label" field.
extern const FormatEntry kJsonlFormat = {
    "jsonl", "one JSON object a line", [](const FormatSettings &s) -> std::unique_ptr<Formatter> {
        return std::make_unique<JsonlFormat>(s);
    },
    std::nullopt, /*color*/ false, /*labelColumn*/ "label", /*zero*/ false, /*sideFile*/ nullptr,
};
