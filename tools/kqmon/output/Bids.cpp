// --format bids: the events as a BIDS events.tsv, for neuroimaging and
// behavioural data sets: tab-separated under a header line, onset in
// seconds from the run's start (TimeText's zero) or from --zero (negative before
// it, as BIDS allows), "n/a" wherever there is no value (never an empty
// cell). `trial_type` is the name --label gave the event's line. `value` is
// the event code; `data` (a column BIDS lets a data set add) keeps the
// frame's value. The sidecar that describes the columns, events.json, is
// the file the format declares to keep beside a recording.
#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "Messages.h"
#include "OutputQueue.h"
#include "UtcTime.h"
#include "Delimited.h"
#include "Formats.h"
#include "Text.h"
#include "TimeText.h"

using namespace text;

namespace {

class BidsFormat : public DelimitedFormat {
public:
    explicit BidsFormat(const FormatSettings &s) : DelimitedFormat(s, '\t', "n/a") {}

    void Header(OutputQueue &out) override
    {
        HeaderLine(out, {"onset", "duration", TrialTypes() ? "trial_type" : "", "value", "box", "kind", "line",
                         "box_time", "data"});
    }

    void Event(OutputQueue &out, std::string_view time, const EventLine &e) override
    {
        if (s_.zero.event && !zero_) {
            if (e.key() == *s_.zero.event) {
                zero_ = e.arrival;
                WriteHeld(out);
            } else {
                Hold(e);
                return;
            }
        }
        char *p = out.Begin(time.size() + 192);
        if (s_.zero.time || s_.zero.event)
            p = Seconds(p, e.arrival - (s_.zero.time ? *s_.zero.time : *zero_));
        else
            p = Copy(p, time);
        out.End(Row(p, e));
    }

    // A marker's row: its label for trial_type, "marker" for its kind and
    // its fields for data; it has no code, box, line or box time.
    void Marker(OutputQueue &out, std::string_view time, const MarkerLine &m) override
    {
        if (s_.zero.event && !zero_) {
            std::string text(m.label.size() + m.fields.size() + 96, '\0');
            const char *const end = MarkerRow(text.data(), m);
            text.resize(size_t(end - text.data()));
            Hold(m.arrival, std::move(text));
            return;
        }
        char *p = out.Begin(time.size() + m.label.size() + m.fields.size() + 96);
        if (s_.zero.time)
            p = Seconds(p, m.arrival - *s_.zero.time);
        else if (s_.zero.event)
            p = Seconds(p, m.arrival - *zero_);
        else
            p = Copy(p, time);
        out.End(MarkerRow(p, m));
    }

    bool Finish(OutputQueue &out) override
    {
        if (s_.zero.event && !zero_ && (!held_.empty() || dropped_ > 0)) {
            out.reporter().Report("--zero " + KeyText(*s_.zero.event) + ": no such event came, so the onsets of the " +
                                  std::to_string(held_.size() + dropped_) +
                                  " events held for it are unknown and they are not written; replay the recording "
                                  "with another --zero");
            incomplete_ = true;
        }
        return !incomplete_;
    }

    // An events file holds events; the box's clock is in box_time.
    void Stamp(OutputQueue &, std::string_view, unsigned, uint32_t, StampLine) override {}

private:
    // Before the trigger an event's onset is not known yet, but the rest of
    // its row is (box_time is the box's time stamp now, not at the
    // trigger): the row is kept whole but for its onset. The last
    // kMaxHeld are kept; older ones are dropped and counted.
    static constexpr size_t kMaxHeld = 100000;
    struct Held {
        int64_t arrival;
        std::string rest; // from the tab after the onset to the line's end
    };

    void Hold(const EventLine &e)
    {
        char text[256];
        const char *const end = Row(text, e);
        Hold(e.arrival, std::string(text, size_t(end - text)));
    }
    void Hold(int64_t arrival, std::string rest)
    {
        if (held_.size() == kMaxHeld) {
            held_.pop_front();
            ++dropped_;
        }
        held_.push_back({arrival, std::move(rest)});
    }

    void WriteHeld(OutputQueue &out)
    {
        if (dropped_ > 0) {
            out.reporter().Report("--zero " + KeyText(*s_.zero.event) + ": " + std::to_string(dropped_) +
                                  " events before it were more than kqmon holds (" + std::to_string(kMaxHeld) +
                                  ") and are not written");
            incomplete_ = true;
        }
        for (const Held &h : held_) {
            char *p = out.Begin(32 + h.rest.size());
            p = Seconds(p, h.arrival - *zero_);
            out.End(Copy(p, h.rest));
        }
        held_ = {}; // gives the memory back
    }

    // The row after its onset, to its line's end.
    char *Row(char *p, const EventLine &e) const
    {
        p = Cell(Copy(Cell(p), missing_)); // duration
        if (TrialTypes()) {
            const std::string_view label = s_.labels.Of(e.key());
            p = Cell(Copy(p, label.empty() ? missing_ : label));
        }
        p = Cell(Decimal(p, e.code));
        p = Cell(Decimal(p, e.box));
        p = Cell(Decimal(p, e.kind));
        // A start notice belongs to its box, not to a line.
        p = Cell(e.kind == 4 ? Copy(p, missing_) : Decimal(p, e.line));
        p = Cell(BoxTime(p, e.boxStamp, s_.boxClocks[e.box]));
        p = Decimal(p, e.value);
        *p++ = '\n';
        return p;
    }

    char *MarkerRow(char *p, const MarkerLine &m) const
    {
        p = Cell(Copy(Cell(p), missing_)); // duration
        if (TrialTypes())
            p = Cell(Copy(p, m.label));
        for (int i = 0; i < 2; ++i) // value, box
            p = Cell(Copy(p, missing_));
        p = Cell(Copy(p, "marker"));
        for (int i = 0; i < 2; ++i) // line, box_time
            p = Cell(Copy(p, missing_));
        p = Copy(p, m.fields.empty() ? missing_ : m.fields);
        *p++ = '\n';
        return p;
    }

    // The trial_type column: --label's names, and markers' labels.
    bool TrialTypes() const { return s_.labels.Any() || s_.markers; }

    std::optional<int64_t> zero_; // the trigger's arrival (--zero B:K:L)
    std::deque<Held> held_;
    uint64_t dropped_ = 0;
    bool incomplete_ = false;
};

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// trial_type's levels: each name and the lines it was given to; a marker's
// label, which any experiment may send, is described rather than listed.
std::string TrialType(const EventLabels &labels, bool markers)
{
    if (!labels.Any() && !markers)
        return "";
    std::map<std::string, std::string, std::less<>> levels;
    for (unsigned box = 0; box < 5; ++box)
        for (unsigned kind = 2; kind <= 4; ++kind)
            for (unsigned line = 0; line < (kind == 4 ? 1u : 4u); ++line) {
                const std::string_view name = labels.Of({box, kind, line});
                if (name.empty())
                    continue;
                std::string &where = levels[std::string(name)];
                where += (where.empty() ? "" : "; ") + std::string("box ") + std::to_string(box) +
                         (kind == 4 ? ", start notice" : ", kind " + std::to_string(kind) + ", line " +
                                                             std::to_string(line));
            }
    std::string text;
    for (const auto &[name, where] : levels)
        text += (text.empty() ? "" : ", ") + Quoted(name) + ": " + Quoted(where);
    if (!labels.Any())
        return "  \"trial_type\": {\"Description\": \"A marker's label, as the experiment sent it; n/a for the "
               "boxes' events.\"},\n";
    return "  \"trial_type\": {\"Description\": \"The name --label gave the event's box, kind and line; n/a for "
           "events without one." +
           std::string(markers ? " A marker's row has its label, as the experiment sent it." : "") +
           "\", \"Levels\": {" + text + "}},\n";
}

// The rates given with --box-clock (box_time), the names of --label
// (trial_type) and the time zero (onset).
std::string Sidecar(const FormatSettings &settings)
{
    const std::array<std::optional<double>, 5> &boxClocks = settings.boxClocks;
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
    std::string zero = "the start of the run (of a replay: the session's start, or --from)";
    if (settings.zero.time)
        zero = FormatUtc(*settings.zero.time, 6) + " (--zero); negative before it";
    else if (settings.zero.event)
        zero = "the arrival of the first event of box " + std::to_string(settings.zero.event->box) + ", kind " +
               std::to_string(settings.zero.event->kind) + ", line " + std::to_string(settings.zero.event->line) +
               " (--zero " + KeyText(*settings.zero.event) + ", the run's trigger); negative before it";
    // What a marker's row holds, said only where the run takes markers, so
    // that a sidecar without them stays as it was.
    const bool m = settings.markers;
    const auto na = [m](const char *text) { return std::string(text) + (m ? " n/a for a marker." : ""); };
    return "{\n"
           "  \"onset\": {\"Description\": " +
           Quoted("When the bytes that completed the event reached the host, in seconds from " + zero + "." +
                  (m ? " A marker's: when it reached kqmon, on the same clock." : "")) +
           ", \"Units\": \"s\"},\n"
           "  \"duration\": {\"Description\": \"The boxes report moments, not durations: n/a.\", \"Units\": \"s\"},\n" +
           TrialType(settings.labels, settings.markers) +
           "  \"value\": {\"Description\": " +
           Quoted(na("The event code: 0x200 + 4 * box + line for kind 2, 0x300 + 4 * box + line for kind 3, 0x400 + "
                     "4 * box for a start notice (low two bits of the box number).")) +
           "},\n"
           "  \"box\": {\"Description\": " +
           Quoted(na("The box the event came from (0 to 3).")) +
           "},\n"
           "  \"kind\": {\"Description\": \"The kind of event.\", \"Levels\": {\"2\": \"event frame 0xE8 to 0xEB\", "
           "\"3\": \"event frame 0xEC to 0xEF\", \"4\": \"start notice: the box's first event since it was "
           "opened follows\"" +
           std::string(m ? ", \"marker\": \"a marker the experiment sent (kqmon --markers)\"" : "") +
           "}},\n"
           "  \"line\": {\"Description\": " +
           Quoted(na("The line of the event (low two bits of the frame's start byte); n/a for a start notice.")) +
           "},\n"
           "  \"box_time\": {\"Description\": " +
           Quoted(na(boxTime.c_str())) +
           ", \"Units\": \"s\"},\n"
           "  \"data\": {\"Description\": " +
           Quoted("The event's 32-bit value: the frame's value, or for a start notice the box's time stamp at that "
                  "moment." +
                  std::string(m ? " A marker's: its fields, as a JSON object; n/a when it has none." : "")) +
           "}\n"
           "}\n";
}

const SideFile kSidecar = {"events.json", "BIDS sidecar", Sidecar};

} // namespace

extern const FormatEntry kBidsFormat = {
    "bids", "a BIDS events.tsv (onset in seconds from the first byte)",
    [](const FormatSettings &s) -> std::unique_ptr<Formatter> { return std::make_unique<BidsFormat>(s); },
    FormatTime{TimeMode::Relative, "takes its onset from the arrival times, in seconds from the first byte"},
    /*color*/ false, /*labelColumn*/ "trial_type", /*zero*/ true, &kSidecar,
};
