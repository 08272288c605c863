#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Messages.h"
#include "Observations.h"
#include "Summary.h"

// --summary: counts what the loop hands to the library and gets back. It
// also sees framing slips as they happen: on a live box (`warnBoxes`) the
// first of a minute is told on standard error.
class SummaryCounter : public ChunkObserver {
public:
    // A slip or a wrong rate on one of `warnBoxes` is said to `reporter`.
    SummaryCounter(Summary &summary, Reporter &reporter, std::vector<unsigned> warnBoxes = {})
        : summary_(summary), reporter_(reporter), warnBoxes_(std::move(warnBoxes))
    {
    }
    unsigned takes() const override { return kNoise | kSlips | kChunkFrames; }
    void Noise(const NoiseRun &run) override { summary_.Noise(run); }
    void Slip(unsigned box, UtcMicros arrival, const ::Slip &slip) override;
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Frames(const FrameSeen *frames, size_t count) override { summary_.Frames(frames, count); }
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;
    void Marker(const MarkerSeen &marker) override { summary_.Marker(marker); }
    // Closes the gaps still open when the run ended: at `end` (a live run's
    // end) or at the latest time seen, whichever is later.
    void EndGaps(std::optional<UtcMicros> end);
    // What the rate hint of a live box says of its rate: "--baud (the line
    // is at 9600 baud)" where kqmon sets it.
    void SetRateAdvice(unsigned box, std::string advice) { rateAdvice_[box] = std::move(advice); }

private:
    // A live box's bytes are judged in windows of a few seconds (at least
    // enough bytes to tell): mostly noise, or slip after slip, is what a box
    // read at another rate than its own gives. Said once a box.
    struct RateWindow {
        std::optional<int64_t> startUs;
        uint64_t bytes = 0, noise = 0, slips = 0; // the box's counts when the window began
        bool told = false;
    };
    static constexpr uint64_t kWindowBytes = 256, kFewestBytes = 40, kSlipsTold = 8;
    static constexpr int64_t kWindowUs = 5'000'000;
    void WatchRate(unsigned box, int64_t us);

    Summary &summary_;
    Reporter &reporter_;
    int64_t latestUs_ = 0; // the latest time seen, where open gaps end
    std::vector<unsigned> warnBoxes_;
    std::array<std::optional<int64_t>, 5> warnedUs_; // when a slip was last told
    std::array<std::optional<::Slip>, 5> chunkSlip_;  // the first new slip of the chunk coming
    std::array<RateWindow, 5> rateWindows_;
    std::array<std::string, 5> rateAdvice_;
};
