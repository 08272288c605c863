#include "SlipDetector.h"

#include <cmath>

#include "ClockFit.h"

namespace {

// A stamp is far off the clock when it is off by more than this plus a
// share of the time since the last one (the rate is only known so well).
// A host that holds bytes back for longer than this is taken for a slip.
constexpr double kOffClockUs = 5e6;
// The rate is estimated from accepted stamps once they span this long.
constexpr double kRateSpanUs = 10e6;
// Stamps that agree with each other but not with the clock, this many in
// a row: the box's clock itself was set (a reset), take it up.
constexpr unsigned kTakeUpAfter = 3;

} // namespace

std::string Slip::What() const
{
    switch (kind) {
    case Noise:
        return std::to_string(noise) + " noise byte" + (noise == 1 ? "" : "s") + " between frames";
    case FrameInsideFrame:
        return "a frame began where the one before should still run (" + std::to_string(noise) + " noise byte" +
               (noise == 1 ? "" : "s") + " after it)";
    case StampBackwards: return "time stamp went backwards";
    case StampOffClock: return "time stamp far off the box's clock";
    }
    return "";
}

const Slip *SlipDetector::Count(Slip slip)
{
    slip.sameAsLast = lastSlip_ && slip.offset <= *lastSlip_ + kSameSlipBytes;
    if (!slip.sameAsLast)
        ++slips_;
    lastSlip_ = slip.offset;
    found_ = slip;
    return &found_;
}

const Slip *SlipDetector::Byte(FrameTracker::Role role, const FrameTracker &tracker, uint8_t byte,
                                       int64_t arrivalUs)
{
    const uint64_t offset = bytes_++;
    const FrameTracker::Role previous = last_;
    last_ = role;
    stampRejected_ = false;
    switch (role) {
    case FrameTracker::Noise:
        if (previous == FrameTracker::Complete) {
            runAfterFrame_ = true;
            run_ = 0;
            runStart_ = offset;
        }
        ++run_;
        return nullptr;
    case FrameTracker::Start: {
        const bool slipped = previous == FrameTracker::Noise && runAfterFrame_ && run_ <= 4;
        runAfterFrame_ = false;
        frame_[0] = byte;
        frameStart_ = offset;
        if (!slipped)
            return nullptr;
        const bool inside = FrameTracker::IsStartByte(frame_[run_]);
        return Count({inside ? Slip::FrameInsideFrame : Slip::Noise, runStart_, run_, false});
    }
    case FrameTracker::Inside:
        frame_[tracker.position()] = byte;
        return nullptr;
    case FrameTracker::Complete:
        frame_[4] = byte;
        if (tracker.IsStamp())
            return Stamp(tracker.value(), arrivalUs, frameStart_);
        return nullptr;
    }
    return nullptr;
}

const Slip *SlipDetector::Stamp(uint32_t value, int64_t arrivalUs, uint64_t offset)
{
    if (!lastStamp_) {
        first_ = lastStamp_ = Point{value, arrivalUs};
        return nullptr;
    }
    // Whether `p` fits the clock as seen from `from`.
    auto judge = [&](const Point &from, const Point &p) -> std::optional<Slip::Kind> {
        if (p.ticks < from.ticks)
            return Slip::StampBackwards;
        if (!timed_ || !first_ || double(from.us - first_->us) < kRateSpanUs || from.ticks <= first_->ticks)
            return std::nullopt;
        // The rate between the first stamp and the last, each as late as
        // the host made it: good to twice the largest delay over the span.
        const double usPerTick = double(from.us - first_->us) / double(from.ticks - first_->ticks);
        const double share = 0.001 + 2 * kOffClockUs / double(from.us - first_->us);
        const double elapsed = double(p.us - from.us);
        const double off = std::fabs(double(p.ticks - from.ticks) * usPerTick - elapsed);
        if (off > kOffClockUs + share * std::fabs(elapsed))
            return Slip::StampOffClock;
        return std::nullopt;
    };

    const Point point{Unwrap(lastStamp_->ticks, value), arrivalUs};
    const std::optional<Slip::Kind> kind = judge(*lastStamp_, point);
    if (!kind) {
        lastStamp_ = point;
        rejectedInARow_ = 0;
        return nullptr;
    }
    stampRejected_ = true;
    const Point mine{rejected_ ? Unwrap(rejected_->ticks, value) : int64_t(value), arrivalUs};
    rejectedInARow_ = rejected_ && rejectedInARow_ > 0 && !judge(*rejected_, mine) ? rejectedInARow_ + 1 : 1;
    rejected_ = mine;
    if (rejectedInARow_ >= kTakeUpAfter) {
        first_ = lastStamp_ = mine;
        rejectedInARow_ = 0;
    }
    return Count({*kind, offset, 0, false});
}
