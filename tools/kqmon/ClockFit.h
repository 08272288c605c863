#pragma once
// A box's clock against the host's: the box's time stamps paired with when
// they arrived. Serial buffering only ever makes bytes late, never early, so
// the truth is the line under the cloud of points, not through its middle:
// the fit is the edge of the lower convex hull that lies above the mean box
// time (the line below every point that is highest there, i.e. the one that
// keeps the sum of the arrival delays smallest).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct StampArrival {
    uint32_t value = 0;     // the time-stamp frame's value, in box ticks
    int64_t arrivalUs = 0;  // host time of the chunk that completed it, µs since 1970
    bool excluded = false;  // known to be misframed: left out of the fit
};

struct ClockFit {
    // Below these the figures would be noise; `why` then says what is missing.
    static constexpr size_t kMinStamps = 5;
    static constexpr double kMinSpanS = 1;

    bool fitted = false;
    std::string why;       // when not fitted
    size_t stamps = 0;     // given
    size_t used = 0;       // in the fit: neither excluded by the caller nor far off the clock
    double spanS = 0;      // host seconds from the first used stamp to the last
    double rate = 0;       // fitted box ticks per host second
    double nominal = 0;    // the rate the box is meant to run at: given, or a round number near `rate`; 0 if none
    bool nominalGiven = false;
    std::optional<double> driftPpm;   // (rate / nominal - 1) * 1e6, with nominal
    double uncertaintyPpm = 0;        // how far the rate could be off, in ppm
    int64_t zeroUs = 0;               // host time (µs since 1970) at which the box clock read 0
    double usPerTick = 0;             // host µs per box tick, 1e6 / rate
    // Per stamp given, how late it arrived against the fitted line, in ms
    // (at least 0); empty for a stamp left out.
    std::vector<std::optional<double>> residualMs;
    double medianMs = 0, p99Ms = 0, maxMs = 0;
    int64_t maxAtUs = 0;   // arrival of the latest stamp
    double stampsPerS = 0; // used stamps per host second

    // Fits the clock. `givenRate` (ticks per second, --box-clock) names the
    // nominal rate; the fitted rate is measured either way.
    static ClockFit Fit(const std::vector<StampArrival> &stamps, std::optional<double> givenRate = std::nullopt);

    // The host time at which the box clock read `ticks` (unwrapped from
    // the last stamp's value), µs since 1970.
    int64_t HostUs(int64_t ticks) const;
};

// A rate with one or two significant digits, or a power of two, within
// 0.5 % of `rate`, else 0: boxes run on such clocks, and the difference is
// their drift.
double RoundRate(double rate);

// Stamps are 32-bit counters that wrap; each value is taken as the one
// nearest the previous, so a counter that wraps stays continuous.
int64_t Unwrap(int64_t previous, uint32_t value);
