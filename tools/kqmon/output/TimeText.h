#pragma once
// The arrival column's text, to the microsecond, in the chosen form. The
// events of one chunk share its arrival, so the text is made once per chunk.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "UtcTime.h"

struct MarkerLine;

enum class TimeMode {
    Utc,      // 2026-03-02T09:00:00.125000Z
    Local,    // 2026-03-02T10:00:00.125000+01:00
    Relative, // 12.345678: seconds since the run's start (Start)
    Epoch,    // 1772442000.125000: seconds since 1970
    Box,      // 123.456000: the box's last time stamp, in seconds of its clock (n/a without)
};

// A box's time: its time stamp in seconds of its own clock, at `ticksPerSecond`
// (--box-clock), as "123.456000"; "n/a" before its first stamp or without
// the rate. Rounded to the nearest microsecond (a tie away from zero), so
// that every format shows the same time for the same stamp.
char *BoxTime(char *p, const std::optional<uint32_t> &stamp, const std::optional<double> &ticksPerSecond);

class TimeText {
public:
    // `boxClocks`: each box's clock in ticks per second, for TimeMode::Box.
    explicit TimeText(TimeMode mode, const std::array<std::optional<double>, 5> &boxClocks = {})
        : mode_(mode), boxClocks_(boxClocks)
    {
    }

    // The widest text (relative times are padded to a run of a day).
    size_t Width() const;
    // Relative times count from the first time given: the run's start (a
    // live run's, or a replayed session's or window's), else its first byte.
    void Start(UtcMicros t)
    {
        if (!origin_)
            origin_ = Micros(t);
    }
    // A box's time stamp frame (TimeMode::Box shows the last).
    void Stamp(unsigned box, uint32_t stamp) { stamps_[box] = stamp; }
    // The time of a line of `box` whose bytes arrived at `t`.
    std::string_view Of(UtcMicros t, unsigned box = 0)
    {
        if (mode_ == TimeMode::Box)
            return OfBox(box);
        if (size_ == 0 || t != last_) {
            last_ = t;
            size_ = size_t(Format(text_, Micros(t)) - text_);
        }
        return {text_, size_};
    }

    // The time of a marker's line: its arrival, or with TimeMode::Box the
    // time at the marker of the first box with a rate and a stamp.
    std::string_view OfMarker(const MarkerLine &m);

private:
    static int64_t Micros(UtcMicros t) { return t.time_since_epoch().count(); }
    char *Format(char *p, int64_t us) const;
    std::string_view OfBox(unsigned box);

    TimeMode mode_;
    std::optional<int64_t> origin_;
    UtcMicros last_;
    char text_[48], box_[48];
    size_t size_ = 0;
    std::array<std::optional<double>, 5> boxClocks_;
    std::array<std::optional<uint32_t>, 5> stamps_;
};
