#include "EventPrinter.h"

#include "kqlib.h"

namespace {

const char *EventName(unsigned kind)
{
    switch (kind) {
    case KQ_KIND_EVENT2: return "event2";
    case KQ_KIND_EVENT3: return "event3";
    case KQ_KIND_START: return "start";
    default: return "unknown";
    }
}

} // namespace

EventPrinter::EventPrinter(FILE *out, Format format, bool showTime)
    : out_(out), format_(format), showTime_(showTime)
{
}

void EventPrinter::Time(const timespec &t, const char *after)
{
    if (!showTime_)
        return;
    struct tm utc;
    gmtime_r(&t.tv_sec, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::fprintf(out_, "%s.%03ldZ%s", text, long(t.tv_nsec / 1000000), after);
}

void EventPrinter::Header()
{
    switch (format_) {
    case Format::Table:
        if (showTime_)
            std::fprintf(out_, "%-24s ", "time");
        std::fprintf(out_, "box  kind  line  value\n");
        break;
    case Format::Csv:
        std::fprintf(out_, "%sbox,kind,line,code,value,event\n", showTime_ ? "time," : "");
        break;
    case Format::Jsonl:
        break;
    }
}

void EventPrinter::Event(const timespec &received, uint32_t code, uint32_t value)
{
    const unsigned kind = kq_event_kind(code), box = kq_event_box(code), line = kq_event_line(code);
    switch (format_) {
    case Format::Table:
        Time(received, " ");
        if (kind == KQ_KIND_START)
            std::fprintf(out_, "%-4u start notice, time stamp 0x%08X %u\n", box, value, value);
        else
            std::fprintf(out_, "%-4u %-5u %-5u 0x%08X %u\n", box, kind, line, value, value);
        break;
    case Format::Csv:
        Time(received, ",");
        std::fprintf(out_, "%u,%u,%u,%u,%u,%s\n", box, kind, line, code, value, EventName(kind));
        break;
    case Format::Jsonl:
        std::fprintf(out_, "{");
        if (showTime_) {
            std::fprintf(out_, "\"time\":\"");
            Time(received, "\",");
        }
        std::fprintf(out_, "\"box\":%u,\"kind\":%u,\"line\":%u,\"code\":%u,\"value\":%u,\"event\":\"%s\"}\n",
                     box, kind, line, code, value, EventName(kind));
        break;
    }
}

void EventPrinter::Stamp(unsigned box, uint32_t stamp)
{
    switch (format_) {
    case Format::Table:
        std::fprintf(out_, "box %u last time stamp 0x%08X %u\n", box, stamp, stamp);
        break;
    case Format::Csv:
        std::fprintf(out_, "%s%u,,,,%u,stamp\n", showTime_ ? "," : "", box, stamp);
        break;
    case Format::Jsonl:
        std::fprintf(out_, "{\"box\":%u,\"value\":%u,\"event\":\"stamp\"}\n", box, stamp);
        break;
    }
}
