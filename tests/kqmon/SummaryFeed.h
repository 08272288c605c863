#pragma once
// Bytes fed to a Summary as the loop feeds them: through the framing stage,
// without the library (no events are handed out).
#include <chrono>

#include "Framing.h"
#include "Summary.h"

class SummaryFeed : public ChunkObserver {
public:
    explicit SummaryFeed(Summary &summary) : summary_(summary) {}
    void Bytes(unsigned box, int64_t us, const unsigned char *bytes, size_t size)
    {
        framing_.Observe(box, UtcMicros(std::chrono::microseconds(us)), bytes, size, {this});
    }
    unsigned takes() const override { return kNoise | kSlips | kChunkFrames; }
    void Noise(const NoiseRun &run) override { summary_.Noise(run); }
    void Slip(unsigned box, UtcMicros arrival, const ::Slip &slip) override
    {
        summary_.Slip(box, arrival.time_since_epoch().count(), slip);
    }
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t size) override
    {
        summary_.Bytes(box, arrival.time_since_epoch().count(), size);
    }
    void Frames(const FrameSeen *frames, size_t count) override { summary_.Frames(frames, count); }

private:
    Summary &summary_;
    Framing framing_;
};
