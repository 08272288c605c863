/*
 * Turns each event and time stamp into one line of table, CSV or JSON-lines text and pushes it
 * onto the output queue. The constructor fixes the format, whether a time column leads each line,
 * and whether the header and events are printed at all. Stamp lines are printed either way. Header
 * is meant to go out once, before the first Event, and Jsonl gets no header. Event keeps the last
 * formatted arrival time and one reused line buffer between calls, so a run of events sharing an
 * arrival formats the time only once.
 */
#include "EventPrinter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "OutputQueue.h"
#include "UtcTime.h"
#include "kqlib.h"

namespace {

// Any kind other than the three listed is named unknown rather than rejected, so every event still
// gets a line.
const char *EventName(unsigned kind)
{
    switch (kind) {
    case KQ_KIND_EVENT2: return "event2";
    case KQ_KIND_EVENT3: return "event3";
    case KQ_KIND_START: return "start";
    default: return "unknown";
    }
}

// Appends printf-style text (lines here are short).
void Append(std::string &line, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text would have had. When that exceeds 255, the min
    // below keeps only what fit, so an over-long line is cut short. A negative result appends
    // nothing.
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0)
        line.append(text, std::min(size_t(n), sizeof text - 1));
}

} // namespace

EventPrinter::EventPrinter(OutputQueue &out, Format format, bool showTime, bool printEvents)
    : out_(out), format_(format), showTime_(showTime), printEvents_(printEvents)
{
}

std::string EventPrinter::TimeText(UtcMicros t) { return FormatUtc(t.time_since_epoch().count(), 3); }

void EventPrinter::Header()
{
    if (!printEvents_)
        return;
    std::string line;
    switch (format_) {
    case Format::Table:
        if (showTime_)
            Append(line, "%-24s ", "time");
        // The printf widths in Event pad box to 4 columns and kind and line to 5, which lines
        // these columns up with the header.
        line += "box  kind  line  value\n";
        break;
    case Format::Csv:
        // The header has seven columns with the time and six without; Event and Stamp write the
        // same number of fields.
        line = showTime_ ? "time,box,kind,line,code,value,event\n" : "box,kind,line,code,value,event\n";
        break;
    case Format::Jsonl:
        return;
    }
    out_.Push(line);
}

void EventPrinter::Event(UtcMicros received, uint32_t code, uint32_t value)
{
    if (!printEvents_)
        return;
    const unsigned kind = kq_event_kind(code), box = kq_event_box(code), line = kq_event_line(code);
    // The events of one chunk share its arrival time: format it once.
    if (showTime_ && (timeText_.empty() || received != lastTime_)) {
        timeText_ = TimeText(received);
        lastTime_ = received;
    }
    const std::string &time = timeText_;
    // One buffer for every line: a line of its own would cost an allocation.
    std::string &text = line_;
    text.clear();
    switch (format_) {
    case Format::Table:
        if (showTime_)
            text.append(time).push_back(' ');
        // A start notice has no line to show; its value is the box's time stamp at that moment,
        // printed in hex and decimal.
        if (kind == KQ_KIND_START)
            Append(text, "%-4u start notice, time stamp 0x%08X %u\n", box, value, value);
        else
            Append(text, "%-4u %-5u %-5u 0x%08X %u\n", box, kind, line, value, value);
        break;
    case Format::Csv:
        if (showTime_)
            text.append(time).push_back(',');
        // CSV carries the raw code as well as the kind and line taken from it, so no information
        // from the code is lost.
        Append(text, "%u,%u,%u,%u,%u,%s\n", box, kind, line, code, value, EventName(kind));
        break;
    case Format::Jsonl:
        text = "{";
        if (showTime_)
            text.append("\"time\":\"").append(time).append("\",");
        Append(text, "\"box\":%u,\"kind\":%u,\"line\":%u,\"code\":%u,\"value\":%u,\"event\":\"%s\"}\n", box, kind,
               line, code, value, EventName(kind));
        break;
    }
    out_.Push(text);
}

// Unlike Header and Event, Stamp does not check printEvents_, so stamps print even under
// --summary.
void EventPrinter::Stamp(unsigned box, uint32_t stamp)
{
    std::string text;
    switch (format_) {
    case Format::Table:
        Append(text, "box %u last time stamp 0x%08X %u\n", box, stamp, stamp);
        break;
    case Format::Csv:
        // With a time column, the line starts with an empty time field so that box stays in the
        // second column. Kind, line and code are left empty, and value holds the stamp. For box 2
        // and stamp 500 this gives ",2,,,,500,stamp".
        Append(text, "%s%u,,,,%u,stamp\n", showTime_ ? "," : "", box, stamp);
        break;
    case Format::Jsonl:
        Append(text, "{\"box\":%u,\"value\":%u,\"event\":\"stamp\"}\n", box, stamp);
        break;
    }
    out_.Push(text);
}
