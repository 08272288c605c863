// --baud auto's judgement of the bytes read at one rate. A box's stream is
// put on a modelled line at its rate (start bit, 8 data bits, stop bit) and
// read back by a modelled receiver at each rate of the table, as a serial
// port does it: a start bit on a falling edge, each bit sampled in its
// middle, the byte handed on whatever its stop bit was (raw mode). Only the
// box's own rate may be judged clean.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BaudProbe.h"
#include "BaudRates.h"
#include "RateJudge.h"

namespace {

struct Received {
    std::vector<unsigned char> bytes;
    std::vector<int64_t> arrivalUs;
};

struct Frame {
    double at; // seconds
    uint8_t bytes[5];
};

// A box that sends a time stamp every `stampEvery` seconds of a clock of
// `clockHz`, and `eventsPerStamp` event frames evenly between them, for
// `seconds`.
std::vector<Frame> BoxFrames(double seconds, double stampEvery, double clockHz, unsigned eventsPerStamp)
{
    std::vector<Frame> frames;
    uint32_t value = 1;
    for (double t = 0.0123; t < seconds; t += stampEvery) {
        const uint32_t stamp = uint32_t(t * clockHz) + 1000;
        frames.push_back({t, {0xFF, uint8_t(stamp), uint8_t(stamp >> 8), uint8_t(stamp >> 16), uint8_t(stamp >> 24)}});
        for (unsigned e = 1; e <= eventsPerStamp; ++e, ++value)
            frames.push_back({t + stampEvery * e / (eventsPerStamp + 1),
                              {uint8_t(0xE8 + value % 8), uint8_t(value), uint8_t(value >> 8), 0, 0}});
    }
    return frames;
}

// The line's level changes as a box at `baud` sends `frames`: each frame's
// bytes back to back, a frame that comes while the one before is still
// being sent after it. The line is high (idle) before the first.
std::vector<std::pair<double, bool>> Line(const std::vector<Frame> &frames, unsigned baud)
{
    std::vector<std::pair<double, bool>> edges;
    bool level = true;
    const double bit = 1.0 / baud;
    double free = 0;
    for (const Frame &f : frames) {
        const double at = std::max(f.at, free);
        for (int b = 0; b < 5; ++b)
            for (int i = 0; i < 10; ++i) {
                const bool wanted = i == 0 ? false : i == 9 ? true : ((f.bytes[b] >> (i - 1)) & 1) != 0;
                if (wanted != level) {
                    edges.push_back({at + (b * 10 + i) * bit, wanted});
                    level = wanted;
                }
            }
        free = at + 50 * bit;
    }
    return edges;
}

bool LevelAt(const std::vector<std::pair<double, bool>> &edges, double t)
{
    const auto it = std::upper_bound(edges.begin(), edges.end(), t,
                                     [](double v, const std::pair<double, bool> &e) { return v < e.first; });
    return it == edges.begin() || std::prev(it)->second;
}

// The first falling edge after `t`; negative when there is none.
double FallAfter(const std::vector<std::pair<double, bool>> &edges, double t)
{
    auto it = std::upper_bound(edges.begin(), edges.end(), t,
                               [](double v, const std::pair<double, bool> &e) { return v < e.first; });
    for (; it != edges.end(); ++it)
        if (!it->second)
            return it->first;
    return -1;
}

// What a receiver at `baud` makes of the line. A byte whose stop bit was
// low (a framing error) takes a line still low for the next start bit; a
// break (all bits low) waits for the line to go high first.
Received Receive(const std::vector<std::pair<double, bool>> &edges, unsigned baud)
{
    Received got;
    const double bit = 1.0 / baud;
    double ready = 0;
    bool startAtOnce = false;
    while (true) {
        double start = ready;
        if (!startAtOnce || LevelAt(edges, ready)) {
            start = FallAfter(edges, ready);
            if (start < 0)
                break;
        }
        uint8_t byte = 0;
        for (int b = 0; b < 8; ++b)
            byte = uint8_t(byte | (LevelAt(edges, start + (1.5 + b) * bit) ? 1 << b : 0));
        ready = start + 9.5 * bit;
        startAtOnce = !LevelAt(edges, ready) && byte != 0;
        got.bytes.push_back(byte);
        got.arrivalUs.push_back(int64_t(ready * 1e6));
    }
    return got;
}

RateJudge::Verdict JudgeAll(const Received &r)
{
    RateJudge judge;
    for (size_t i = 0; i < r.bytes.size(); ++i)
        judge.Take(&r.bytes[i], 1, r.arrivalUs[i]);
    return judge.Judge(true);
}

std::string Name(RateJudge::Verdict v)
{
    switch (v) {
    case RateJudge::Listening: return "listening";
    case RateJudge::Clean: return "clean";
    case RateJudge::Garbled: return "garbled";
    case RateJudge::Silent: return "silent";
    }
    return "?";
}

// Every box rate, read at every rate of the table: clean at its own rate
// only. Two boxes: a slow clock stamped ten times a second between events,
// and a fast clock stamped a hundred times a second with no events.
TEST(RateJudge, ABoxIsCleanAtItsOwnRateOnly)
{
    const std::vector<unsigned> rates = ProbeOrder();
    struct Box {
        double stampEvery, clockHz;
        unsigned eventsPerStamp;
    } boxes[] = {{0.1, 1000, 4}, {0.01, 1e6, 0}};
    for (const Box &box : boxes) {
        const std::vector<Frame> frames = BoxFrames(2.5, box.stampEvery, box.clockHz, box.eventsPerStamp);
        for (unsigned sent : rates) {
            const auto edges = Line(frames, sent);
            for (unsigned read : rates) {
                const Received r = Receive(edges, read);
                const RateJudge::Verdict v = JudgeAll(r);
                EXPECT_EQ(Name(v), read == sent ? "clean" : "garbled")
                    << "a box at " << sent << " baud (" << 1 / box.stampEvery << " stamps a second) read at " << read
                    << ": " << r.bytes.size() << " bytes";
            }
        }
    }
}

// Streams as bytes: what each is judged once its window is over, and
// whether it was decided before (`early`).
TEST(RateJudge, Streams)
{
    const auto frame = [](uint8_t start, uint32_t v) {
        return std::vector<unsigned char>{start, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    // Stamps of a 1 kHz clock every 100 ms, each followed by an event.
    const auto box = [&](uint32_t first, unsigned stamps, uint32_t step) {
        std::vector<unsigned char> s;
        for (unsigned i = 0; i < stamps; ++i) {
            const auto stamp = frame(0xFF, first + i * step), event = frame(0xE9, i);
            s.insert(s.end(), stamp.begin(), stamp.end());
            s.insert(s.end(), event.begin(), event.end());
        }
        return s;
    };
    std::mt19937 random(27);
    std::vector<unsigned char> noise(400);
    for (unsigned char &b : noise)
        b = uint8_t(random());
    std::vector<unsigned char> joined = box(5000, 4, 100);
    joined.erase(joined.begin(), joined.begin() + 2); // read from the middle of a frame
    std::vector<unsigned char> lateNoise = box(5000, 2, 100);
    lateNoise.insert(lateNoise.begin(), noise.begin(), noise.begin() + 5); // sent before the rate was set
    const auto more = box(5200, 2, 100);
    lateNoise.insert(lateNoise.end(), more.begin(), more.end());
    std::vector<unsigned char> leaping;
    for (unsigned i = 0; i < 5; ++i) { // frames without noise, values of no clock
        const auto stamp = frame(0xFF, uint32_t(random()));
        leaping.insert(leaping.end(), stamp.begin(), stamp.end());
    }
    std::vector<unsigned char> events;
    for (unsigned i = 0; i < 20; ++i) {
        const auto event = frame(0xEA, i);
        events.insert(events.end(), event.begin(), event.end());
    }
    std::vector<unsigned char> slipping = box(5000, 6, 100);
    slipping.erase(slipping.begin() + 13); // two bytes lost
    slipping.erase(slipping.begin() + 38);

    struct Case {
        const char *name;
        std::vector<unsigned char> bytes;
        RateJudge::Verdict verdict;
        bool early;
    } cases[] = {
        {"nothing", {}, RateJudge::Silent, false},
        {"a box's frames", box(5000, 3, 100), RateJudge::Clean, true},
        {"two stamps are too few", box(5000, 2, 100), RateJudge::Garbled, false},
        {"joined in the middle of a frame", joined, RateJudge::Clean, true},
        {"a few bytes of noise before", lateNoise, RateJudge::Clean, true},
        {"a clock that wraps", box(0xFFFFFF00u, 4, 100), RateJudge::Clean, true},
        {"random bytes", noise, RateJudge::Garbled, true},
        {"stamps that stand still (0xFF)", std::vector<unsigned char>(60, 0xFF), RateJudge::Garbled, true},
        {"zeros", std::vector<unsigned char>(60, 0x00), RateJudge::Garbled, true},
        {"stamps that go back", box(9000, 6, uint32_t(-100)), RateJudge::Garbled, true},
        {"stamps of no clock", leaping, RateJudge::Garbled, true},
        {"events only", events, RateJudge::Garbled, false},
        {"bytes lost twice", slipping, RateJudge::Garbled, true},
    };
    for (const Case &c : cases) {
        RateJudge judge;
        // A byte each 10 ms: the stamps' steps are well within a clock's.
        for (size_t i = 0; i < c.bytes.size(); ++i)
            judge.Take(&c.bytes[i], 1, int64_t(i) * 10000);
        EXPECT_EQ(Name(judge.Judge(true)), Name(c.verdict)) << c.name << ": " << judge.Describe();
        EXPECT_EQ(judge.Judge(false) != RateJudge::Listening, c.early) << c.name << ": " << judge.Describe();
    }
}

TEST(RateJudge, TellsWhatItSaw)
{
    RateJudge judge;
    const unsigned char bytes[] = {0x00, 0x42, 0xFF, 1, 0, 0, 0, 0xFF, 2, 0, 0, 0};
    judge.Take(bytes, sizeof bytes, 0);
    EXPECT_EQ(judge.Describe(), "12 bytes, 17% noise between frames, 2 time stamps in a row");
}

TEST(ProbeOrder, CommonRatesFirstThenTheWholeTable)
{
    const std::vector<unsigned> order = ProbeOrder();
    EXPECT_EQ(std::vector<unsigned>(order.begin(), order.begin() + 3), (std::vector<unsigned>{9600, 115200, 57600}));
    std::vector<unsigned> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "each rate once";
    std::string list;
    for (unsigned rate : sorted)
        list += (list.empty() ? "" : ", ") + std::to_string(rate);
    EXPECT_EQ(list, BaudRateList());
}

} // namespace
