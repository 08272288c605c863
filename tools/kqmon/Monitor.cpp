/*
 * Runs the main loop. It waits on the open sources and an optional feed, reads chunks, hands their
 * bytes to the library a byte at a time, and tells every observer of chunks, time-stamp frames,
 * events, and sources that go or come back. Output is drained from the queue on every pass. Live
 * sources are read even while output is backlogged, but sources paced by output and the feed then
 * wait. AddSource comes before Run; Finish closes whatever is still open, lets the observers
 * finish and waits out the output. ok_ turns false on any source failure and carries into both
 * results.
 */
#include "Monitor.h"

#include <algorithm>
#include <cstdio>

#include "OutputQueue.h"
#include "RemoteSource.h"
#include "kqlib.h"

using namespace std::chrono_literals;
using platform::Clock;

namespace {

// A chunk of this size is what one read takes at most; a large capture is
// replayed in many, so stop requests and output are served in between.
constexpr size_t kChunkSize = 4096;

} // namespace

Monitor::Monitor(LoopIo &io, OutputQueue &out) : io_(io), out_(out) {}

void Monitor::AddSource(const SourceSpec &spec, const OpenSource &source) { sources_.push_back({spec, source}); }

std::vector<unsigned> Monitor::Boxes() const
{
    std::vector<unsigned> boxes;
    for (const Box &b : sources_)
        boxes.push_back(b.spec.box);
    // Boxes from the feed join those of the sources, and sort plus unique leave each box once, so
    // OpenBox runs once per box even when a box appears in both.
    if (feed_)
        for (unsigned box : feed_->Boxes())
            boxes.push_back(box);
    std::sort(boxes.begin(), boxes.end());
    boxes.erase(std::unique(boxes.begin(), boxes.end()), boxes.end());
    return boxes;
}

bool Monitor::Run()
{
    // Every box is opened with OpenBox before any of its bytes reach the library.
    for (unsigned box : Boxes())
        OpenBox(box, 0);
    // Bytes a remote source received while connecting are fed first, with their own arrival time,
    // before the loop reads anything newer.
    for (const Box &b : sources_)
        if (b.source.remote && !b.source.remote->early.empty())
            Feed(b.spec.box, std::chrono::floor<std::chrono::microseconds>(b.source.remote->earlyArrival),
                 b.source.remote->early.data(), b.source.remote->early.size());

    while (!stopped_) {
        const bool sourcesOpen = std::any_of(sources_.begin(), sources_.end(), [](const Box &b) { return b.open; });
        const bool feeding = feed_ && !feedEnded_;
        // The loop ends once no source is open and the feed has ended or there is none; an open
        // serial line keeps it running until a stop.
        if (!sourcesOpen && !feeding)
            break;
        // Live input is read whatever output does; what can wait does.
        const bool readAhead = !out_.Backlogged();
        std::chrono::milliseconds timeout = 1000ms;
        // The wait lasts at most a second, or less when the feed's next chunk is due sooner, so
        // observers still tick when nothing arrives.
        if (feeding && readAhead)
            timeout = std::min(timeout, feed_->WaitBefore(io_.Now()));
        std::vector<size_t> wanted;
        // While the queue is backlogged, sources paced by output are left out of the wait, so they
        // are read only as fast as output goes.
        for (const Box &b : sources_)
            if (b.open && (readAhead || !PacedByOutput(b.source.kind)))
                wanted.push_back(b.source.io);
        const platform::Wake wake = io_.Wait(wanted, !out_.Empty(), timeout);
        if (wake.stop) {
            stopped_ = true;
            break;
        }
        if (wake.outputReady)
            out_.Drain(io_);
        for (size_t source : wake.readable)
            for (Box &b : sources_)
                if (b.open && b.source.io == source)
                    Service(b);
        // At most one feed chunk is taken per pass, so stops, reads and output are served between
        // chunks.
        if (feeding && readAhead && feed_->WaitBefore(io_.Now()) <= 0ms) {
            Chunk chunk;
            if (!feed_->Next(chunk))
                feedEnded_ = true;
            else if (chunk.kind == Chunk::SourceGone)
                SourceGone(chunk.box, chunk.arrival, chunk.reason);
            else if (chunk.kind == Chunk::SourceBack)
                SourceBack(chunk.box, chunk.arrival);
            else
                Feed(chunk.box, chunk.arrival, chunk.bytes.data(), chunk.bytes.size());
        }
        const Clock::time_point now = io_.Now();
        for (ChunkObserver *o : observers_)
            o->Tick(now);
        out_.Drain(io_);
    }
    return ok_;
}

void Monitor::Service(Box &b)
{
    unsigned char buffer[kChunkSize];
    const platform::ReadResult r = io_.Read(b.source.io, buffer, sizeof buffer);
    switch (r.kind) {
    case platform::ReadResult::Bytes: {
        // The arrival time is taken after the read and floored to microseconds; every byte of the
        // chunk shares it.
        const UtcMicros arrival = std::chrono::floor<std::chrono::microseconds>(io_.Now());
        if (!b.source.remote) {
            Feed(b.spec.box, arrival, buffer, r.size);
            break;
        }
        std::vector<unsigned char> data;
        // Take returns the box data out of what was read. Data found before a problem is still
        // fed, and only then is the source closed and the run marked failed.
        const std::string problem = b.source.remote->Take(buffer, r.size, data);
        if (!data.empty())
            Feed(b.spec.box, arrival, data.data(), data.size());
        if (!problem.empty()) {
            std::fprintf(stderr, "kqmon: box %u (%s): %s\n", b.spec.box, SourceName(b.spec).c_str(), problem.c_str());
            ok_ = false;
            io_.Close(b.source.io);
            b.open = false;
        }
        break;
    }
    case platform::ReadResult::Nothing:
        break;
    case platform::ReadResult::Gone:
    case platform::ReadResult::Failed:
        std::fprintf(stderr, "kqmon: box %u (%s): %s\n", b.spec.box, SourceName(b.spec).c_str(), r.error.c_str());
        ok_ = false;
        // Gone and Failed are reported and fail the run, then close the source the same way Ended
        // does, while Ended closes without a message.
        [[fallthrough]];
    case platform::ReadResult::Ended:
        io_.Close(b.source.io);
        b.open = false;
        break;
    }
}

void Monitor::SourceGone(unsigned box, UtcMicros time, const std::string &reason)
{
    for (ChunkObserver *o : observers_)
        o->SourceGone(box, time, reason);
}

void Monitor::SourceBack(unsigned box, UtcMicros time)
{
    for (ChunkObserver *o : observers_)
        o->SourceBack(box, time);
}

void Monitor::Feed(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    for (ChunkObserver *o : observers_)
        o->Chunk(box, arrival, bytes, size);
    // One tracker per box persists across chunks, so a frame split between two chunks still
    // completes.
    FrameTracker &frames = frames_[box];
    for (size_t i = 0; i < size; ++i) {
        // Each byte goes through the frame tracker before the library, so a stamp frame is told
        // before any events released by that same byte.
        if (frames.Step(bytes[i]) == FrameTracker::Complete && frames.IsStamp())
            for (ChunkObserver *o : observers_)
                o->Stamp(box, arrival, frames.value());
        if (RX_data(box, bytes[i]) == KQ_RX_EVENT)
            QueueEvents(arrival);
    }
}

void Monitor::QueueEvents(UtcMicros arrival)
{
    KQEvent event;
    // Drains every event the library has ready. Each is told with this chunk's arrival time, and
    // its box is taken from the event code, not from the box that was fed.
    while (Get_Event(&event) == KQ_EVENT_OK)
        for (ChunkObserver *o : observers_)
            o->Event(kq_event_box(event.Code), arrival, event.Code, event.Data);
}

bool Monitor::Finish()
{
    for (Box &b : sources_)
        if (b.open) {
            io_.Close(b.source.io);
            b.open = false;
        }
    // Every observer's Finish runs even after a failure, because it is called on the left of the
    // &&.
    bool ok = ok_;
    for (ChunkObserver *o : observers_)
        ok = o->Finish() && ok;

    // A slow reader is waited for as long as it keeps reading; once a stop
    // was asked for, output that standard output does not take within a
    // moment is given up, so stopping never hangs.
    out_.Drain(io_);
    while (!out_.Empty()) {
        // While output is pending, this waits up to a second at a time, or 250 ms once stopped.
        // After a stop, a wait in which standard output takes nothing abandons the rest.
        const platform::Wake wake = io_.Wait({}, true, stopped_ ? 250ms : 1000ms);
        if (wake.stop)
            stopped_ = true;
        if (wake.outputReady)
            out_.Drain(io_);
        else if (stopped_)
            out_.Abandon();
    }
    out_.ReportDropped(true);
    // The result also requires the output queue to report Ok, on top of the sources' and
    // observers' results.
    return ok && out_.Ok();
}
