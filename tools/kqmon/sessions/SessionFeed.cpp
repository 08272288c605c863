/*
 * Hands a recorded session to the caller one record at a time. Peek reads one record ahead through
 * ReadNext, which folds everything before the window's start into before_ without handing it on,
 * queues the window's opening records in entering_, and stops at the window's end. Peek also polls
 * while --follow waits on a recording still going, and keeps a replay Error instead of throwing
 * it. Schedule moves the due time on the monotonic clock, WaitBefore reports how long to wait, and
 * Next turns the read-ahead record into a Chunk. ResolveBound is separate: it turns a --from or
 * --to bound into a UTC time.
 */
#include "SessionFeed.h"

#include <algorithm>
#include <array>

#include "FrameTracker.h"

using platform::Clock;

std::vector<unsigned> SessionFeed::Boxes() const
{
    std::vector<unsigned> boxes;
    for (const SessionBox &b : replay_.header().boxes)
        boxes.push_back(b.box);
    return boxes;
}

// Time is returned as given, and Offset is added to the session's start with an overflow check. A
// trigger reads a separate replay of the whole session from its beginning.
int64_t ResolveBound(const std::string &dir, const SessionHeader &header, const ReplayBound &bound)
{
    if (bound.kind == ReplayBound::Time)
        return bound.us;
    int64_t us = 0;
    if (bound.kind == ReplayBound::Offset) {
        if (!AddChecked(header.startUs, bound.us, us) || !IsRealTime(us))
            throw Error{ErrorCategory::Session, bound.text + " is not a real time for a session that starts at " +
                                                    FormatUtc(header.startUs, 6)};
        return us;
    }
    // The library gives a box's start notice with its first event frame.
    SessionReplay replay(dir);
    // Five entries, one for each of boxes 0 to 4.
    std::array<FrameTracker, 5> frames;
    std::array<bool, 5> started{};
    uint64_t seen = 0;
    const uint8_t first = bound.eventKind == 2 ? frame_bytes::kEvent2First : frame_bytes::kEvent3First;
    for (ReplayChunk c; replay.Next(c);) {
        // A state record restarts the box's frame tracker and feeds it the open frame's bytes, so
        // a frame begun before that record still completes.
        if (c.kind == IndexRecord::State && c.box == bound.box) {
            frames[c.box] = FrameTracker();
            started[c.box] = c.state.started;
            for (unsigned char b : c.state.open)
                frames[c.box].Step(b);
        }
        if (c.kind != IndexRecord::Chunk || c.box != bound.box)
            continue;
        for (unsigned char b : c.bytes) {
            if (frames[c.box].Step(b) != FrameTracker::Complete || frames[c.box].IsStamp())
                continue;
            const bool notice = !started[c.box];
            started[c.box] = true;
            const bool match = bound.eventKind == 4 ? notice : frames[c.box].start() == first + bound.line;
            if (match && ++seen == bound.nth)
                return c.timeUs;
        }
    }
    throw Error{ErrorCategory::Session, bound.text + ": the session " + dir + " has " +
                                            (seen == 0   ? "no such event"
                                             : seen == 1 ? "only 1 such event"
                                                         : "only " + std::to_string(seen) + " such events")};
}

int64_t SessionFeed::EndUs() const
{
    // Stopped at the window's end, so the end is toUs, not the last record read.
    if (reachedTo_)
        return *window_.toUs;
    if (replay_.ending())
        return replay_.ending()->timeUs;
    return lastUs_;
}

// The window begins: a source away there is a gap from here on, then each
// box's state goes to the library before its next byte.
void SessionFeed::EnterWindow(int64_t fromUs)
{
    inWindow_ = true;
    const std::vector<SessionBox> &boxes = replay_.header().boxes;
    // entering_ is popped from the back, so states are pushed first and boxes in reverse. With
    // boxes 0 and 1 both away and both with state, the output is gone 0, gone 1, state 0, state 1,
    // then the record that crossed fromUs, which was pushed first.
    for (auto b = boxes.rbegin(); b != boxes.rend(); ++b) {
        BoxState state = before_.State(b->box);
        if (!state.Fresh()) {
            ReplayChunk c;
            c.kind = IndexRecord::State;
            c.box = b->box;
            c.timeUs = fromUs;
            c.state = std::move(state);
            entering_.push_back(std::move(c));
        }
    }
    for (auto b = boxes.rbegin(); b != boxes.rend(); ++b)
        if (const std::optional<std::string> away = before_.Away(b->box)) {
            ReplayChunk c;
            c.kind = IndexRecord::SourceGone;
            c.box = b->box;
            c.timeUs = fromUs;
            c.reason = *away;
            entering_.push_back(std::move(c));
        }
}

// The next record of the window into next_; false at its end.
bool SessionFeed::ReadNext()
{
    while (true) {
        if (!entering_.empty()) {
            std::swap(next_, entering_.back());
            entering_.pop_back();
        } else if (!replay_.Next(next_)) {
            return false;
        }
        lastUs_ = std::max(lastUs_, next_.timeUs);
        // Before the window, a record only updates before_ and is not handed on.
        if (!inWindow_ && window_.fromUs && next_.timeUs < *window_.fromUs) {
            switch (next_.kind) {
            case IndexRecord::Chunk: before_.Bytes(next_.box, next_.bytes.data(), next_.bytes.size()); break;
            case IndexRecord::SourceGone: before_.Gone(next_.box, next_.reason); break;
            case IndexRecord::SourceBack: before_.Back(next_.box); break;
            case IndexRecord::State: before_.Seed(next_.state); break;
            default: break;
            }
            continue;
        }
        // The first record at or after fromUs is set aside under the opening records, so it
        // follows them.
        if (!inWindow_ && window_.fromUs) {
            entering_.push_back(std::move(next_));
            next_ = ReplayChunk();
            EnterWindow(*window_.fromUs);
            continue;
        }
        inWindow_ = true;
        // The first record at or past toUs is not handed on, and reachedTo_ stops any following.
        if (window_.toUs && next_.timeUs >= *window_.toUs) {
            reachedTo_ = true;
            return false;
        }
        return true;
    }
}

bool SessionFeed::Peek()
{
    // Repeated calls return the same read-ahead record until Next takes it.
    if (hasNext_ || ended_)
        return hasNext_;
    if (lookAgain_ && backend_.Elapsed() < *lookAgain_)
        return false;
    lookAgain_.reset();
    try {
        while (!ReadNext()) {
            // The feed ends unless it is following a recording whose index still says it is being
            // recorded.
            if (reachedTo_ || !follow_ || !replay_.stillRecorded()) {
                ended_ = true;
                return false;
            }
            // A held lock means the recorder is alive, so the feed looks again in kFollowEvery.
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
    // A speed of 0 or less means no pacing: every record is due at once.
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
    // pace_ sees every record, the first included, so each pause is measured from the one before.
    // For example, a 2 s pause at speed 4 moves due_ by 0.5 s.
    const int64_t pauseUs = pace_.Next(timeUs);
    if (!due_) {
        // The first record is due now.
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
    if (!Peek())
        return lookAgain_ ? std::max(ceil<milliseconds>(*lookAgain_ - backend_.Elapsed()), milliseconds(1))
                          : milliseconds(0);
    if (speed_ <= 0)
        return milliseconds(0);
    // due_ advances from the previous due time rather than from now, so a late caller catches up;
    // the negative wait is clamped to 0.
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
    case IndexRecord::State:
        chunk.kind = ::Chunk::State;
        chunk.state = next_.state;
        break;
    case IndexRecord::Marker:
        chunk.kind = ::Chunk::Marker;
        chunk.marker.arrival = UtcMicros(std::chrono::microseconds(next_.timeUs));
        chunk.marker.sentUs = next_.sentUs;
        // A marker's label travels in the record's reason field.
        chunk.marker.label = next_.reason;
        chunk.marker.fields = next_.fields;
        break;
    default:
        chunk.kind = ::Chunk::Bytes;
        break;
    }
    chunk.box = next_.box;
    chunk.arrival = UtcMicros(std::chrono::microseconds(next_.timeUs));
    // Swapped, not moved: both keep their memory for the chunks to come.
    chunk.bytes.swap(next_.bytes);
    // Only non-chunk records carry a reason.
    if (next_.kind == IndexRecord::Chunk)
        chunk.reason.clear();
    else
        chunk.reason = next_.reason;
    // The next Peek reads on.
    hasNext_ = false;
    return true;
}
