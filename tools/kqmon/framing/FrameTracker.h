#pragma once
#include <cstdint>

#include "FrameBytes.h"

// A box's byte stream as the box frames it, followed byte by byte: between
// frames any byte that is no start byte is noise; a start byte (FrameBytes.h)
// opens a frame of five bytes whose last four are the value, least
// significant first. Start bytes inside a frame
// are payload. The loop's framing stage (Framing.h) keeps one per box; the
// rest of kqmon takes what it finds from there.
class FrameTracker {
public:
    enum Role : uint8_t {
        Noise,    // a byte between frames that opens none
        Start,    // the start byte of a frame
        Inside,   // a value byte that does not end the frame
        Complete, // the last byte: start() and value() hold the frame
    };

    static bool IsStartByte(uint8_t b) { return frame_bytes::IsStart(b); }

    // Takes the next byte and says what it was.
    Role Step(uint8_t b)
    {
        if (fill_ == 0) {
            if (!IsStartByte(b)) {
                position_ = 0;
                return Noise;
            }
            start_ = b;
            value_ = 0;
            position_ = 0;
            fill_ = 1;
            return Start;
        }
        value_ |= uint32_t(b) << (8 * (fill_ - 1));
        position_ = fill_;
        if (++fill_ < frame_bytes::kSize)
            return Inside;
        fill_ = 0;
        return Complete;
    }

    // The last byte's place in its frame: 0 for the start byte (and noise),
    // 4 for the last value byte.
    unsigned position() const { return position_; }
    // Bytes of a frame still open after the last byte (0 between frames): a
    // source that ends here cut a frame.
    unsigned open() const { return fill_; }
    // The frame's start byte and value (the value so far while it is open).
    uint8_t start() const { return start_; }
    uint32_t value() const { return value_; }
    bool IsStamp() const { return frame_bytes::IsStamp(start_); }

private:
    unsigned fill_ = 0, position_ = 0;
    uint8_t start_ = 0;
    uint32_t value_ = 0;
};
