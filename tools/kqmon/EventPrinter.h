#pragma once
#include <cstdint>
#include <string>

#include "Options.h"
#include "UtcTime.h"

class OutputQueue;

// Formats events and time stamps in the chosen format, one line each, into
// the output queue.
class EventPrinter {
public:
    // Without `printEvents` (--summary) the header and events are left out.
    EventPrinter(OutputQueue &out, Format format, bool showTime, bool printEvents = true);
    void Header();
    void Event(UtcMicros received, uint32_t code, uint32_t value);
    void Stamp(unsigned box, uint32_t stamp);

    // "2024-01-31T12:00:00.123Z": UTC, milliseconds.
    static std::string TimeText(UtcMicros t);

private:
    OutputQueue &out_;
    Format format_;
    bool showTime_;
    UtcMicros lastTime_;
    std::string timeText_;
    std::string line_;
    bool printEvents_;
};
