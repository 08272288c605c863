#pragma once
// --baud auto's judgement of one rate: the bytes a serial line gave while it
// was set to that rate, and whether they frame as a box's do. A box read at
// its own rate gives frames back to back, with no noise between them, and
// time stamps that go forward by what a clock ticks between them; read at
// another rate, its bytes are mostly noise (only 9 of the 256 byte values
// open a frame) and what frames there are carry values of no clock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FrameTracker.h"
#include "SlipDetector.h"

class RateJudge {
public:
    enum Verdict {
        Listening, // too little yet to tell
        Clean,     // the bytes frame as a box's at its own rate
        Garbled,   // they do not, or not within the window
        Silent,    // the window passed without a byte
    };

    // Time stamps in a row, each after the one before, that make a rate
    // clean.
    static constexpr unsigned kStampsInARow = 3;
    // Noise a clean line may have: a frame joined part way, bytes that were
    // on their way while the rate was set, and a fiftieth of what came.
    static constexpr uint64_t kNoiseGrace = 16;
    static constexpr uint64_t kNoisePerCleanBytes = 50;
    // A stamp further on than a clock this fast goes in the time since the
    // last one (plus a second) is no box's: the value of a misframed stamp
    // is bytes of two frames.
    static constexpr double kFastestClockHz = 10e6;

    // Takes the next bytes read, which arrived at `arrivalUs`.
    void Take(const unsigned char *bytes, size_t size, int64_t arrivalUs);
    // What the bytes so far say; `windowOver`: no more will come at this
    // rate, so a rate not found clean by now is not.
    Verdict Judge(bool windowOver) const;

    uint64_t bytes() const { return bytes_; }
    // How well the bytes framed, for telling the best of several rates
    // apart: the share of them inside frames, then the stamps in a row.
    double Score() const;
    // "412 bytes, 31% noise between frames, 1 time stamp in a row".
    std::string Describe() const;

private:
    void Stamp(uint32_t value, int64_t arrivalUs);

    FrameTracker frames_;
    SlipDetector slips_;
    uint64_t bytes_ = 0, noise_ = 0;
    std::optional<uint32_t> lastStamp_;
    int64_t lastStampUs_ = 0;
    unsigned inARow_ = 0;  // stamps in a row that went forward steadily (the first counts)
    unsigned mostInARow_ = 0;
    unsigned astray_ = 0;  // stamps that went back, stood still or leapt
};
