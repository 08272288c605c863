#pragma once
// The framing stage: each box's bytes followed once, by one FrameTracker
// and one SlipDetector per box, and what that shows told to the observers
// (Observations.h). The loop hands the bytes to the library through Pass,
// telling each frame as the library takes its last byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BoxState.h"
#include "Observations.h"

class Framing {
public:
    // A capture file's arrival times say nothing: its time stamps are only
    // checked for going backwards.
    void SetUntimed(unsigned box) { boxes_[box].slips = SlipDetector(false); }

    // Follows a chunk of `box`, tells `observers` what it found, then hands
    // its bytes to `take` one by one (the library), telling each time stamp
    // (and each frame, to those that take frames in order) just before its
    // last byte is taken. When no observer takes more than the chunk, its
    // stamps and events, the bytes are followed in the same loop that hands
    // them on; otherwise the chunk is followed first, in a loop of its own.
    template <class Take>
    void Pass(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
              const std::vector<ChunkObserver *> &observers, Take take)
    {
        if (!Follow(box, arrival, bytes, size, observers)) {
            // No observer takes frames here: only the time stamps are told.
            FrameTracker &frames = boxes_[box].frames;
            for (size_t i = 0; i < size; ++i) {
                if (frames.Step(bytes[i]) == FrameTracker::Complete && frames.IsStamp())
                    Tell({box, arrival, frames.start(), frames.value(), false}, observers);
                take(bytes[i]);
            }
            return;
        }
        // Bytes run through to the next frame told, without a test per byte.
        const bool every = takes_ & ChunkObserver::kFrames;
        size_t from = 0;
        for (size_t f = 0; f < frames_.size(); ++f) {
            if (!every && !frames_[f].IsStamp())
                continue;
            for (; from < ends_[f]; ++from)
                take(bytes[from]);
            Tell(frames_[f], observers);
        }
        for (; from < size; ++from)
            take(bytes[from]);
    }
    // Pass for bytes that go to no library.
    void Observe(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                 const std::vector<ChunkObserver *> &observers)
    {
        Pass(box, arrival, bytes, size, observers, [](uint8_t) {});
    }

    // A box starts in `state` (a session cut out of another): its open
    // frame is followed as if its bytes had come, and nothing is told.
    void Seed(const BoxState &state)
    {
        Box &b = boxes_[state.box];
        b.frames = FrameTracker();
        for (unsigned char byte : state.open)
            b.frames.Step(byte);
    }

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

    // Follows the chunk and tells its noise runs, slips, the chunk, its
    // roles and its frames; false, having told only the chunk, when no
    // observer takes any of that.
    bool Follow(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                const std::vector<ChunkObserver *> &observers);
    template <bool kTakeRoles, bool kTakeSlips>
    void Scan(Box &b, unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size);
    // A time stamp to all, a frame to those that take frames in order.
    void Tell(const FrameSeen &frame, const std::vector<ChunkObserver *> &observers) const
    {
        const bool stamp = frame.IsStamp(), every = takes_ & ChunkObserver::kFrames;
        if (!stamp && !every)
            return;
        for (ChunkObserver *o : observers) {
            if (stamp)
                o->Stamp(frame.box, frame.arrival, frame.value);
            if (every)
                o->Frame(frame);
        }
    }

    std::array<Box, 5> boxes_;
    unsigned takes_ = 0; // what the observers of the last chunk take
    // The chunk's findings, reused from chunk to chunk so that following
    // the bytes allocates nothing: its frames and the byte that ended each.
    std::vector<FrameTracker::Role> roles_;
    std::vector<FrameSeen> frames_;
    std::vector<size_t> ends_;
    std::vector<Slip> slips_;
    std::vector<NoiseRun> noise_;
};
