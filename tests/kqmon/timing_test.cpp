// The box clock against the host clock, on sessions whose truth is known.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ClockFit.h"
#include "ExactClockFit.h"
#include "FrameTracker.h"
#include "HeapCounter.h"
#include "SlipDetector.h"
#include "Summary.h"
#include "SummaryFeed.h"
#include "SyntheticSession.h"

namespace {

std::vector<StampArrival> Arrivals(const SyntheticBox &box)
{
    std::vector<StampArrival> out;
    for (const SyntheticBox::Stamp &s : box.stamps)
        out.push_back({s.value, s.arrivalUs});
    return out;
}

// What kqmon makes of the stamps, fed one by one.
ClockFit Fit(const std::vector<StampArrival> &stamps, std::optional<double> givenRate = std::nullopt)
{
    ClockFitter fitter;
    for (const StampArrival &s : stamps)
        fitter.Add(s.value, s.arrivalUs, s.excluded);
    return fitter.Fit(givenRate);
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
        const ClockFit fit = Fit(Arrivals(box));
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
        const ClockFit fit = Fit(Arrivals(MakeSyntheticBox(p)));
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
    const ClockFit at1000 = Fit(stamps, 1000.0);
    ASSERT_TRUE(at1000.fitted);
    EXPECT_TRUE(at1000.nominalGiven);
    EXPECT_NEAR(*at1000.driftPpm, 50, 5);
    const ClockFit at1024 = Fit(stamps, 1024.0);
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
    const ClockFit fit = Fit(stamps);
    ASSERT_TRUE(fit.fitted);
    EXPECT_EQ(fit.used, stamps.size() - 4);
    EXPECT_NEAR(*fit.driftPpm, 50, 5);
}

TEST(ClockFit, CounterWrapsAround)
{
    SyntheticParams p;
    p.seconds = 60;
    p.firstStamp = 0xFFFFFFFFu - 20000; // wraps after 20 s
    const ClockFit fit = Fit(Arrivals(MakeSyntheticBox(p)));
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
        {"none", {}, "too few stamps (0 of 5)"},
        {"four",
         {{0, t0}, {1000, t0 + 1000000}, {2000, t0 + 2000000}, {3000, t0 + 3000000}},
         "too few stamps (4 of 5)"},
        {"five in half a second",
         {{0, t0}, {100, t0 + 100000}, {200, t0 + 200000}, {300, t0 + 300000}, {400, t0 + 400000}},
         "time stamps span under 1 s"},
        {"five, one left out",
         {{0, t0}, {1000, t0 + 1000000}, {2000, t0 + 2000000, true}, {3000, t0 + 3000000}, {4000, t0 + 4000000}},
         "too few stamps (4 of 5)"},
        {"a clock that stands still",
         {{7, t0}, {7, t0 + 1000000}, {7, t0 + 2000000}, {7, t0 + 3000000}, {7, t0 + 4000000}},
         "time stamps do not advance"},
        {"a clock that runs backwards",
         {{5000, t0}, {4000, t0 + 1000000}, {3000, t0 + 2000000}, {2000, t0 + 3000000}, {1000, t0 + 4000000}},
         "time stamps do not advance"},
    };
    for (const Case &c : cases) {
        const ClockFit fit = Fit(c.stamps);
        EXPECT_FALSE(fit.fitted) << c.what;
        EXPECT_EQ(fit.why, c.why) << c.what;
        EXPECT_FALSE(fit.driftPpm) << c.what;
    }
    // Exactly enough: an exact clock, no delays.
    const ClockFit exact = Fit(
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

namespace {

struct Traces {
    std::vector<Slip> slips;
    uint64_t counted = 0;
    size_t rejectedStamps = 0;
};

Traces Detect(const SyntheticBox &box)
{
    FrameTracker tracker;
    SlipDetector detector;
    Traces t;
    size_t at = 0;
    for (const SyntheticBox::Piece &piece : box.pieces)
        for (size_t i = 0; i < piece.length; ++i, ++at) {
            const uint8_t b = box.bytes[at];
            if (auto slip = detector.Byte(tracker.Step(b), tracker, b, piece.arrivalUs))
                t.slips.push_back(*slip);
            t.rejectedStamps += detector.stampRejected();
        }
    t.counted = detector.slips();
    return t;
}

TEST(SlipDetector, AnHourOfCleanFramesHasNone)
{
    for (uint32_t seed : {1u, 2u}) {
        SyntheticParams p;
        p.seed = seed;
        const Traces t = Detect(MakeSyntheticBox(p));
        EXPECT_EQ(t.counted, 0u);
        EXPECT_TRUE(t.slips.empty()) << t.slips.front().What() << " at " << t.slips.front().offset;
    }
}

// One byte lost (or added) somewhere in an hour: one slip, there.
TEST(SlipDetector, OneByteLostOrAddedInAnHourIsFlaggedThereAndNowhereElse)
{
    SyntheticParams p;
    const SyntheticBox clean = MakeSyntheticBox(p);
    // Every place in a frame, in stamps and events, early and late.
    std::vector<uint64_t> places;
    for (uint64_t frame : {20000ull, 20001ull, 20002ull, 20003ull, 49000ull, 7ull})
        for (uint64_t inFrame = 0; inFrame < 5; ++inFrame)
            places.push_back(frame * 5 + inFrame);
    for (bool drop : {true, false})
        for (uint64_t place : places) {
            SCOPED_TRACE((drop ? "dropped at " : "added at ") + std::to_string(place) + ", frame start 0x" +
                         std::to_string(clean.bytes[size_t(place / 5 * 5)]));
            SyntheticParams damaged = p;
            (drop ? damaged.dropAt : damaged.insertAt) = {place};
            const Traces t = Detect(MakeSyntheticBox(damaged));
            EXPECT_EQ(t.counted, 1u);
            ASSERT_FALSE(t.slips.empty());
            for (const Slip &s : t.slips) {
                EXPECT_GE(s.offset + 5, place) << s.What();
                EXPECT_LE(s.offset, place + 64) << s.What();
            }
        }
}

TEST(SlipDetector, Traces)
{
    // A box's bytes, arriving at once; with `clocked`, after twelve seconds
    // of a 1000 Hz clock whose next stamp is 12000 (0x2EE0). What is found,
    // and at which of these bytes.
    struct Case {
        const char *what;
        bool clocked;
        std::vector<uint8_t> bytes;
        std::optional<Slip::Kind> kind;
        uint64_t offset;
    };
    const Case cases[] = {
        {"clean", true, {0xFF, 0xE0, 0x2E, 0, 0, 0xE8, 1, 2, 3, 4, 0xFF, 0xE1, 0x2E, 0, 0}, {}, 0},
        {"noise before the first frame", false, {0x0D, 0x0A, 0xE8, 1, 2, 3, 4}, {}, 0},
        {"one byte added between frames", false, {0xE8, 1, 2, 3, 4, 0x42, 0xE9, 1, 2, 3, 4}, Slip::Noise, 5},
        {"one byte added inside a frame", false, {0xE8, 1, 0x42, 2, 3, 4, 0xE9, 1, 2, 3, 4}, Slip::Noise, 5},
        {"five bytes of line noise", false, {0xE8, 1, 2, 3, 4, 1, 2, 3, 4, 5, 0xE9, 1, 2, 3, 4}, {}, 0},
        {"noise at the end", false, {0xE8, 1, 2, 3, 4, 0x42}, {}, 0},
        // E8 1 2 3 [4 lost]: the frame takes E9 as its last byte and the
        // value bytes after it are noise; a frame from E9 would have ended
        // right before EA.
        {"a byte lost", false, {0xE8, 1, 2, 3, 0xE9, 5, 6, 7, 8, 0xEA, 1, 2, 3, 4}, Slip::FrameInsideFrame, 5},
        {"stamp backwards", false, {0xFF, 0x00, 0x10, 0, 0, 0xFF, 0x00, 0x01, 0, 0}, Slip::StampBackwards, 5},
        {"stamp a minute ahead", true, {0xFF, 0xE0, 0x2E, 0x01, 0}, Slip::StampOffClock, 0},
        {"stamp four seconds ahead", true, {0xFF, 0x80, 0x3E, 0, 0}, {}, 0},
        // Without a clock learnt there is nothing to be far from.
        {"stamp a minute ahead, no clock yet", false, {0xFF, 0xE0, 0x2E, 0, 0, 0xFF, 0xE0, 0x2E, 0x01, 0}, {}, 0},
    };
    for (const Case &c : cases) {
        FrameTracker tracker;
        SlipDetector detector;
        std::vector<Slip> found;
        uint64_t before = 0;
        auto feed = [&](uint8_t b, int64_t us) {
            if (auto s = detector.Byte(tracker.Step(b), tracker, b, us))
                found.push_back(*s);
        };
        for (uint32_t second = 0; c.clocked && second < 12; ++second, before += 5)
            for (uint8_t b : {uint8_t(0xFF), uint8_t(second * 1000), uint8_t(second * 1000 >> 8), uint8_t(0),
                              uint8_t(0)})
                feed(b, 1000000ll * second);
        for (uint8_t b : c.bytes)
            feed(b, 12000000);
        if (!c.kind) {
            EXPECT_TRUE(found.empty()) << c.what << ": " << found.front().What();
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(found[0].kind, *c.kind) << c.what << ": " << found[0].What();
        EXPECT_EQ(found[0].offset, before + c.offset) << c.what;
        EXPECT_EQ(detector.slips(), 1u) << c.what;
    }
}

// A box reset restarts its clock: a slip, then its new clock is taken up.
TEST(SlipDetector, ABoxThatRestartsItsClockIsTakenUp)
{
    FrameTracker tracker;
    SlipDetector detector;
    auto stamp = [&](uint32_t value, int64_t us) {
        const uint8_t frame[] = {0xFF, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                 uint8_t(value >> 24)};
        std::optional<Slip> found;
        for (uint8_t b : frame)
            if (auto s = detector.Byte(tracker.Step(b), tracker, b, us))
                found = *s;
        // Events between stamps keep the traces apart.
        for (int b : {0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0,
                      0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0,
                      0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0})
            detector.Byte(tracker.Step(uint8_t(b)), tracker, uint8_t(b), us);
        return found;
    };
    for (uint32_t s = 0; s < 30; ++s)
        EXPECT_FALSE(stamp(50000 + 1000 * s, 1000000ll * s));
    for (uint32_t s = 30; s < 33; ++s)
        EXPECT_TRUE(stamp(1000 * (s - 30), 1000000ll * s)) << s;
    for (uint32_t s = 33; s < 40; ++s)
        EXPECT_FALSE(stamp(1000 * (s - 30), 1000000ll * s)) << s;
    EXPECT_EQ(detector.slips(), 3u);
}

} // namespace

namespace {

// A synthetic box fed through the summary as kqmon feeds it, and the
// stamps as the summary used to keep them (the slip detector's verdict
// included) for the exact fit.
struct Fed {
    ClockFit bounded, exact;
    size_t stamps = 0;
};

Fed FeedBoth(const SyntheticBox &box, std::optional<double> givenRate)
{
    std::array<std::optional<double>, 5> clocks{};
    clocks[0] = givenRate;
    Summary summary(clocks);
    SummaryFeed feed(summary);
    summary.SetBoxes({{0}, {}, {}});
    FrameTracker tracker;
    SlipDetector detector;
    std::vector<StampArrival> stamps;
    size_t at = 0;
    for (const SyntheticBox::Piece &piece : box.pieces) {
        feed.Bytes(0, piece.arrivalUs, box.bytes.data() + at, piece.length);
        for (size_t i = 0; i < piece.length; ++i, ++at) {
            const uint8_t b = box.bytes[at];
            const FrameTracker::Role role = tracker.Step(b);
            detector.Byte(role, tracker, b, piece.arrivalUs);
            if (role == FrameTracker::Complete && tracker.IsStamp())
                stamps.push_back({tracker.value(), piece.arrivalUs, detector.stampRejected()});
        }
    }
    summary.FitClocks();
    return {summary.box(0).fit, ExactClockFit(stamps, givenRate), stamps.size()};
}

// The host hears nothing from `fromS` for `lengthS` seconds: what the box
// sent then is lost (whole pieces, so frames stay whole).
SyntheticBox WithGap(SyntheticBox box, int64_t startUs, double fromS, double lengthS)
{
    SyntheticBox out;
    size_t at = 0;
    for (const SyntheticBox::Piece &piece : box.pieces) {
        const double s = double(piece.arrivalUs - startUs) / 1e6;
        if (s < fromS || s >= fromS + lengthS) {
            out.bytes.insert(out.bytes.end(), box.bytes.begin() + int64_t(at),
                             box.bytes.begin() + int64_t(at + piece.length));
            out.pieces.push_back(piece);
        }
        at += piece.length;
    }
    for (const SyntheticBox::Stamp &stamp : box.stamps) {
        const double s = double(stamp.arrivalUs - startUs) / 1e6;
        if (s < fromS || s >= fromS + lengthS)
            out.stamps.push_back(stamp);
    }
    return out;
}

// A host that hands over what arrived only every `periodUs` (a coarse
// timer): the floor of the delays is uneven, and the line moves more while
// the run is young.
SyntheticBox Polled(SyntheticBox box, int64_t startUs, int64_t periodUs)
{
    for (SyntheticBox::Piece &piece : box.pieces)
        piece.arrivalUs = startUs + (piece.arrivalUs - startUs + periodUs - 1) / periodUs * periodUs;
    for (SyntheticBox::Stamp &stamp : box.stamps)
        stamp.arrivalUs = startUs + (stamp.arrivalUs - startUs + periodUs - 1) / periodUs * periodUs;
    return box;
}

// A host that was slower to hand bytes over until `untilS` (busy as a
// run starts): the line the first stamps give is too high.
SyntheticBox Slowed(SyntheticBox box, int64_t startUs, double untilS, int64_t extraUs)
{
    for (SyntheticBox::Piece &piece : box.pieces)
        if (double(piece.arrivalUs - startUs) < untilS * 1e6)
            piece.arrivalUs += extraUs;
    for (SyntheticBox::Stamp &stamp : box.stamps)
        if (double(stamp.arrivalUs - startUs) < untilS * 1e6)
            stamp.arrivalUs += extraUs;
    return box;
}

// Within 1 % or 1 µs, whichever is more.
void ExpectJitterNear(double boundedMs, double exactMs, const char *what)
{
    EXPECT_NEAR(boundedMs, exactMs, std::max(0.01 * exactMs, 0.001)) << what;
}

// The bounded fit against the exact one on sessions of every kind: the
// rate within the exact fit's uncertainty, the jitter within 1 % (or
// 1 µs), the counts the same.
TEST(ClockFit, BoundedAgreesWithExact)
{
    struct Case {
        const char *what;
        SyntheticParams p;
        std::optional<double> given;
        double gapAtS = 0, gapS = 0;
        int64_t pollUs = 0;
        double slowUntilS = 0;
    };
    auto params = [](double hz, double ppm, double seconds, uint32_t stampTicks, uint32_t seed) {
        SyntheticParams p;
        p.hz = hz;
        p.ppm = ppm;
        p.seconds = seconds;
        p.stampTicks = stampTicks;
        p.seed = seed;
        return p;
    };
    std::vector<Case> cases = {
        {"ten minutes, 1000 Hz +50 ppm", params(1000, 50, 600, 100, 1), {}},
        {"an hour, 1000 Hz +50 ppm", params(1000, 50, 3600, 100, 2), {}},
        {"an hour, given 1024 Hz", params(1000, 50, 3600, 100, 3), 1024.0},
        {"two hours, 32768 Hz -120 ppm, two stamps a second", params(32768, -120, 7200, 16384, 4), {}},
        {"an hour, a hundred stamps a second", params(1000, -30, 3600, 10, 5), {}},
        {"six hours, 10 kHz +200 ppm", params(10000, 200, 6 * 3600, 1000, 6), {}},
        {"a day, 1000 Hz -5 ppm", params(1000, -5, 86400, 100, 7), {}},
        {"a minute, under the warm-up", params(1000, 50, 60, 100, 8), {}},
        {"an hour, a gap of ten minutes", params(1000, 50, 3600, 100, 9), {}, 1500, 600},
        {"an hour, a gap in the warm-up", params(1000, 50, 3600, 100, 10), {}, 100, 200},
        {"six hours, read every 16 ms", params(1000, 50, 6 * 3600, 100, 13), {}, 0, 0, 16000},
        {"an hour, 100 a second, read every 16 ms", params(1000, -80, 3600, 10, 14), {}, 0, 0, 16000},
        {"an hour, the host 3 ms slower for 20 minutes", params(1000, 50, 3600, 100, 15), {}, 0, 0, 0, 1200},
    };
    Case wraps{"an hour, the counter wraps twice", params(1e6, 80, 3600, 100000, 11), {}};
    wraps.p.firstStamp = 0xFFFFFFFFu - 1000000;
    cases.push_back(wraps);
    Case slips{"an hour, bytes lost and added", params(1000, 50, 3600, 100, 12), {}};
    // Offsets into the hour's 250 kB.
    slips.p.dropAt = {100003, 200002, 240004};
    slips.p.insertAt = {50001, 150000};
    cases.push_back(slips);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticBox box = MakeSyntheticBox(c.p);
        if (c.gapS > 0)
            box = WithGap(std::move(box), c.p.startUs, c.gapAtS, c.gapS);
        if (c.pollUs > 0)
            box = Polled(std::move(box), c.p.startUs, c.pollUs);
        if (c.slowUntilS > 0)
            box = Slowed(std::move(box), c.p.startUs, c.slowUntilS, 3000);
        const Fed fed = FeedBoth(box, c.given);
        const ClockFit &b = fed.bounded, &e = fed.exact;
        ASSERT_TRUE(e.fitted) << e.why;
        ASSERT_TRUE(b.fitted) << b.why;
        EXPECT_EQ(b.stamps, e.stamps);
        EXPECT_EQ(b.used, e.used);
        EXPECT_DOUBLE_EQ(b.spanS, e.spanS);
        EXPECT_DOUBLE_EQ(b.stampsPerS, e.stampsPerS);
        EXPECT_EQ(b.nominal, e.nominal);
        EXPECT_EQ(b.nominalGiven, e.nominalGiven);
        ASSERT_TRUE(b.driftPpm && e.driftPpm);
        EXPECT_NEAR(*b.driftPpm, *e.driftPpm, e.uncertaintyPpm);
        EXPECT_NEAR(b.uncertaintyPpm, e.uncertaintyPpm, 0.1 * e.uncertaintyPpm);
        // The two lines meet within a few µs over the whole run.
        for (uint32_t v : {box.stamps.front().value, box.stamps.back().value})
            EXPECT_NEAR(double(b.HostUs(v)), double(e.HostUs(v)), 5) << v;
        ExpectJitterNear(b.medianMs, e.medianMs, "median");
        ExpectJitterNear(b.p99Ms, e.p99Ms, "99th percentile");
        ExpectJitterNear(b.maxMs, e.maxMs, "largest");
        EXPECT_EQ(b.maxAtUs, e.maxAtUs);
        std::printf("%-50s used %7zu  drift %9.4f/%9.4f ±%.3f  median %.4f/%.4f  p99 %.4f/%.4f  max %.3f/%.3f\n",
                    c.what, b.used, *b.driftPpm, *e.driftPpm, e.uncertaintyPpm, b.medianMs, e.medianMs, b.p99Ms,
                    e.p99Ms, b.maxMs, e.maxMs);
    }
}

} // namespace

namespace {

// Ten million stamps (with events between them, delays, a slip now and
// then) through the summary, as a month of a box would come: its memory
// stays what it was after the first million, and the fit is right.
TEST(Summary, MemoryDoesNotGrowWithTheStamps)
{
    Summary summary;
    SummaryFeed feed(summary);
    summary.SetBoxes({{0}, {}, {}});
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(0, 1);
    const int64_t startUs = 1772442000000000;
    const double usPerTick = 1e6 / (1000 * (1 + 25e-6)); // 1000 Hz, 25 ppm fast
    size_t heapAfterAMillion = 0;
    for (uint64_t n = 0; n < 10'000'000; ++n) {
        const uint32_t value = uint32_t(n * 10); // a hundred a second, wrapping after 5 days
        double delayUs = 1000 + 1000 * unit(random);
        if (unit(random) < 0.01)
            delayUs += 50e3 * unit(random);
        const int64_t arrivalUs = startUs + int64_t(double(n) * 10 * usPerTick + delayUs);
        // A stamp and an event; now and then a byte added between them: a slip.
        const bool slip = n % 100'000 == 99'999;
        const unsigned char frames[11] = {0xFF, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                          uint8_t(value >> 24), 0x42, 0xE8, 1, 2, 3, 4};
        feed.Bytes(0, arrivalUs, frames, 5);
        feed.Bytes(0, arrivalUs, frames + (slip ? 5 : 6), slip ? 6 : 5);
        if (n == 1'000'000)
            heapAfterAMillion = size_t(HeapInUse());
    }
    const size_t heapInUse = size_t(HeapInUse());
    const size_t grown = heapInUse > heapAfterAMillion ? heapInUse - heapAfterAMillion : 0;
    EXPECT_LE(grown, 16u << 10) << heapAfterAMillion << " bytes after a million stamps, " << heapInUse << " after ten";
    EXPECT_LE(heapInUse, 2u << 20);
    EXPECT_LE(summary.box(0).clock.StateBytes(), 2u << 20);

    summary.FitClocks();
    const ClockFit &fit = summary.box(0).fit;
    ASSERT_TRUE(fit.fitted) << fit.why;
    EXPECT_EQ(fit.used, 10'000'000u);
    EXPECT_NEAR(*fit.driftPpm, 25, std::max(fit.uncertaintyPpm, 0.01));
    EXPECT_NEAR(fit.medianMs, 0.5, 0.02);
    EXPECT_EQ(summary.box(0).slips, 100u);
}

} // namespace
