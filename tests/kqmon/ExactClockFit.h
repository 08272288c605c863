#pragma once
// The clock fit as kqmon made it when it kept every time stamp: exact, over
// all of them at once. kqmon now fits from bounded state (ClockFit.h); the
// tests hold its answers against these.
#include <optional>
#include <vector>

#include "ClockFit.h"

struct StampArrival {
    uint32_t value = 0;     // the time-stamp frame's value, in box ticks
    int64_t arrivalUs = 0;  // host time of the chunk that completed it, µs since 1970
    bool excluded = false;  // known to be misframed: left out of the fit
};

// `residuals`, when given: per stamp, how late it arrived against the
// fitted line in ms (at least 0), empty for a stamp left out.
ClockFit ExactClockFit(const std::vector<StampArrival> &stamps, std::optional<double> givenRate = std::nullopt,
                       std::vector<std::optional<double>> *residuals = nullptr);
