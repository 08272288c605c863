#include "ExactClockFit.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace {

// How far a stamp may lie off the first, rough line before it is taken
// for a misframed value rather than a late arrival: bytes are never early,
// and a host that holds them back for more than this is not measuring time.
constexpr double kEarlyUs = 1e6, kLateUs = 10e6;

struct Point {
    size_t index; // into the stamps given
    long double x, y; // box ticks and host µs, from the first used stamp
};

template <class T> T Median(std::vector<T> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Nearest rank: the smallest value with at least `share` of them at or below it.
double Percentile(const std::vector<double> &sorted, double share)
{
    const size_t rank = size_t(std::ceil(share * double(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

long double Cross(const Point &o, const Point &a, const Point &b)
{
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// A slope that outliers cannot drag: the median of the slopes between each
// stamp and the one half the stamps later.
std::optional<long double> RoughSlope(const std::vector<Point> &p)
{
    const size_t half = p.size() / 2;
    std::vector<long double> slopes;
    for (size_t i = 0; i + half < p.size(); ++i)
        if (p[i + half].x != p[i].x)
            slopes.push_back((p[i + half].y - p[i].y) / (p[i + half].x - p[i].x));
    if (slopes.empty())
        return std::nullopt;
    return Median(slopes);
}

std::string TooFew(size_t n)
{
    return "too few stamps (" + std::to_string(n) + " of " + std::to_string(ClockFit::kMinStamps) + ")";
}

} // namespace

ClockFit ExactClockFit(const std::vector<StampArrival> &stamps, std::optional<double> givenRate,
                       std::vector<std::optional<double>> *residuals)
{
    ClockFit fit;
    fit.stamps = stamps.size();
    std::vector<std::optional<double>> residualMs(stamps.size());
    if (givenRate) {
        fit.nominal = *givenRate;
        fit.nominalGiven = true;
    }

    // Box ticks unwrapped past the counter's wrap, relative to the first
    // stamp kept; host µs relative to its arrival.
    std::vector<Point> points;
    std::optional<int64_t> last;
    int64_t x0 = 0, y0 = 0;
    for (size_t i = 0; i < stamps.size(); ++i) {
        if (stamps[i].excluded)
            continue;
        const int64_t x = last ? Unwrap(*last, stamps[i].value) : stamps[i].value;
        if (!last) {
            x0 = x;
            y0 = stamps[i].arrivalUs;
        }
        last = x;
        points.push_back({i, (long double)(x - x0), (long double)(stamps[i].arrivalUs - y0)});
    }
    if (points.size() < ClockFit::kMinStamps) {
        fit.why = TooFew(points.size());
        return fit;
    }

    // Leave out what no late arrival explains: a stamp far before the rough
    // line, or absurdly late.
    const std::optional<long double> rough = RoughSlope(points);
    if (!rough || !(*rough > 0)) {
        fit.why = "time stamps do not advance";
        return fit;
    }
    std::vector<long double> off;
    for (const Point &p : points)
        off.push_back(p.y - *rough * p.x);
    const long double centre = Median(off);
    std::vector<Point> kept;
    for (size_t i = 0; i < points.size(); ++i)
        if (off[i] - centre >= -kEarlyUs && off[i] - centre <= kLateUs)
            kept.push_back(points[i]);
    fit.used = kept.size();

    std::sort(kept.begin(), kept.end(), [](const Point &a, const Point &b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    long double yMin = kept.front().y, yMax = kept.front().y, xSum = 0;
    for (const Point &p : kept) {
        yMin = std::min(yMin, p.y);
        yMax = std::max(yMax, p.y);
        xSum += p.x;
    }
    fit.spanS = double(yMax - yMin) / 1e6;
    if (kept.size() < ClockFit::kMinStamps) {
        fit.why = TooFew(kept.size());
        return fit;
    }
    if (fit.spanS < ClockFit::kMinSpanS) {
        fit.why = "time stamps span under " + std::to_string(int(ClockFit::kMinSpanS)) + " s";
        return fit;
    }

    // The lower hull (monotone chain), then its edge above the mean box time.
    std::vector<Point> hull;
    for (const Point &p : kept) {
        if (!hull.empty() && hull.back().x == p.x)
            continue; // same tick, later arrival: never on the lower hull
        while (hull.size() >= 2 && Cross(hull[hull.size() - 2], hull.back(), p) <= 0)
            hull.pop_back();
        hull.push_back(p);
    }
    if (hull.size() < 2) {
        fit.why = "time stamps do not advance";
        return fit;
    }
    const long double xMean = xSum / kept.size();
    size_t edge = 0;
    while (edge + 2 < hull.size() && hull[edge + 1].x < xMean)
        ++edge;
    const Point &a = hull[edge], &b = hull[edge + 1];
    const long double slope = (b.y - a.y) / (b.x - a.x); // host µs per tick
    if (!(slope > 0)) {
        fit.why = "time stamps do not advance";
        return fit;
    }
    const long double intercept = a.y - slope * a.x;

    fit.fitted = true;
    fit.usPerTick = double(slope);
    fit.rate = double(1e6L / slope);
    fit.zeroUs = y0 + int64_t(std::llround(double(intercept - slope * x0)));
    if (!fit.nominalGiven)
        fit.nominal = RoundRate(fit.rate);
    if (fit.nominal > 0)
        fit.driftPpm = (fit.rate / fit.nominal - 1) * 1e6;

    std::vector<double> sorted;
    for (const Point &p : kept) {
        const double ms = std::max(0.0, double(p.y - (intercept + slope * p.x)) / 1e3);
        residualMs[p.index] = ms;
        sorted.push_back(ms);
        if (ms > fit.maxMs || sorted.size() == 1) {
            fit.maxMs = ms;
            fit.maxAtUs = stamps[p.index].arrivalUs;
        }
    }
    std::sort(sorted.begin(), sorted.end());
    fit.medianMs = Percentile(sorted, 0.5);
    fit.p99Ms = Percentile(sorted, 0.99);
    fit.stampsPerS = double(kept.size() - 1) / fit.spanS;

    // The line could tilt by as much as the bottom of the cloud is uneven
    // (the fastest arrival in each tenth of the run) plus a tick, at either
    // end, and still sit on the cloud as well.
    std::vector<std::optional<double>> floors(10);
    const long double xSpan = kept.back().x - kept.front().x;
    for (const Point &p : kept) {
        const size_t bin = std::min<size_t>(9, size_t(10 * (p.x - kept.front().x) / xSpan));
        const double r = *residualMs[p.index];
        floors[bin] = floors[bin] ? std::min(*floors[bin], r) : r;
    }
    std::vector<double> present;
    for (const auto &f : floors)
        if (f)
            present.push_back(*f * 1e3);
    const double unevenUs = Median(present) + fit.usPerTick;
    fit.uncertaintyPpm = 2 * unevenUs / (fit.spanS * 1e6) * 1e6;
    if (residuals)
        *residuals = std::move(residualMs);
    return fit;
}
