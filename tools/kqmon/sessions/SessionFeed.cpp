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
    try {
        if (!replay_.Next(next_)) {
            ended_ = true;
            return false;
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
    const int64_t pauseUs = pace_.Next(timeUs);
    if (!due_) {
        due_ = backend_.Elapsed();
        return;
    }
    // Centuries of pause, slowed down a thousandfold, would not fit the
    // steady clock; nobody waits that long anyway.
    const double waitUs = std::min(double(pauseUs) / speed_, double(kLongestWait.count()));
    *due_ += duration_cast<platform::Monotonic::duration>(duration<double, std::micro>(waitUs));
}

std::chrono::milliseconds SessionFeed::WaitBefore(Clock::time_point)
{
    using namespace std::chrono;
    if (speed_ <= 0 || !Peek())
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
