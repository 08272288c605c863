#include "RateJudge.h"

namespace {

// A rate whose stamps went astray this often, or whose bytes slipped this
// often, is not the box's: one of each is allowed for the frame joined part
// way, whose misframed value may look like a stamp.
constexpr unsigned kAstrayAllowed = 1;
constexpr uint64_t kSlipsAllowed = 1;

} // namespace

void RateJudge::Take(const unsigned char *bytes, size_t size, int64_t arrivalUs)
{
    for (size_t i = 0; i < size; ++i) {
        const FrameTracker::Role role = frames_.Step(bytes[i]);
        slips_.Byte(role, frames_, bytes[i], arrivalUs);
        ++bytes_;
        if (role == FrameTracker::Noise)
            ++noise_;
        if (role == FrameTracker::Complete && frames_.IsStamp())
            Stamp(frames_.value(), arrivalUs);
    }
}

void RateJudge::Stamp(uint32_t value, int64_t arrivalUs)
{
    bool steady = false;
    if (lastStamp_) {
        // Modulo 2^32: a clock that wraps goes on forward.
        const uint32_t step = value - *lastStamp_;
        const double seconds = double(arrivalUs - lastStampUs_) / 1e6;
        steady = step > 0 && double(step) <= kFastestClockHz * (seconds + 1);
    }
    if (lastStamp_ && !steady)
        ++astray_;
    inARow_ = steady ? inARow_ + 1 : 1;
    if (inARow_ > mostInARow_)
        mostInARow_ = inARow_;
    lastStamp_ = value;
    lastStampUs_ = arrivalUs;
}

RateJudge::Verdict RateJudge::Judge(bool windowOver) const
{
    const bool noisy = noise_ > kNoiseGrace + bytes_ / kNoisePerCleanBytes;
    if (noisy || astray_ > kAstrayAllowed || slips_.slips() > kSlipsAllowed)
        return Garbled;
    if (inARow_ >= kStampsInARow)
        return Clean;
    if (!windowOver)
        return Listening;
    return bytes_ == 0 ? Silent : Garbled;
}

double RateJudge::Score() const
{
    if (bytes_ == 0)
        return 0;
    return double(bytes_ - noise_) / double(bytes_) + mostInARow_ / 1000.0;
}

std::string RateJudge::Describe() const
{
    const unsigned percent = bytes_ ? unsigned((noise_ * 100 + bytes_ / 2) / bytes_) : 0;
    return std::to_string(bytes_) + (bytes_ == 1 ? " byte, " : " bytes, ") + std::to_string(percent) +
           "% noise between frames, " + std::to_string(mostInARow_) + " time stamp" +
           (mostInARow_ == 1 ? "" : "s") + " in a row";
}
