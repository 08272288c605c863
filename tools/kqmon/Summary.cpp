#include "Summary.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "UtcTime.h"
#include "kqlib.h"

namespace {

bool IsStartByte(uint8_t b) { return b == 0xFF || (b >= 0xE8 && b <= 0xEF); }

// One field of the summary: a name for JSON and CSV, a label for the table,
// and its text for a box; an absent value is empty (null in JSON).
struct Field {
    std::string name, label;
    std::function<std::optional<std::string>(const BoxTally &)> text;
    bool quoted = false; // a JSON string rather than a number
};

std::optional<std::string> Number(uint64_t n) { return std::to_string(n); }
std::optional<std::string> Stamp(const std::optional<uint32_t> &v)
{
    return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}
std::optional<std::string> Time(const std::optional<int64_t> &us)
{
    return us ? std::optional<std::string>(FormatUtc(*us, 3)) : std::nullopt;
}

// From the earliest arrival to the latest, in whole milliseconds. Unsigned:
// the difference of any two times fits, however far apart.
std::optional<std::string> SpanMs(const BoxTally &t)
{
    if (!t.firstArrivalUs)
        return std::nullopt;
    return Number((uint64_t(t.latestArrivalUs) - uint64_t(t.earliestArrivalUs)) / 1000);
}

std::vector<Field> Fields(bool showTime)
{
    std::vector<Field> f = {
        {"bytes", "bytes received", [](const BoxTally &t) { return Number(t.bytes); }},
        {"noise", "noise bytes", [](const BoxTally &t) { return Number(t.noise); }},
        {"stamp_frames", "time-stamp frames", [](const BoxTally &t) { return Number(t.stampFrames); }},
        {"start_notices", "start notices", [](const BoxTally &t) { return Number(t.startNotices); }},
    };
    for (unsigned kind = 2; kind <= 3; ++kind)
        for (unsigned line = 0; line < 4; ++line)
            f.push_back({"kind" + std::to_string(kind) + "_line" + std::to_string(line),
                         "kind " + std::to_string(kind) + " line " + std::to_string(line),
                         [kind, line](const BoxTally &t) { return Number(t.events[kind - 2][line]); }});
    f.push_back({"first_stamp", "first time stamp", [](const BoxTally &t) { return Stamp(t.firstStamp); }});
    f.push_back({"last_stamp", "last time stamp", [](const BoxTally &t) { return Stamp(t.lastStamp); }});
    if (showTime) {
        f.push_back({"first_arrival", "first arrival", [](const BoxTally &t) { return Time(t.firstArrivalUs); },
                     true});
        f.push_back({"last_arrival", "last arrival", [](const BoxTally &t) { return Time(t.lastArrivalUs); },
                     true});
        f.push_back({"arrival_span_ms", "arrival span (ms)", SpanMs});
    }
    return f;
}

std::string Pad(std::string text, size_t width, bool left)
{
    if (text.size() < width)
        text.insert(left ? text.end() : text.begin(), width - text.size(), ' ');
    return text;
}

} // namespace

void Summary::Bytes(unsigned box, int64_t timeUs, const unsigned char *bytes, size_t size)
{
    BoxTally &t = boxes_[box];
    t.seen = true;
    if (size == 0)
        return;
    t.bytes += size;
    if (!t.firstArrivalUs) {
        t.firstArrivalUs = timeUs;
        t.earliestArrivalUs = t.latestArrivalUs = timeUs;
    }
    t.lastArrivalUs = timeUs;
    t.earliestArrivalUs = std::min(t.earliestArrivalUs, timeUs);
    t.latestArrivalUs = std::max(t.latestArrivalUs, timeUs);
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = bytes[i];
        if (t.frameFill == 0) {
            if (!IsStartByte(b)) {
                ++t.noise;
                continue;
            }
            t.frameStart = b;
            t.frameValue = 0;
            t.frameFill = 1;
            continue;
        }
        t.frameValue |= uint32_t(b) << (8 * (t.frameFill - 1));
        if (++t.frameFill < 5)
            continue;
        t.frameFill = 0;
        if (t.frameStart == 0xFF) {
            ++t.stampFrames;
            if (!t.firstStamp)
                t.firstStamp = t.frameValue;
            t.lastStamp = t.frameValue;
        }
    }
}

void Summary::Event(uint32_t code)
{
    BoxTally &t = boxes_[kq_event_box(code)];
    const unsigned kind = kq_event_kind(code);
    if (kind == KQ_KIND_START)
        ++t.startNotices;
    else if (kind == KQ_KIND_EVENT2 || kind == KQ_KIND_EVENT3)
        ++t.events[kind - KQ_KIND_EVENT2][kq_event_line(code)];
}

std::string Summary::Format(::Format format, bool showTime) const
{
    const std::vector<Field> fields = Fields(showTime);
    std::vector<unsigned> shown;
    for (unsigned b = 0; b < boxes_.size(); ++b)
        if (boxes_[b].seen)
            shown.push_back(b);

    std::string out;
    switch (format) {
    case ::Format::Table: {
        // One column per box, one row per field: five boxes fit a terminal,
        // twenty fields would not.
        size_t labelWidth = 0, width = 5;
        for (const Field &f : fields) {
            labelWidth = std::max(labelWidth, f.label.size());
            for (unsigned b : shown)
                width = std::max(width, f.text(boxes_[b]).value_or("-").size());
        }
        out += Pad("", labelWidth, true);
        for (unsigned b : shown)
            out += "  " + Pad("box " + std::to_string(b), width, false);
        out += "\n";
        for (const Field &f : fields) {
            out += Pad(f.label, labelWidth, true);
            for (unsigned b : shown)
                out += "  " + Pad(f.text(boxes_[b]).value_or("-"), width, false);
            out += "\n";
        }
        break;
    }
    case ::Format::Jsonl:
        for (unsigned b : shown) {
            out += "{\"box\":" + std::to_string(b);
            for (const Field &f : fields) {
                const auto text = f.text(boxes_[b]);
                out += ",\"" + f.name + "\":" + (!text ? "null" : f.quoted ? "\"" + *text + "\"" : *text);
            }
            out += ",\"event\":\"summary\"}\n";
        }
        break;
    case ::Format::Csv:
        out += "box";
        for (const Field &f : fields)
            out += "," + f.name;
        out += "\n";
        for (unsigned b : shown) {
            out += std::to_string(b);
            for (const Field &f : fields)
                out += "," + f.text(boxes_[b]).value_or("");
            out += "\n";
        }
        break;
    }
    return out;
}
