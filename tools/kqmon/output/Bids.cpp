// --format bids: the events as a BIDS events.tsv, for neuroimaging and
// behavioural data sets: tab-separated under a header line, onset in
// seconds from the first byte of the run, "n/a" wherever there is no value
// (never an empty cell). `value` is the event code; `data` (a column BIDS
// lets a data set add) keeps the frame's value. The sidecar that describes
// the columns comes from BidsSidecar().
#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "../OutputQueue.h"
#include "../Summary.h"
#include "Bids.h"
#include "Formatter.h"
#include "Text.h"

using namespace text;

namespace {

class BidsFormat : public Formatter {
public:
    explicit BidsFormat(const FormatSettings &s) : s_(s) {}

    void Header(OutputQueue &out) override { out.Push("onset\tduration\tvalue\tbox\tkind\tline\tbox_time\tdata\n"); }

    void Event(OutputQueue &out, std::string_view time, const EventLine &e) override
    {
        char *p = out.Begin(time.size() + 128);
        p = Copy(p, time);
        p = Copy(p, "\tn/a\t");
        p = Decimal(p, e.code);
        *p++ = '\t';
        p = Decimal(p, e.box);
        *p++ = '\t';
        p = Decimal(p, e.kind);
        *p++ = '\t';
        // A start notice belongs to its box, not to a line.
        p = e.kind == 4 ? Copy(p, "n/a") : Decimal(p, e.line);
        *p++ = '\t';
        p = BoxTime(p, e.box);
        *p++ = '\t';
        p = Decimal(p, e.value);
        *p++ = '\n';
        out.End(p);
    }

    void Stamp(unsigned box, uint32_t stamp) override { stamps_[box] = stamp; }
    // An events file holds events; the box's clock is in box_time.
    void StampFrame(OutputQueue &, std::string_view, unsigned, uint32_t) override {}
    void LastStamp(OutputQueue &, unsigned, uint32_t) override {}

    // The summary as one more table of the same kind: a row a box.
    void Summary(OutputQueue &out, const ::Summary &summary) override
    {
        const std::vector<SummaryField> fields = Summary::Fields(s_.showTime);
        std::string line = "box";
        for (const SummaryField &f : fields)
            line += "\t" + f.name;
        out.Push(line + "\n");
        for (unsigned b : summary.Boxes()) {
            line = std::to_string(b);
            for (const SummaryField &f : fields)
                line += "\t" + f.text(summary.box(b)).value_or("n/a");
            out.Push(line + "\n");
        }
    }

private:
    // The box's last time stamp in seconds of its own clock; n/a before
    // its first time stamp or without its rate (--box-clock).
    char *BoxTime(char *p, unsigned box) const
    {
        if (!stamps_[box] || !s_.boxClocks[box])
            return Copy(p, "n/a");
        char text[48];
        const int n = std::snprintf(text, sizeof text, "%.6f", double(*stamps_[box]) / *s_.boxClocks[box]);
        return Copy(p, std::string_view(text, size_t(n)));
    }

    FormatSettings s_;
    std::array<std::optional<uint32_t>, 5> stamps_;
};

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

} // namespace

std::unique_ptr<Formatter> MakeBidsFormat(const FormatSettings &settings)
{
    return std::make_unique<BidsFormat>(settings);
}

std::string BidsSidecar(const std::array<std::optional<double>, 5> &boxClocks)
{
    std::string clocks;
    for (unsigned box = 0; box < boxClocks.size(); ++box)
        if (boxClocks[box]) {
            char text[64];
            std::snprintf(text, sizeof text, "%sbox %u: %g Hz", clocks.empty() ? "" : ", ", box, *boxClocks[box]);
            clocks += text;
        }
    const std::string boxTime =
        "The box's last time stamp before the event, in seconds of the box's own clock (time stamp divided by the "
        "clock's rate: " +
        (clocks.empty() ? std::string("none was given, so n/a throughout") : clocks + "; n/a for other boxes") +
        ", and n/a before the box's first time stamp). Events carry no time of their own: this is when the box "
        "last said what time it was, not when the event happened.";
    return "{\n"
           "  \"onset\": {\"Description\": \"When the bytes that completed the event reached the host, in seconds "
           "from the first byte of the run.\", \"Units\": \"s\"},\n"
           "  \"duration\": {\"Description\": \"The boxes report moments, not durations: n/a.\", \"Units\": \"s\"},\n"
           "  \"value\": {\"Description\": \"The event code: 0x200 + 4 * box + line for kind 2, 0x300 + 4 * box + "
           "line for kind 3, 0x400 + 4 * box for a start notice (low two bits of the box number).\"},\n"
           "  \"box\": {\"Description\": \"The box the event came from (0 to 3).\"},\n"
           "  \"kind\": {\"Description\": \"The kind of event.\", \"Levels\": {\"2\": \"event frame 0xE8 to 0xEB\", "
           "\"3\": \"event frame 0xEC to 0xEF\", \"4\": \"start notice: the box's first event since it was "
           "opened follows\"}},\n"
           "  \"line\": {\"Description\": \"The line of the event (low two bits of the frame's start byte); n/a "
           "for a start notice.\"},\n"
           "  \"box_time\": {\"Description\": " +
           Quoted(boxTime) +
           ", \"Units\": \"s\"},\n"
           "  \"data\": {\"Description\": \"The event's 32-bit value: the frame's value, or for a start notice the "
           "box's time stamp at that moment.\"}\n"
           "}\n";
}
