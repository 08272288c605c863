#pragma once
// Framing slips: what a byte lost or added on the line leaves behind. The
// boxes' frames carry no check, so a slip shows only in its traces:
//   - a short run of noise (1 to 4 bytes) between two frames: a lost byte
//     makes a frame take the next one's start byte, and the rest of that
//     frame is then skipped as noise; an added byte is noise itself. When
//     the frame before the run holds a start byte exactly where a frame
//     would have begun to end at the next one, that frame is taken to have
//     started where the one before should still have run (a byte lost);
//   - a time stamp that goes backwards, or jumps far off the box's clock:
//     the value of a misframed stamp is bytes of two frames.
// Longer runs of noise are line noise (a box that resets, a loose wire)
// and not counted. Traces a few frames apart are one slip.
#include <cstdint>
#include <optional>
#include <string>

#include "FrameTracker.h"

struct Slip {
    enum Kind { Noise, FrameInsideFrame, StampBackwards, StampOffClock };
    Kind kind;
    uint64_t offset;   // the box's byte where it shows (from 0)
    unsigned noise;    // bytes of noise, for the noise kinds
    bool sameAsLast;   // a further trace of the slip counted just before
    // "2 noise bytes between frames", and so on.
    std::string What() const;
};

class SlipDetector {
public:
    // Traces within this many bytes of the last belong to the same slip.
    static constexpr uint64_t kSameSlipBytes = 64;

    // The box clock's rate is learnt from the stamps themselves (a rate
    // given wrongly would make every stamp a slip). Without `timed` the
    // arrival times say nothing (a capture file read at once), and stamps
    // are only checked for going backwards.
    explicit SlipDetector(bool timed = true) : timed_(timed) {}

    // After `tracker` took the box's next byte and said `role`; the byte
    // arrived at `arrivalUs`. Returns the slip this byte makes evident, if
    // any (good until the next byte): a pointer, so that the path of every
    // byte builds no Slip.
    const Slip *Byte(FrameTracker::Role role, const FrameTracker &tracker, uint8_t byte, int64_t arrivalUs);

    // Slips counted (traces of one slip count once).
    uint64_t slips() const { return slips_; }
    // Whether the time stamp that just completed was judged misframed.
    bool stampRejected() const { return stampRejected_; }

private:
    const Slip *Stamp(uint32_t value, int64_t arrivalUs, uint64_t offset);
    const Slip *Count(Slip slip);

    bool timed_ = true;
    uint64_t bytes_ = 0, slips_ = 0;
    std::optional<uint64_t> lastSlip_;
    Slip found_{}; // what Byte returned last

    // The frame last completed and the noise after it.
    uint8_t frame_[5] = {};
    uint64_t frameStart_ = 0;
    FrameTracker::Role last_ = FrameTracker::Noise;
    bool runAfterFrame_ = false;
    unsigned run_ = 0;
    uint64_t runStart_ = 0;

    // The box clock as the accepted stamps tell it: the last one, and the
    // first since the clock was last taken up, for the rate.
    struct Point {
        int64_t ticks, us;
    };
    std::optional<Point> first_, lastStamp_, rejected_;
    unsigned rejectedInARow_ = 0;
    bool stampRejected_ = false;
};
