#include "Session.h"

#include <algorithm>

using platform::Clock;

void SummaryCounter::Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    summary_.Bytes(box, arrival.time_since_epoch().count(), bytes, size);
}

void SummaryCounter::Event(unsigned, UtcMicros, uint32_t code, uint32_t)
{
    summary_.Event(code);
}

std::vector<unsigned> SessionFeed::Boxes() const
{
    std::vector<unsigned> boxes;
    for (const SessionBox &b : replay_.header().boxes)
        boxes.push_back(b.box);
    return boxes;
}

bool SessionFeed::Peek()
{
    if (next_ || ended_)
        return next_.has_value();
    ReplayChunk chunk;
    try {
        if (!replay_.Next(chunk)) {
            ended_ = true;
            return false;
        }
    } catch (const SessionIndexError &e) {
        // What came before the fault has been replayed; the rest cannot be.
        error_ = e.message;
        ended_ = true;
        return false;
    }
    if (speed_ > 0)
        Schedule(chunk.timeUs);
    next_ = std::move(chunk);
    return true;
}

// The next chunk is due its recorded pause (cut to --max-pause, then
// divided by the speed) after the one before was.
void SessionFeed::Schedule(int64_t timeUs)
{
    using namespace std::chrono;
    if (!due_) {
        due_ = steady_clock::now();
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
    *due_ += duration_cast<steady_clock::duration>(duration<double, std::micro>(waitUs));
}

std::chrono::milliseconds SessionFeed::WaitBefore(Clock::time_point)
{
    using namespace std::chrono;
    if (speed_ <= 0 || !Peek())
        return milliseconds(0);
    return std::max(ceil<milliseconds>(*due_ - steady_clock::now()), milliseconds(0));
}

bool SessionFeed::Next(::Chunk &chunk)
{
    if (!Peek())
        return false;
    switch (next_->kind) {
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
    chunk.box = next_->box;
    chunk.arrival = UtcMicros(std::chrono::microseconds(next_->timeUs));
    chunk.bytes = std::move(next_->bytes);
    chunk.reason = std::move(next_->reason);
    next_.reset();
    return true;
}
