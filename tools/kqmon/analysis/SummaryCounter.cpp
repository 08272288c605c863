/*
 * Passes each chunk, noise run, slip, frame batch, event, marker and source gap on to the Summary,
 * keeping the latest time seen so that gaps still open can be closed at the end. For the boxes in
 * warnBoxes_ it also speaks to the reporter: a slip held by Slip is told by the next Chunk of that
 * box, at most once a minute, and WatchRate says once that a box frames badly.
 */
#include "SummaryCounter.h"

#include <algorithm>
#include <string>

#include "Messages.h"
#include "kqlib.h"

void SummaryCounter::Slip(unsigned box, UtcMicros arrival, const ::Slip &slip)
{
    summary_.Slip(box, arrival.time_since_epoch().count(), slip);
    // Only the first slip not marked sameAsLast is held for the coming chunk; later ones reach the
    // Summary's counts alone.
    if (!chunkSlip_[box] && !slip.sameAsLast)
        chunkSlip_[box] = slip;
}

void SummaryCounter::Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t size)
{
    const int64_t us = arrival.time_since_epoch().count();
    latestUs_ = std::max(latestUs_, us);
    summary_.Bytes(box, us, size);
    // Taken and cleared for every box, warned or not, so that a held slip never carries into a
    // later chunk.
    const std::optional<::Slip> slip = chunkSlip_[box];
    chunkSlip_[box].reset();
    if (std::find(warnBoxes_.begin(), warnBoxes_.end(), box) == warnBoxes_.end())
        return;
    WatchRate(box, us);
    if (!slip)
        return;
    // Slips at 0 s, 30 s and 61 s are told at 0 s and 61 s: warnedUs_ moves only when a slip is
    // told.
    if (warnedUs_[box] && us - *warnedUs_[box] < 60'000'000)
        return;
    warnedUs_[box] = us;
    reporter_.Report("box " + std::to_string(box) + " is slipping: " + slip->What() + " at byte " +
                     std::to_string(slip->offset) +
                     "; the frames around it may be misread (further slips this minute are only counted)");
}

void SummaryCounter::WatchRate(unsigned box, int64_t us)
{
    RateWindow &w = rateWindows_[box];
    if (w.told)
        return;
    const BoxTally &t = summary_.box(box);
    if (!w.startUs)
        w.startUs = us;
    const uint64_t bytes = t.bytes - w.bytes, noise = t.noise - w.noise, slips = t.slips - w.slips;
    const bool ripe = us - *w.startUs >= kWindowUs;
    // A window is judged at 256 bytes, or after 5 s once it holds 40; bytes is then never 0, so
    // the percentage below never divides by zero.
    if (bytes < kWindowBytes && !(ripe && bytes >= kFewestBytes))
        return;
    // Noise of a quarter or more is bad: 300 bytes with 80 of noise gives 320 >= 300, told as 26%.
    // A window judged good is begun again only once it is ripe; before that it keeps growing.
    if (noise * 4 >= bytes || slips >= kSlipsTold) {
        w.told = true;
        const std::string advice = rateAdvice_[box].empty() ? "the rate the line is set to" : rateAdvice_[box];
        reporter_.Report("box " + std::to_string(box) + " frames badly: " + std::to_string(noise * 100 / bytes) +
                         "% of " + std::to_string(bytes) + " bytes were noise between frames, " +
                         std::to_string(slips) + " framing slip" + (slips == 1 ? "" : "s") +
                         "; a box sending at another rate gives this: check " + advice);
        return;
    }
    if (ripe)
        w = {us, t.bytes, t.noise, t.slips, false};
}

void SummaryCounter::SourceGone(unsigned box, UtcMicros time, const std::string &)
{
    latestUs_ = std::max(latestUs_, time.time_since_epoch().count());
    summary_.SourceGone(box, time.time_since_epoch().count());
}

void SummaryCounter::SourceBack(unsigned box, UtcMicros time)
{
    latestUs_ = std::max(latestUs_, time.time_since_epoch().count());
    summary_.SourceBack(box, time.time_since_epoch().count());
}

void SummaryCounter::EndGaps(std::optional<UtcMicros> end)
{
    summary_.EndGaps(std::max(latestUs_, end ? end->time_since_epoch().count() : latestUs_));
}

void SummaryCounter::Event(unsigned, UtcMicros, uint32_t code, uint32_t)
{
    summary_.Event(code);
}
