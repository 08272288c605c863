#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "Options.h"

// Writes events and time stamps in the chosen format, one per line.
class EventPrinter {
public:
    EventPrinter(FILE *out, Format format, bool showTime);
    void Header();
    void Event(const timespec &received, uint32_t code, uint32_t value);
    void Stamp(unsigned box, uint32_t stamp);

private:
    void Time(const timespec &t, const char *after);

    FILE *out_;
    Format format_;
    bool showTime_;
};
