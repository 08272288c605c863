#pragma once
// The fields of --format jsonl's lines, written as Text.h's helpers write:
// the printed lines and the published messages (Publisher.h) carry the same.
#include <cstdint>
#include <string_view>

#include "Formatter.h"
#include "MarkerText.h"
#include "Text.h"

namespace jsonl {

// Room the fields below take at most.
constexpr size_t kFieldsSize = 160;

// "box":0,"kind":2,"line":1,"code":..,"code_hex":"0x..","value":..,"event":"event2"
inline char *EventFields(char *p, const EventLine &e)
{
    using namespace text;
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
    *p++ = '"';
    return p;
}

// "box":0,"value":..,"event":"stamp_frame" (or `event`)
inline char *StampFields(char *p, unsigned box, uint32_t stamp, std::string_view event)
{
    using namespace text;
    p = Copy(p, "\"box\":");
    p = Decimal(p, box);
    p = Copy(p, ",\"value\":");
    p = Decimal(p, stamp);
    p = Copy(p, ",\"event\":\"");
    p = Copy(p, event);
    *p++ = '"';
    return p;
}

// "event":"marker","label":"..","fields":{..},"sent_us":..|null, then
// "box_time":{"0":12.345678,..} when any box's time at the marker is known
// (MarkerBoxTime; boxes without one are left out).
inline char *MarkerFields(char *p, const MarkerLine &m, const std::array<std::optional<double>, 5> &boxClocks)
{
    using namespace text;
    p = Copy(p, "\"event\":\"marker\",\"label\":");
    p = marker_text::JsonString(p, m.label);
    p = Copy(p, ",\"fields\":");
    p = Copy(p, m.fields.empty() ? std::string_view("{}") : m.fields);
    p = Copy(p, ",\"sent_us\":");
    p = m.sentUs ? marker_text::Signed(p, *m.sentUs) : Copy(p, "null");
    bool any = false;
    for (unsigned box = 0; box < boxClocks.size(); ++box)
        if (const auto us = MarkerBoxTime(m, box, boxClocks[box])) {
            p = Copy(p, any ? ",\"" : ",\"box_time\":{\"");
            any = true;
            p = Decimal(p, box);
            p = Copy(p, "\":");
            p = marker_text::BoxSeconds(p, *us);
        }
    if (any)
        *p++ = '}';
    return p;
}

} // namespace jsonl
