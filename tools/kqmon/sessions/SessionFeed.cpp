#include "SessionFeed.h"

#include <algorithm>

using platform::Clock;

std::vector<unsigned> SessionFeed::Boxes() const
{
    std::vector<unsigned> boxes;
    for (const SessionBox &b : replay_.header().boxes)
        boxes.push_back(b.box);
    return boxes;
}

bool SessionFeed::Peek()
{
    if (hasNext_ || ended_)
        return hasNext_;
    if (lookAgain_ && backend_.Elapsed() < *lookAgain_)
        return false;
    lookAgain_.reset();
    try {
        while (!replay_.Next(next_)) {
            if (!follow_ || !replay_.stillRecorded()) {
                ended_ = true;
                return false;
            }
            if (backend_.Locked(replay_.indexPath())) {
                lookAgain_ = backend_.Elapsed() + kFollowEvery;
                return false;
            }
            // The recorder let go only after its last record: read to the
            // end once more, and the replay says how the recording ended.
            replay_.SetLive(false);
        }
    } catch (const Error &e) {
        // What came before the fault has been replayed; the rest cannot be.
        error_ = e;
        ended_ = true;
        return false;
    }
    if (speed_ > 0)
        Schedule(next_.timeUs);
    hasNext_ = true;
    return true;
}

// The next chunk is due its recorded pause (cut to --max-pause, then
// divided by the speed) after the one before was.
void SessionFeed::Schedule(int64_t timeUs)
{
    using namespace std::chrono;
    if (!due_) {
        due_ = backend_.Elapsed();
        latestUs_ = timeUs;
        return;
    }
    // Both are real times (the reader checks), so the difference fits.
    int64_t pauseUs = std::max<int64_t>(timeUs - latestUs_, 0);
    latestUs_ = std::max(latestUs_, timeUs);
    if (maxPause_)
        pauseUs = std::min<int64_t>(pauseUs, maxPause_->count());
    // Centuries of pause, slowed down a thousandfold, would not fit the
    // steady clock; nobody waits that long anyway.
    const double waitUs = std::min(double(pauseUs) / speed_, double(kLongestWait.count()));
    *due_ += duration_cast<platform::Monotonic::duration>(duration<double, std::micro>(waitUs));
}

std::chrono::milliseconds SessionFeed::WaitBefore(Clock::time_point)
{
    using namespace std::chrono;
    if (!Peek())
        return lookAgain_ ? std::max(ceil<milliseconds>(*lookAgain_ - backend_.Elapsed()), milliseconds(1))
                          : milliseconds(0);
    if (speed_ <= 0)
        return milliseconds(0);
    return std::max(ceil<milliseconds>(*due_ - backend_.Elapsed()), milliseconds(0));
}

bool SessionFeed::Next(::Chunk &chunk)
{
    if (!Peek())
        return false;
    switch (next_.kind) {
    case IndexRecord::SourceGone:
        chunk.kind = ::Chunk::SourceGone;
        break;
    case IndexRecord::SourceBack:
        chunk.kind = ::Chunk::SourceBack;
        break;
    default:
        chunk.kind = ::Chunk::Bytes;
        break;
    }
    chunk.box = next_.box;
    chunk.arrival = UtcMicros(std::chrono::microseconds(next_.timeUs));
    // Swapped, not moved: both keep their memory for the chunks to come.
    chunk.bytes.swap(next_.bytes);
    if (next_.kind == IndexRecord::Chunk)
        chunk.reason.clear();
    else
        chunk.reason = next_.reason;
    hasNext_ = false;
    return true;
}
