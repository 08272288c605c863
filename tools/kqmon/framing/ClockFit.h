#pragma once
// A box's clock against the host's: the box's time stamps paired with when
// they arrived. Serial buffering only ever makes bytes late, never early, so
// the truth is the line under the cloud of points, not through its middle:
// the fit is the edge of the lower convex hull that lies above the mean box
// time (the line below every point that is highest there, i.e. the one that
// keeps the sum of the arrival delays smallest).
//
// kqmon runs for weeks, so the fit keeps no stamp beyond its first few
// thousand: ClockFitter follows the stamps in bounded state and makes the
// fit from it whenever asked (docs/timing.md says what that costs in
// accuracy).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    // How late the used stamps arrived against the fitted line, in ms (at least 0).
    double medianMs = 0, p99Ms = 0, maxMs = 0;
    int64_t maxAtUs = 0;   // arrival of the latest stamp
    double stampsPerS = 0; // used stamps per host second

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

// Lateness in µs, counted in bins: 1 µs wide up to 512 µs, then 256 to
// each doubling (none wider than 0.4 % of its values) up to 2^24 µs; the
// same for values below a line, which a line that is still moving leaves.
class DelayHistogram {
public:
    void Add(double us, uint64_t count = 1);
    uint64_t total() const { return total_; }
    // Adds `other`'s values moved by `shiftUs`; values below 0 become 0 when
    // `clampAtZero`.
    void AddShifted(const DelayHistogram &other, double shiftUs, bool clampAtZero);
    // The smallest value with at least `share` of them at or below it (the
    // middle of its bin).
    double Percentile(double share) const;
    size_t bytes() const { return counts_.capacity() * sizeof(uint32_t); }

private:
    static constexpr int kLinear = 512, kPerOctave = 256, kOctaves = 15;
    static constexpr int kSide = kLinear + kOctaves * kPerOctave;
    static int Index(double us);
    static double Middle(int index);
    std::vector<uint32_t> counts_; // below the line (mirrored), then at or above it
    uint64_t total_ = 0;
};

// Follows one box's stamps in state that does not grow with their number,
// and fits the clock from it. The first kWarmUp stamps are kept as they
// are: they give the first line, from which later stamps are judged; a run
// that ends before gets the fit of every stamp.
class ClockFitter {
public:
    static constexpr size_t kWarmUp = 4096;
    static constexpr size_t kBins = 1024;      // spans of box time, each with its earliest and latest stamp
    static constexpr size_t kMaxColumns = 32;  // lateness histograms, each against its own line

    // A time-stamp frame's value and the host time of the chunk that
    // completed it, µs since 1970; `excluded`: known to be misframed.
    void Add(uint32_t value, int64_t arrivalUs, bool excluded = false);
    // The fit of the stamps so far. `givenRate` (ticks per second,
    // --box-clock) names the nominal rate; the fitted rate is measured
    // either way.
    ClockFit Fit(std::optional<double> givenRate = std::nullopt) const;
    // Heap memory held, which the tests bound.
    size_t StateBytes() const;

private:
    struct Point {
        int64_t x, y; // box ticks from the first stamp, host µs from its arrival
    };
    struct Line {
        long double slope = 0, at0 = 0; // host µs per tick, host µs at tick 0
        long double At(long double x) const { return at0 + slope * x; }
        // How late `p` is against the line, in µs: in doubles, which hold it
        // to a few nanoseconds for a year after the first stamp.
        double Late(const Point &p) const { return double(p.y) - (double(at0) + double(slope) * double(p.x)); }
    };
    struct Bin {
        bool used = false;
        Point low, high; // the earliest and latest against the line of the time
    };
    struct Column {
        Line line;
        int64_t xLo = 0, xHi = 0;
        uint64_t n = 0, closeAt = 0;
        DelayHistogram lateness;
    };
    // The state once the first line is known.
    struct Settled {
        Line line;            // the best line so far
        long double centreUs; // the usual lateness against it, for judging stamps
        uint64_t used = 0, sinceRefresh = 0;
        long double sumX = 0;
        int64_t xMin = 0, xMax = 0, yMin = 0, yMax = 0;
        int64_t binLo = 0, binWidth = 1;
        std::vector<Bin> bins;
        std::vector<Column> columns;
    };
    struct Outcome {
        std::optional<Settled> settled;
        std::string why;
        size_t used = 0;
        double spanS = 0;
    };

    static Outcome Settle(const std::vector<Point> &points);
    static void Take(Settled &s, const Point &p);
    static void PutInBin(Settled &s, const Point &p);
    static std::optional<Line> LowerLine(const Settled &s);
    static void Refresh(Settled &s);
    static void OpenColumn(Settled &s, int64_t x);

    size_t stamps_ = 0;
    std::optional<int64_t> last_;
    int64_t x0_ = 0, y0_ = 0;
    std::vector<Point> warmUp_;
    std::optional<Settled> settled_;
};
