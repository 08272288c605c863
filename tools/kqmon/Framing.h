#pragma once
// The framing stage: each box's bytes followed once, by one FrameTracker
// and one SlipDetector per box, and what that shows told to the observers
// (Observations.h). The loop hands the bytes to the library after this
// (HandOut.h), telling each frame as the library takes its last byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Observations.h"

class Framing {
public:
    // A frame completed by the chunk's byte `at`.
    struct Completed {
        size_t at;
        FrameSeen frame;
    };

    // A capture file's arrival times say nothing: its time stamps are only
    // checked for going backwards.
    void SetUntimed(unsigned box) { boxes_[box].slips = SlipDetector(false); }

    // Follows a chunk of `box` and tells `observers` what it found (noise
    // runs, slips), the chunk and its bytes' roles. Its frames are left in
    // completed() until the next chunk.
    void Follow(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                const std::vector<ChunkObserver *> &observers);
    const std::vector<Completed> &completed() const { return frames_; }
    // Follow, then tell the frames: for bytes that go to no library.
    void Observe(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                 const std::vector<ChunkObserver *> &observers);
    // Tells one frame as its last byte is taken (event frames only to those
    // that take frames).
    void Tell(const FrameSeen &frame, const std::vector<ChunkObserver *> &observers) const;

    // The source of `box` went away: a frame it cut is told first. Returns
    // the bytes of the frame cut (0: none).
    unsigned SourceGone(unsigned box, UtcMicros time, const std::string &reason,
                        const std::vector<ChunkObserver *> &observers) const;

private:
    struct Box {
        FrameTracker frames;
        SlipDetector slips;
        uint64_t offset = 0; // bytes so far
    };

    std::array<Box, 5> boxes_;
    unsigned takes_ = 0; // what the observers of the last chunk take
    // The chunk's findings, reused from chunk to chunk so that following
    // the bytes allocates nothing.
    std::vector<FrameTracker::Role> roles_;
    std::vector<Completed> frames_;
    std::vector<Slip> slips_;
    std::vector<NoiseRun> noise_;
};
