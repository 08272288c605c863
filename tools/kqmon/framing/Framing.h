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
    // runs, slips), the chunk and its bytes' roles; its frames are then
    // taken with CompletedAt. When no observer takes any of that, only the
    // chunk is told and returns false: the frames are then found with Step
    // as the bytes go to the library, in the same one pass over them.
    bool Follow(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                const std::vector<ChunkObserver *> &observers);
    // The frame the chunk's byte `at` completed, if any (after Follow
    // returned true; `at` rising).
    const FrameSeen *CompletedAt(size_t at)
    {
        if (next_ == frames_.size() || frames_[next_].at != at)
            return nullptr;
        return &frames_[next_++].frame;
    }
    // The next byte of `box`, and the frame it completed, if any (after
    // Follow returned false).
    const FrameSeen *Step(unsigned box, UtcMicros arrival, uint8_t b)
    {
        const FrameTracker &frames = boxes_[box].frames;
        if (boxes_[box].frames.Step(b) != FrameTracker::Complete)
            return nullptr;
        stepped_ = {box, arrival, frames.start(), frames.value(), false};
        return &stepped_;
    }
    // Follow, then tell the frames: for bytes that go to no library.
    void Observe(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                 const std::vector<ChunkObserver *> &observers);
    // Tells one frame as its last byte is taken (event frames only to those
    // that take frames).
    void Tell(const FrameSeen &frame, const std::vector<ChunkObserver *> &observers) const
    {
        if (frame.IsStamp() || (takes_ & ChunkObserver::kFrames))
            TellAll(frame, observers);
    }

    // The source of `box` went away: a frame it cut is told first. Returns
    // the bytes of the frame cut (0: none).
    unsigned SourceGone(unsigned box, UtcMicros time, const std::string &reason,
                        const std::vector<ChunkObserver *> &observers) const;

private:
    void TellAll(const FrameSeen &frame, const std::vector<ChunkObserver *> &observers) const;

    struct Box {
        FrameTracker frames;
        SlipDetector slips;
        uint64_t offset = 0; // bytes so far
    };

    std::array<Box, 5> boxes_;
    unsigned takes_ = 0; // what the observers of the last chunk take
    size_t next_ = 0;    // of frames_, for CompletedAt
    FrameSeen stepped_{};
    // The chunk's findings, reused from chunk to chunk so that following
    // the bytes allocates nothing.
    std::vector<FrameTracker::Role> roles_;
    std::vector<Completed> frames_;
    std::vector<Slip> slips_;
    std::vector<NoiseRun> noise_;
};
