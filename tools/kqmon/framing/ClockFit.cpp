#include "ClockFit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// How far a stamp may lie off the line before it is taken for a misframed
// value rather than a late arrival: bytes are never early, and a host that
// holds them back for more than this is not measuring time.
constexpr double kEarlyUs = 1e6, kLateUs = 10e6;
// A column of lateness is measured against the line of its time; it holds
// a thirty-second of the stamps before it (so the line it uses was made
// from thirty-two times as many, and a line that is still tilting moves
// little across it), and at least this many.
constexpr uint64_t kColumnShare = 32, kMinColumn = 1024;
// The line is remade from the bins after this many stamps, or a
// sixty-fourth of those so far if more: it hardly moves once it has many.
constexpr uint64_t kRefreshEvery = 1024, kRefreshShare = 64;

template <class T> T Median(std::vector<T> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

template <class P> long double Cross(const P &o, const P &a, const P &b)
{
    return (long double)(a.x - o.x) * (long double)(b.y - o.y) - (long double)(a.y - o.y) * (long double)(b.x - o.x);
}

std::string TooFew(size_t n)
{
    return "too few stamps (" + std::to_string(n) + " of " + std::to_string(ClockFit::kMinStamps) + ")";
}

const char kNoAdvance[] = "time stamps do not advance";

} // namespace

int64_t Unwrap(int64_t previous, uint32_t value)
{
    return previous + int32_t(value - uint32_t(previous));
}

double RoundRate(double rate)
{
    if (!(rate > 0) || !std::isfinite(rate))
        return 0;
    double best = std::exp2(std::round(std::log2(rate)));
    const double decade = std::pow(10.0, std::floor(std::log10(rate)) - 1);
    for (int digits = 10; digits <= 100; ++digits)
        if (std::fabs(digits * decade / rate - 1) < std::fabs(best / rate - 1))
            best = digits * decade;
    return std::fabs(best / rate - 1) <= 0.005 ? best : 0;
}

int64_t ClockFit::HostUs(int64_t ticks) const
{
    return zeroUs + int64_t(std::llround(double(ticks) * usPerTick));
}

int DelayHistogram::Index(double us)
{
    if (us < kLinear)
        return int(us);
    // The octave is the binary exponent, the bin in it the top eight bits
    // of the mantissa (kPerOctave is 2^8, kLinear 2^9).
    uint64_t bits = 0;
    std::memcpy(&bits, &us, sizeof bits);
    const int octave = int((bits >> 52) & 0x7FF) - 1023 - 9;
    if (octave >= kOctaves || !std::isfinite(us))
        return kSide - 1;
    return kLinear + octave * kPerOctave + int((bits >> 44) & 0xFF);
}

double DelayHistogram::Middle(int index)
{
    if (index < kLinear)
        return index + 0.5;
    const int octave = (index - kLinear) / kPerOctave, sub = (index - kLinear) % kPerOctave;
    const double width = std::ldexp(1.0, 9 + octave) / kPerOctave;
    return std::ldexp(1.0, 9 + octave) + (sub + 0.5) * width;
}

void DelayHistogram::Add(double us, uint64_t count)
{
    if (counts_.empty())
        counts_.assign(2 * kSide, 0);
    const size_t at = us < 0 ? size_t(Index(-us)) : size_t(kSide + Index(us));
    counts_[at] += uint32_t(count);
    total_ += count;
}

void DelayHistogram::AddShifted(const DelayHistogram &other, double shiftUs, bool clampAtZero)
{
    for (size_t i = 0; i < other.counts_.size(); ++i)
        if (other.counts_[i]) {
            const double value = i < kSide ? -Middle(int(i)) : Middle(int(i - kSide));
            Add(clampAtZero ? std::max(0.0, value + shiftUs) : value + shiftUs, other.counts_[i]);
        }
}

double DelayHistogram::Percentile(double share) const
{
    if (total_ == 0)
        return 0;
    const uint64_t rank = std::min(total_, std::max<uint64_t>(1, uint64_t(std::ceil(share * double(total_)))));
    uint64_t seen = 0;
    for (int i = kSide - 1; i >= 0; --i)
        if ((seen += counts_[size_t(i)]) >= rank)
            return -Middle(i);
    for (int i = 0; i < kSide; ++i)
        if ((seen += counts_[size_t(kSide + i)]) >= rank)
            return Middle(i);
    return Middle(kSide - 1);
}

namespace {

// The lower convex hull of points sorted by x (monotone chain), and its
// edge above `xMean`, as host µs per tick and host µs at tick 0.
template <class P> std::optional<std::pair<long double, long double>> EdgeAbove(const std::vector<P> &sorted,
                                                                                 long double xMean)
{
    std::vector<P> hull;
    for (const P &p : sorted) {
        if (!hull.empty() && hull.back().x == p.x)
            continue; // same tick, later arrival: never on the lower hull
        while (hull.size() >= 2 && Cross(hull[hull.size() - 2], hull.back(), p) <= 0)
            hull.pop_back();
        hull.push_back(p);
    }
    if (hull.size() < 2)
        return std::nullopt;
    size_t edge = 0;
    while (edge + 2 < hull.size() && hull[edge + 1].x < xMean)
        ++edge;
    const P &a = hull[edge], &b = hull[edge + 1];
    const long double slope = (long double)(b.y - a.y) / (long double)(b.x - a.x);
    if (!(slope > 0))
        return std::nullopt;
    return std::make_pair(slope, (long double)a.y - slope * (long double)a.x);
}

} // namespace

void ClockFitter::Add(uint32_t value, int64_t arrivalUs, bool excluded)
{
    ++stamps_;
    if (excluded)
        return;
    const int64_t x = last_ ? Unwrap(*last_, value) : int64_t(value);
    if (!last_) {
        x0_ = x;
        y0_ = arrivalUs;
    }
    last_ = x;
    const Point p{x - x0_, arrivalUs - y0_};
    if (settled_) {
        Take(*settled_, p);
        return;
    }
    warmUp_.push_back(p);
    if (warmUp_.size() < kWarmUp)
        return;
    Outcome first = Settle(warmUp_);
    if (first.settled) {
        settled_ = std::move(first.settled);
        std::vector<Point>().swap(warmUp_);
    } else {
        // No clock in these yet (one that stands still): look at later ones.
        warmUp_.erase(warmUp_.begin(), warmUp_.begin() + kWarmUp / 2);
    }
}

// The first line from stamps kept as they are, as the exact fit makes it:
// leave out what no late arrival explains (a stamp far before a rough line
// that outliers cannot drag, the median of the slopes between each stamp
// and the one half the stamps later, or absurdly late), then the lower
// hull's edge above the mean box time.
ClockFitter::Outcome ClockFitter::Settle(const std::vector<Point> &points)
{
    Outcome out;
    if (points.size() < ClockFit::kMinStamps) {
        out.why = TooFew(points.size());
        return out;
    }
    const size_t half = points.size() / 2;
    std::vector<long double> slopes;
    for (size_t i = 0; i + half < points.size(); ++i)
        if (points[i + half].x != points[i].x)
            slopes.push_back((long double)(points[i + half].y - points[i].y) /
                             (long double)(points[i + half].x - points[i].x));
    if (slopes.empty() || !(Median(slopes) > 0)) {
        out.why = kNoAdvance;
        return out;
    }
    const long double rough = Median(slopes);
    std::vector<long double> off;
    for (const Point &p : points)
        off.push_back(p.y - rough * p.x);
    const long double centre = Median(off);
    std::vector<Point> kept;
    for (size_t i = 0; i < points.size(); ++i)
        if (off[i] - centre >= -kEarlyUs && off[i] - centre <= kLateUs)
            kept.push_back(points[i]);
    out.used = kept.size();
    if (kept.empty()) {
        out.why = TooFew(0);
        return out;
    }
    std::sort(kept.begin(), kept.end(), [](const Point &a, const Point &b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    Settled s;
    s.xMin = kept.front().x;
    s.xMax = kept.back().x;
    s.yMin = s.yMax = kept.front().y;
    for (const Point &p : kept) {
        s.yMin = std::min(s.yMin, p.y);
        s.yMax = std::max(s.yMax, p.y);
        s.sumX += p.x;
    }
    s.used = kept.size();
    out.spanS = double(s.yMax - s.yMin) / 1e6;
    if (kept.size() < ClockFit::kMinStamps) {
        out.why = TooFew(kept.size());
        return out;
    }
    const auto edge = EdgeAbove(kept, s.sumX / kept.size());
    if (!edge) {
        out.why = kNoAdvance;
        return out;
    }
    s.line = {edge->first, edge->second};
    std::vector<long double> lateness;
    for (const Point &p : kept)
        lateness.push_back(p.y - s.line.At(p.x));
    s.centreUs = Median(lateness);

    while (s.binWidth * int64_t(kBins) <= s.xMax - s.xMin)
        s.binWidth *= 2;
    s.binLo = s.xMin;
    s.bins.assign(kBins, Bin{});
    Column first;
    first.line = s.line;
    first.xLo = s.xMin;
    first.xHi = s.xMax;
    for (const Point &p : kept) {
        PutInBin(s, p);
        first.lateness.Add(double(p.y - s.line.At(p.x)));
    }
    first.n = first.closeAt = kept.size();
    s.columns.push_back(std::move(first));
    out.settled = std::move(s);
    return out;
}

void ClockFitter::Take(Settled &s, const Point &p)
{
    const double off = s.line.Late(p) - double(s.centreUs);
    if (off < -kEarlyUs || off > kLateUs)
        return;
    ++s.used;
    s.sumX += p.x;
    s.xMin = std::min(s.xMin, p.x);
    s.xMax = std::max(s.xMax, p.x);
    s.yMin = std::min(s.yMin, p.y);
    s.yMax = std::max(s.yMax, p.y);
    PutInBin(s, p);
    if (s.columns.back().n >= s.columns.back().closeAt)
        OpenColumn(s, p.x);
    Column &c = s.columns.back();
    c.lateness.Add(c.line.Late(p));
    c.xLo = std::min(c.xLo, p.x);
    c.xHi = std::max(c.xHi, p.x);
    ++c.n;
    if (++s.sinceRefresh >= std::max(kRefreshEvery, s.used / kRefreshShare))
        Refresh(s);
}

// Each bin keeps the stamp that came soonest and the one that came latest
// against the line as it stood then; the hull's corners are among the
// first, the largest delay among the second. When a stamp falls outside
// the bins they double in width.
void ClockFitter::PutInBin(Settled &s, const Point &p)
{
    const double slope = double(s.line.slope);
    auto late = [slope](const Point &q) { return double(q.y) - slope * double(q.x); };
    auto merge = [&](Bin &into, const Bin &from) {
        if (!into.used) {
            into = from;
            return;
        }
        if (late(from.low) < late(into.low))
            into.low = from.low;
        if (late(from.high) > late(into.high))
            into.high = from.high;
    };
    const int64_t kWidest = int64_t(1) << 52;
    while ((p.x < s.binLo || p.x - s.binLo >= s.binWidth * int64_t(kBins)) && s.binWidth < kWidest) {
        std::vector<Bin> old(kBins);
        old.swap(s.bins);
        const int64_t oldLo = s.binLo, oldWidth = s.binWidth;
        s.binWidth *= 2;
        if (p.x < s.binLo)
            s.binLo -= oldWidth * int64_t(kBins);
        for (size_t i = 0; i < kBins; ++i)
            if (old[i].used)
                merge(s.bins[size_t((oldLo + int64_t(i) * oldWidth - s.binLo) / s.binWidth)], old[i]);
    }
    if (p.x < s.binLo || p.x - s.binLo >= s.binWidth * int64_t(kBins))
        return;
    merge(s.bins[size_t((p.x - s.binLo) / s.binWidth)], Bin{true, p, p});
}

std::optional<ClockFitter::Line> ClockFitter::LowerLine(const Settled &s)
{
    std::vector<Point> lows;
    for (const Bin &b : s.bins)
        if (b.used)
            lows.push_back(b.low);
    const auto edge = EdgeAbove(lows, s.sumX / (long double)s.used);
    if (!edge)
        return std::nullopt;
    return Line{edge->first, edge->second};
}

void ClockFitter::Refresh(Settled &s)
{
    if (const std::optional<Line> line = LowerLine(s))
        s.line = *line;
    s.sinceRefresh = 0;
}

// A new column against the line as it now stands. Beyond kMaxColumns the
// two neighbours with the fewest stamps between them are moved onto the
// line and made one: as the run doubles, each stamp is moved about once.
void ClockFitter::OpenColumn(Settled &s, int64_t x)
{
    Refresh(s);
    if (s.columns.size() >= kMaxColumns) {
        size_t pair = 0;
        for (size_t i = 1; i + 1 < s.columns.size(); ++i)
            if (s.columns[i].n + s.columns[i + 1].n < s.columns[pair].n + s.columns[pair + 1].n)
                pair = i;
        Column merged;
        merged.line = s.line;
        merged.xLo = std::min(s.columns[pair].xLo, s.columns[pair + 1].xLo);
        merged.xHi = std::max(s.columns[pair].xHi, s.columns[pair + 1].xHi);
        for (const Column *c : {&s.columns[pair], &s.columns[pair + 1]}) {
            const long double middle = (c->xLo + c->xHi) / 2.0L;
            merged.lateness.AddShifted(c->lateness, double(c->line.At(middle) - s.line.At(middle)), false);
            merged.n += c->n;
        }
        merged.closeAt = merged.n;
        s.columns[pair] = std::move(merged);
        s.columns.erase(s.columns.begin() + int64_t(pair) + 1);
    }
    Column c;
    c.line = s.line;
    c.xLo = c.xHi = x;
    c.closeAt = std::max(kMinColumn, s.used / kColumnShare);
    s.columns.push_back(std::move(c));
}

ClockFit ClockFitter::Fit(std::optional<double> givenRate) const
{
    ClockFit fit;
    fit.stamps = stamps_;
    if (givenRate) {
        fit.nominal = *givenRate;
        fit.nominalGiven = true;
    }
    std::optional<Settled> early;
    if (!settled_) {
        Outcome first = Settle(warmUp_);
        if (!first.settled) {
            fit.why = first.why;
            fit.used = first.used;
            fit.spanS = first.spanS;
            return fit;
        }
        early = std::move(first.settled);
    }
    const Settled &s = settled_ ? *settled_ : *early;
    fit.used = size_t(s.used); // fits: at most the stamps given, counted in a size_t
    fit.spanS = double(s.yMax - s.yMin) / 1e6;
    if (fit.used < ClockFit::kMinStamps) {
        fit.why = TooFew(fit.used);
        return fit;
    }
    if (fit.spanS < ClockFit::kMinSpanS) {
        fit.why = "time stamps span under " + std::to_string(int(ClockFit::kMinSpanS)) + " s";
        return fit;
    }
    const std::optional<Line> found = LowerLine(s);
    if (!found) {
        fit.why = kNoAdvance;
        return fit;
    }
    const Line line = *found;

    fit.fitted = true;
    fit.usPerTick = double(line.slope);
    fit.rate = double(1e6L / line.slope);
    fit.zeroUs = y0_ + int64_t(std::llround(double(line.at0 - line.slope * x0_)));
    if (!fit.nominalGiven)
        fit.nominal = RoundRate(fit.rate);
    if (fit.nominal > 0)
        fit.driftPpm = (fit.rate / fit.nominal - 1) * 1e6;
    fit.stampsPerS = double(s.used - 1) / fit.spanS;

    // Each column's lateness moved from its line onto this one, by how far
    // the two lie apart in its middle.
    DelayHistogram lateness;
    for (const Column &c : s.columns) {
        const long double middle = (c.xLo + c.xHi) / 2.0L;
        lateness.AddShifted(c.lateness, double(c.line.At(middle) - line.At(middle)), true);
    }
    fit.medianMs = lateness.Percentile(0.5) / 1e3;
    fit.p99Ms = lateness.Percentile(0.99) / 1e3;

    // The line could tilt by as much as the bottom of the cloud is uneven
    // (the fastest arrival in each tenth of the run) plus a tick, at either
    // end, and still sit on the cloud as well.
    std::vector<std::optional<double>> floors(10);
    const long double xSpan = s.xMax - s.xMin;
    std::optional<double> largestUs;
    for (const Bin &b : s.bins) {
        if (!b.used)
            continue;
        const double late = std::max(0.0, double(b.high.y - line.At(b.high.x)));
        if (!largestUs || late > *largestUs) {
            largestUs = late;
            fit.maxMs = late / 1e3;
            fit.maxAtUs = y0_ + b.high.y;
        }
        const size_t tenth = std::min<size_t>(9, size_t(10 * (b.low.x - s.xMin) / xSpan));
        const double floor = std::max(0.0, double(b.low.y - line.At(b.low.x)));
        floors[tenth] = floors[tenth] ? std::min(*floors[tenth], floor) : floor;
    }
    std::vector<double> present;
    for (const auto &f : floors)
        if (f)
            present.push_back(*f);
    const double unevenUs = Median(present) + fit.usPerTick;
    fit.uncertaintyPpm = 2 * unevenUs / (fit.spanS * 1e6) * 1e6;
    return fit;
}

size_t ClockFitter::StateBytes() const
{
    size_t bytes = warmUp_.capacity() * sizeof(Point);
    if (settled_) {
        bytes += settled_->bins.capacity() * sizeof(Bin) + settled_->columns.capacity() * sizeof(Column);
        for (const Column &c : settled_->columns)
            bytes += c.lateness.bytes();
    }
    return bytes;
}
