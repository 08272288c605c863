#pragma once
// A box whose truth is known, for the timing tests: a clock of `hz` ticks
// per second running `ppm` fast, a time-stamp frame every `stampTicks`
// ticks, events at random moments, all sent at 9600 baud and received by a
// host that delivers them late as real ones do: a millisecond or two
// usually, now and then much more, and in bursts when it stalls and then
// hands over everything it held at once.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

struct SyntheticParams {
    double hz = 1000, ppm = 50;
    double seconds = 3600;
    uint32_t stampTicks = 100;
    uint32_t firstStamp = 123456;
    double eventsPerS = 4;
    int64_t startUs = 1772442000000000; // 2026-03-02T09:00:00Z
    uint32_t seed = 1;
    // Bytes lost on the way (offsets into what the box sent), and bytes
    // added (inserted before the offset).
    std::vector<uint64_t> dropAt, insertAt;
};

struct SyntheticBox {
    struct Piece {
        int64_t arrivalUs;
        size_t length;
    };
    std::vector<unsigned char> bytes; // as received
    std::vector<Piece> pieces;        // as read by the host, in order
    // Per time-stamp frame sent: its value, when the box's clock read it
    // (host µs) and when it arrived.
    struct Stamp {
        uint32_t value;
        int64_t readUs, arrivalUs;
    };
    std::vector<Stamp> stamps;
    size_t events = 0;
};

inline SyntheticBox MakeSyntheticBox(const SyntheticParams &p)
{
    std::mt19937_64 random(p.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    auto pareto = [&](double scale, double shape) { return scale / std::pow(1 - unit(random), 1 / shape); };

    // What the box sends, in host µs from the start: stamps on its ticks,
    // events at random.
    struct Frame {
        double sendUs;
        uint8_t start;
        uint32_t value;
    };
    std::vector<Frame> frames;
    const double usPerTick = 1e6 / (p.hz * (1 + p.ppm * 1e-6));
    for (uint64_t tick = 0; double(tick) * usPerTick <= p.seconds * 1e6; tick += p.stampTicks)
        frames.push_back({double(tick) * usPerTick, 0xFF, uint32_t(p.firstStamp + tick)});
    std::exponential_distribution<double> gap(p.eventsPerS / 1e6);
    uint32_t count = 0;
    for (double t = gap(random); t < p.seconds * 1e6; t += gap(random))
        frames.push_back({t, uint8_t(0xE8 + random() % 8), ++count});
    std::stable_sort(frames.begin(), frames.end(),
                     [](const Frame &a, const Frame &b) { return a.sendUs < b.sendUs; });

    // The host's stalls: now and then it reads nothing for a while.
    std::vector<std::pair<double, double>> stalls;
    std::exponential_distribution<double> stallGap(1 / 20e6);
    for (double t = stallGap(random); t < p.seconds * 1e6; t += stallGap(random)) {
        const double length = std::min(pareto(20e3, 1.3), 1.5e6);
        stalls.push_back({t, t + length});
        t += length;
    }

    SyntheticBox box;
    const double frameUs = 5 * 10 * 1e6 / 9600; // on the wire
    double wireFree = 0, lastArrival = 0;
    size_t stall = 0;
    for (const Frame &f : frames) {
        const double done = std::max(f.sendUs, wireFree) + frameUs;
        wireFree = done;
        // The adapter hands bytes over on its next poll, a millisecond
        // apart; sometimes much later; all at once at the end of a stall.
        double arrival = done + 1000 + 1000 * unit(random);
        if (unit(random) < 0.05)
            arrival += std::min(pareto(1000, 1.5), 50e3);
        while (stall < stalls.size() && stalls[stall].second < done)
            ++stall;
        if (stall < stalls.size() && stalls[stall].first <= done)
            arrival = std::max(arrival, stalls[stall].second + 1000 * unit(random));
        arrival = std::max(arrival, lastArrival); // a serial line keeps its order
        lastArrival = arrival;

        const int64_t arrivalUs = p.startUs + int64_t(arrival);
        if (f.start == 0xFF)
            box.stamps.push_back({f.value, p.startUs + int64_t(f.sendUs), arrivalUs});
        else
            ++box.events;
        const size_t before = box.bytes.size();
        box.bytes.push_back(f.start);
        for (int shift = 0; shift < 32; shift += 8)
            box.bytes.push_back(uint8_t(f.value >> shift));
        if (!box.pieces.empty() && box.pieces.back().arrivalUs == arrivalUs)
            box.pieces.back().length += box.bytes.size() - before;
        else
            box.pieces.push_back({arrivalUs, box.bytes.size() - before});
    }

    // Damage, from the last offset back so the earlier ones stay put.
    struct Change {
        uint64_t at;
        bool drop;
    };
    std::vector<Change> changes;
    for (uint64_t at : p.dropAt)
        changes.push_back({at, true});
    for (uint64_t at : p.insertAt)
        changes.push_back({at, false});
    std::sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) { return a.at > b.at; });
    for (const Change &c : changes) {
        uint64_t end = 0;
        for (SyntheticBox::Piece &piece : box.pieces) {
            end += piece.length;
            if (c.at < end) {
                if (c.drop)
                    --piece.length;
                else
                    ++piece.length;
                break;
            }
        }
        if (c.drop)
            box.bytes.erase(box.bytes.begin() + std::ptrdiff_t(c.at));
        else
            box.bytes.insert(box.bytes.begin() + std::ptrdiff_t(c.at), 0x42);
    }
    box.pieces.erase(std::remove_if(box.pieces.begin(), box.pieces.end(),
                                    [](const SyntheticBox::Piece &piece) { return piece.length == 0; }),
                     box.pieces.end());
    return box;
}
