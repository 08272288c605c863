// The box clock against the host clock, on sessions whose truth is known.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ClockFit.h"
#include "SyntheticSession.h"

namespace {

std::vector<StampArrival> Arrivals(const SyntheticBox &box)
{
    std::vector<StampArrival> out;
    for (const SyntheticBox::Stamp &s : box.stamps)
        out.push_back({s.value, s.arrivalUs});
    return out;
}

double Percentile(std::vector<double> v, double share)
{
    std::sort(v.begin(), v.end());
    return v[std::max<size_t>(1, size_t(std::ceil(share * double(v.size())))) - 1];
}

// The delays as drawn, beyond the smallest: the constant part of the
// latency cannot be told from the clock's offset, so jitter is the rest.
std::vector<double> DrawnJitterMs(const SyntheticBox &box)
{
    std::vector<double> delays;
    for (const SyntheticBox::Stamp &s : box.stamps)
        delays.push_back(double(s.arrivalUs - s.readUs) / 1e3);
    const double least = *std::min_element(delays.begin(), delays.end());
    for (double &d : delays)
        d -= least;
    return delays;
}

TEST(ClockFit, AnHourOfABoxRunning50PpmFastWithBurstyDelays)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        SyntheticParams p;
        p.seed = seed;
        const SyntheticBox box = MakeSyntheticBox(p);
        const ClockFit fit = ClockFit::Fit(Arrivals(box));
        ASSERT_TRUE(fit.fitted) << fit.why;
        EXPECT_EQ(fit.nominal, 1000);
        EXPECT_FALSE(fit.nominalGiven);
        ASSERT_TRUE(fit.driftPpm);
        EXPECT_NEAR(*fit.driftPpm, 50, 5);
        // The uncertainty covers the error and is not vacuous.
        EXPECT_LE(std::fabs(*fit.driftPpm - 50), fit.uncertaintyPpm);
        EXPECT_LT(fit.uncertaintyPpm, 5);
        EXPECT_EQ(fit.used, box.stamps.size());
        EXPECT_NEAR(fit.stampsPerS, 10, 0.01);

        const std::vector<double> drawn = DrawnJitterMs(box);
        EXPECT_NEAR(fit.medianMs, Percentile(drawn, 0.5), 0.1 * Percentile(drawn, 0.5));
        EXPECT_NEAR(fit.p99Ms, Percentile(drawn, 0.99), 0.1 * Percentile(drawn, 0.99));
        EXPECT_NEAR(fit.maxMs, Percentile(drawn, 1), 0.1 * Percentile(drawn, 1));
        // The delays are heavy-tailed, or this proves little.
        EXPECT_GT(Percentile(drawn, 0.99), 5 * Percentile(drawn, 0.5));
        // The line meets the stamps that came soonest: the host time of a
        // box time is when it was read plus the smallest latency.
        double least = 1e300;
        for (const SyntheticBox::Stamp &s : box.stamps)
            least = std::min(least, double(s.arrivalUs - s.readUs));
        EXPECT_NEAR(double(fit.HostUs(box.stamps.front().value) - box.stamps.front().readUs), least, 100);
    }
}

// A plain least-squares line through the same points is dragged by the
// bursts; the lower envelope is not. Checked on a short run, where it shows.
TEST(ClockFit, BurstsDoNotTiltTheLine)
{
    SyntheticParams p;
    p.seconds = 120;
    p.ppm = -200;
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        p.seed = seed;
        const ClockFit fit = ClockFit::Fit(Arrivals(MakeSyntheticBox(p)));
        ASSERT_TRUE(fit.fitted);
        ASSERT_TRUE(fit.driftPpm);
        EXPECT_NEAR(*fit.driftPpm, -200, std::max(fit.uncertaintyPpm, 5.0));
    }
}

TEST(ClockFit, GivenRateIsTheNominal)
{
    SyntheticParams p;
    p.seconds = 600;
    const std::vector<StampArrival> stamps = Arrivals(MakeSyntheticBox(p));
    const ClockFit at1000 = ClockFit::Fit(stamps, 1000.0);
    ASSERT_TRUE(at1000.fitted);
    EXPECT_TRUE(at1000.nominalGiven);
    EXPECT_NEAR(*at1000.driftPpm, 50, 5);
    const ClockFit at1024 = ClockFit::Fit(stamps, 1024.0);
    EXPECT_NEAR(*at1024.driftPpm, (1000.05 / 1024 - 1) * 1e6, 5);
}

TEST(ClockFit, MisframedStampsAreLeftOut)
{
    SyntheticParams p;
    p.seconds = 600;
    std::vector<StampArrival> stamps = Arrivals(MakeSyntheticBox(p));
    // What a lost byte makes of a stamp: a start byte in its top byte, or
    // the bytes of two stamps mixed.
    stamps[100].value = 0xE8000000 | (stamps[100].value >> 8);
    stamps[2000].value = stamps[2000].value + 0x00100000;
    stamps[3000].value = stamps[3000].value - 0x00100000;
    stamps[4000].excluded = true;
    const ClockFit fit = ClockFit::Fit(stamps);
    ASSERT_TRUE(fit.fitted);
    EXPECT_EQ(fit.used, stamps.size() - 4);
    EXPECT_NEAR(*fit.driftPpm, 50, 5);
    for (size_t i : {100, 2000, 3000, 4000})
        EXPECT_FALSE(fit.residualMs[i]) << i;
    EXPECT_TRUE(fit.residualMs[101]);
}

TEST(ClockFit, CounterWrapsAround)
{
    SyntheticParams p;
    p.seconds = 60;
    p.firstStamp = 0xFFFFFFFFu - 20000; // wraps after 20 s
    const ClockFit fit = ClockFit::Fit(Arrivals(MakeSyntheticBox(p)));
    ASSERT_TRUE(fit.fitted) << fit.why;
    EXPECT_EQ(fit.used, fit.stamps);
    EXPECT_NEAR(fit.rate, 1000.05, 0.5);
}

TEST(ClockFit, TooLittleToFit)
{
    struct Case {
        const char *what;
        std::vector<StampArrival> stamps;
        const char *why;
    };
    const int64_t t0 = 1772442000000000;
    const Case cases[] = {
        {"none", {}, "too few time stamps for a clock fit (0; 5 over 1 s needed)"},
        {"four",
         {{0, t0}, {1000, t0 + 1000000}, {2000, t0 + 2000000}, {3000, t0 + 3000000}},
         "too few time stamps for a clock fit (4; 5 over 1 s needed)"},
        {"five in half a second",
         {{0, t0}, {100, t0 + 100000}, {200, t0 + 200000}, {300, t0 + 300000}, {400, t0 + 400000}},
         "too few time stamps for a clock fit (5; 5 over 1 s needed)"},
        {"five, one left out",
         {{0, t0}, {1000, t0 + 1000000}, {2000, t0 + 2000000, true}, {3000, t0 + 3000000}, {4000, t0 + 4000000}},
         "too few time stamps for a clock fit (4; 5 over 1 s needed)"},
        {"a clock that stands still",
         {{7, t0}, {7, t0 + 1000000}, {7, t0 + 2000000}, {7, t0 + 3000000}, {7, t0 + 4000000}},
         "the time stamps do not advance with the host clock"},
        {"a clock that runs backwards",
         {{5000, t0}, {4000, t0 + 1000000}, {3000, t0 + 2000000}, {2000, t0 + 3000000}, {1000, t0 + 4000000}},
         "the time stamps do not advance with the host clock"},
    };
    for (const Case &c : cases) {
        const ClockFit fit = ClockFit::Fit(c.stamps);
        EXPECT_FALSE(fit.fitted) << c.what;
        EXPECT_EQ(fit.why, c.why) << c.what;
        EXPECT_FALSE(fit.driftPpm) << c.what;
    }
    // Exactly enough: an exact clock, no delays.
    const ClockFit exact = ClockFit::Fit(
        {{0, t0}, {1000, t0 + 1000000}, {2000, t0 + 2000000}, {3000, t0 + 3000000}, {4000, t0 + 4000000}});
    ASSERT_TRUE(exact.fitted);
    EXPECT_DOUBLE_EQ(exact.rate, 1000);
    EXPECT_DOUBLE_EQ(*exact.driftPpm, 0);
    EXPECT_EQ(exact.zeroUs, t0);
    EXPECT_EQ(exact.maxMs, 0);
}

TEST(ClockFit, RoundRates)
{
    const std::pair<double, double> cases[] = {
        {1000.05, 1000}, {999.5, 1000},   {32768.4, 32768}, {9598, 9600}, {1e6 * 0.9995, 1e6},
        {1234.5, 0},     {1004.9, 1000},  {0.5, 0.5},       {0, 0},       {-3, 0},
    };
    for (const auto &[rate, round] : cases)
        EXPECT_EQ(RoundRate(rate), round) << rate;
}

} // namespace
