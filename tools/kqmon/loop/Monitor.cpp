#include "Monitor.h"

#include <algorithm>
#include <cstdio>

#include "HandOut.h"
#include "Messages.h"
#include "OutputQueue.h"
#include "RemoteLink.h"
#include "kqlib.h"

using namespace std::chrono_literals;
using platform::Clock;

namespace {

// A chunk of this size is what one read takes at most; a large capture is
// replayed in many, so stop requests and output are served in between.
constexpr size_t kChunkSize = 4096;
// How often a line that went away is looked for.
constexpr auto kRetry = 500ms;
// At full speed a feed hands on this many bytes between two waits (each
// chunk counted kChunkCost more, for what a chunk costs beyond its bytes):
// enough that a session recorded in pieces of a few bytes costs no system
// call per piece, few enough that a stop is seen within a few milliseconds.
constexpr size_t kFeedBatch = 256 * 1024;
constexpr size_t kChunkCost = 32;
// How long an observer that holds messages back (a subscriber's full queue)
// is given at a time to hand them on: short enough that standard output,
// standard error and a stop are served in between.
constexpr auto kCatchUp = 50ms;

} // namespace

Monitor::Monitor(platform::Backend &io, OutputQueue &out) : io_(io), out_(out), reporter_(out.reporter()) {}

void Monitor::AddSource(const BoxSource &given, const OpenSource &source)
{
    Box b;
    b.given = given;
    b.source = source;
    sources_.push_back(b);
}

void Monitor::AddAwaitedSource(const BoxSource &given, SourceKind kind)
{
    Box b;
    b.given = given;
    b.source.kind = kind;
    b.state = Box::Gone;
    b.awaited = true;
    b.goneAt = b.nextTry = io_.Now();
    sources_.push_back(b);
}

RunBoxes Monitor::Boxes() const
{
    RunBoxes boxes;
    for (const Box &b : sources_)
        boxes.Add(b.given.box, b.source.kind == SourceKind::Capture ? RunBoxes::Capture : RunBoxes::Live);
    if (feed_)
        for (unsigned box : feed_->Boxes())
            boxes.Add(box, feed_->Live() ? RunBoxes::Live : RunBoxes::Replayed);
    return boxes;
}

bool Monitor::Run()
{
    const RunBoxes boxes = Boxes();
    for (unsigned box : boxes.all)
        OpenBox(box, 0);
    // A capture's time stamps are only checked for going backwards.
    for (unsigned box : boxes.capture)
        framing_.SetUntimed(box);
    for (const Box &b : sources_)
        if (b.source.remote && !b.source.remote->early.empty())
            FeedFrom(b, std::chrono::floor<std::chrono::microseconds>(b.source.remote->earlyArrival),
                     b.source.remote->early.data(), b.source.remote->early.size());

    const Clock::time_point began = io_.Now();
    while (!stopped_) {
        if (eventsLeft_ == uint64_t(0) || (duration_ && io_.Now() - began >= *duration_))
            break;
        const bool sourcesLeft =
            std::any_of(sources_.begin(), sources_.end(), [](const Box &b) { return b.state != Box::Ended; });
        const bool feeding = feed_ && !feedEnded_;
        if (!sourcesLeft && !feeding)
            break;
        // A reader that went away (`| head`) is the quiet end a filter
        // expects; any other output failure ends a run that keeps nothing
        // else, and only says so when a recording goes on.
        if (out_.Closed())
            break;
        if (out_.Failed()) {
            if (!outputOptional_)
                break;
            if (!outputStopReported_) {
                reporter_.Report("output stopped; recording goes on until kqmon is stopped");
                outputStopReported_ = true;
            }
        }
        Clock::time_point now = io_.Now();
        // Live input is read whatever output does; what can wait does.
        const bool held = Held();
        const bool readAhead = !out_.Backlogged() && !held;
        std::chrono::milliseconds timeout = held ? 0ms : 1000ms;
        if (duration_)
            timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(began + *duration_ - now), 0ms, timeout);
        if (feeding && readAhead)
            timeout = std::min(timeout, feed_->WaitBefore(now));
        std::vector<size_t> wanted;
        for (const Box &b : sources_) {
            if (b.state == Box::Reading && (readAhead || !PacedByOutput(b.source.kind)))
                wanted.push_back(b.source.io);
            if (b.state == Box::Gone)
                timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(b.nextTry - now), 0ms, timeout);
            if (b.state == Box::Gone && b.pending)
                wanted.push_back(b.pending->io);
        }
        if (markers_) {
            wanted.insert(wanted.end(), markers_->Watched().begin(), markers_->Watched().end());
            timeout = std::min(timeout, markers_->WaitAtMost());
        }
        const platform::Wake wake = io_.Wait(wanted, !out_.Empty(), reporter_.Pending(), timeout);
        if (wake.stop) {
            stopped_ = true;
            break;
        }
        if (wake.outputReady)
            out_.Drain(io_);
        if (wake.errorsReady)
            reporter_.Drain();
        if (held)
            CatchUp();
        for (size_t source : wake.readable)
            for (Box &b : sources_)
                if (b.state == Box::Reading && b.source.io == source)
                    Service(b);
        // Every pass, not only when the engine's handle woke it: a pass
        // that stopped at its bound goes on at the next.
        if (markers_)
            markers_->Take([this](const MarkerSeen &m) {
                for (ChunkObserver *o : observers_)
                    o->Marker(m);
            });
        now = io_.Now();
        for (Box &b : sources_) {
            if (b.state == Box::Gone && b.pending)
                AdvancePending(b);
            if (b.state == Box::Gone && b.nextTry <= now)
                TryReopen(b, now);
        }
        if (feeding && readAhead)
            FeedSome(now);
        for (ChunkObserver *o : observers_)
            o->Tick(now);
        out_.Drain(io_);
        reporter_.Drain();
    }
    return ok_;
}

// The chunks the feed has due, one after another until the batch is
// spent or output is backlogged (a replay waits for standard output).
void Monitor::FeedSome(Clock::time_point now)
{
    for (size_t spent = 0; spent < kFeedBatch && !out_.Backlogged() && !Held() && eventsLeft_ != uint64_t(0) &&
                           feed_->WaitBefore(now) <= 0ms;) {
        if (!feed_->Next(feedChunk_)) {
            feedEnded_ = true;
            return;
        }
        const Chunk &c = feedChunk_;
        if (c.kind == Chunk::SourceGone)
            SourceGone(c.box, c.arrival, c.reason);
        else if (c.kind == Chunk::SourceBack)
            SourceBack(c.box, c.arrival);
        else if (c.kind == Chunk::State)
            SeedBox(framing_, c.state, c.arrival, observers_);
        else if (c.kind == Chunk::Marker)
            for (ChunkObserver *o : observers_)
                o->Marker(c.marker);
        else
            Feed(c.box, c.arrival, c.bytes.data(), c.bytes.size());
        spent += c.bytes.size() + kChunkCost;
    }
}

bool Monitor::Held() const
{
    return std::any_of(observers_.begin(), observers_.end(), [](const ChunkObserver *o) { return o->Holding(); });
}

void Monitor::CatchUp()
{
    for (ChunkObserver *o : observers_)
        if (o->Holding())
            o->CatchUp(kCatchUp);
}

void Monitor::Service(Box &b)
{
    unsigned char buffer[kChunkSize];
    const platform::ReadResult r = io_.Read(b.source.io, buffer, sizeof buffer);
    switch (r.kind) {
    case platform::ReadResult::Bytes: {
        const UtcMicros arrival = std::chrono::floor<std::chrono::microseconds>(io_.Now());
        if (!b.source.remote) {
            FeedFrom(b, arrival, buffer, r.size);
            break;
        }
        std::vector<unsigned char> data;
        const std::string problem = b.source.remote->Take(buffer, r.size, data);
        if (!data.empty())
            FeedFrom(b, arrival, data.data(), data.size());
        if (!problem.empty()) {
            reporter_.Report("box " + std::to_string(b.given.box) + " (" + SourceName(b.given) + "): " + problem);
            ok_ = false;
            CloseSource(b.given, b.source.io);
            b.state = Box::Ended;
        }
        break;
    }
    case platform::ReadResult::Nothing:
        break;
    case platform::ReadResult::Gone:
        if (reconnect_ && Reconnects(b.source.kind)) {
            Lost(b, r.error);
            break;
        }
        [[fallthrough]];
    case platform::ReadResult::Failed:
        reporter_.Report("box " + std::to_string(b.given.box) + " (" + SourceName(b.given) + "): " + r.error);
        ok_ = false;
        [[fallthrough]];
    case platform::ReadResult::Ended:
        CloseSource(b.given, b.source.io);
        b.state = Box::Ended;
        break;
    }
}

// The line went away: said once, put in the session, and looked for again
// every little while; the other boxes go on meanwhile.
void Monitor::Lost(Box &b, const std::string &reason)
{
    const Clock::time_point now = io_.Now();
    reporter_.Report("box " + std::to_string(b.given.box) + " (" + SourceName(b.given) +
                     "): gone, waiting for it to come back");
    CloseSource(b.given, b.source.io);
    b.state = Box::Gone;
    b.problem.clear();
    b.goneAt = now;
    b.nextTry = now + kRetry;
    SourceGone(b.given.box, std::chrono::floor<std::chrono::microseconds>(now), reason);
}

// A line whose settings could not be put back is said: the next program to
// open it would find them changed.
void Monitor::CloseSource(const BoxSource &given, size_t source)
{
    if (const std::optional<Error> error = io_.Close(source))
        reporter_.Report("box " + std::to_string(given.box) + " (" + SourceName(given) + "): " + error->message);
}

void Monitor::TryReopen(Box &b, Clock::time_point now)
{
    b.nextTry = now + kRetry;
    if (b.pending)
        return; // a serial server is still being connected to
    std::vector<BoxIdentity> taken;
    for (const Box &other : sources_)
        if (&other != &b && other.state == Box::Reading)
            taken.push_back({other.given.box, other.source.identity});
    OpenSource source;
    try {
        source = StartBoxSource(io_, b.given, b.source.baud ? b.source.baud : baud_, taken);
    } catch (const Error &) {
        return; // not there yet, or not usable yet (permissions set a moment later)
    }
    if (source.kind != b.source.kind) { // something else under its name now
        CloseSource(b.given, source.io);
        return;
    }
    if (source.remote && !source.remote->Ready()) {
        b.pending = source;
        return;
    }
    Back(b, source);
}

// A serial server being connected to again: set up while the loop runs, so
// the other boxes never wait for it.
void Monitor::AdvancePending(Box &b)
{
    const std::string problem = b.pending->remote->Advance();
    if (!problem.empty()) {
        CloseSource(b.given, b.pending->io);
        b.pending.reset();
        // Said once while the line is gone, not at every try.
        if (problem != b.problem)
            reporter_.Report("box " + std::to_string(b.given.box) + ": " + problem + "; trying again");
        b.problem = problem;
        return; // tried again after the next pause
    }
    if (b.pending->remote->Ready()) {
        OpenSource source = *b.pending;
        source.identity = source.remote->Identity(); // known once its host was found
        b.pending.reset();
        Back(b, source);
    }
}

void Monitor::Back(Box &b, const OpenSource &source)
{
    b.source = source;
    b.state = Box::Reading;
    if (b.awaited) {
        // Nothing was missed: the session starts for this box here.
        b.awaited = false;
        reporter_.Report("box " + std::to_string(b.given.box) + " (" + SourceName(b.given) + "): there, reading");
        if (b.source.remote && !b.source.remote->early.empty())
            Feed(b.given.box, std::chrono::floor<std::chrono::microseconds>(b.source.remote->earlyArrival),
                 b.source.remote->early.data(), b.source.remote->early.size());
        return;
    }
    Clock::time_point back = io_.Now();
    // A server's first bytes may come while it is being set up: the line
    // was back from then.
    const bool early = b.source.remote && !b.source.remote->early.empty();
    if (early)
        back = std::min(back, b.source.remote->earlyArrival);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(std::max(back - b.goneAt, Clock::duration::zero())).count());
    reporter_.Report("box " + std::to_string(b.given.box) + ": back after " + seconds + " s");
    SourceBack(b.given.box, std::chrono::floor<std::chrono::microseconds>(back));
    if (early)
        FeedFrom(b, std::chrono::floor<std::chrono::microseconds>(b.source.remote->earlyArrival),
                 b.source.remote->early.data(), b.source.remote->early.size());
}

void Monitor::SourceGone(unsigned box, UtcMicros time, const std::string &reason)
{
    // Never hidden: the library keeps the start of the frame, so what comes
    // after the gap is misframed until a start byte falls on a boundary.
    if (const unsigned open = framing_.SourceGone(box, time, reason, observers_))
        reporter_.Report("box " + std::to_string(box) + ": the gap cut a frame after " + std::to_string(open) +
                         " of its 5 bytes; the bytes after it are misframed until a start byte falls on a "
                         "frame boundary");
}

void Monitor::SourceBack(unsigned box, UtcMicros time)
{
    for (ChunkObserver *o : observers_)
        o->SourceBack(box, time);
}

// A capture waits for output; the lines of a live source are dropped past
// --max-pending, as it cannot wait.
void Monitor::FeedFrom(const Box &b, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    out_.SetLive(!PacedByOutput(b.source.kind));
    Feed(b.given.box, arrival, bytes, size);
    out_.SetLive(false);
}

void Monitor::Feed(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    HandOutChunk(framing_, box, arrival, bytes, size, observers_, &eventsLeft_);
}

bool Monitor::Finish()
{
    for (Box &b : sources_) {
        if (b.state == Box::Reading)
            CloseSource(b.given, b.source.io);
        if (b.pending)
            CloseSource(b.given, b.pending->io);
    }
    // What observers hold back goes before they finish, for as long as it
    // takes, as output does, but not long after a stop.
    while (Held() && !stopped_) {
        const platform::Wake wake = io_.Wait({}, !out_.Empty(), reporter_.Pending(), 0ms);
        if (wake.stop)
            stopped_ = true;
        if (wake.outputReady)
            out_.Drain(io_);
        if (wake.errorsReady)
            reporter_.Drain();
        CatchUp();
    }
    bool ok = ok_;
    for (ChunkObserver *o : observers_)
        ok = o->Finish() && ok;

    // A slow reader is waited for as long as it keeps reading; once a stop
    // was asked for, output that standard output does not take within a
    // moment is given up, so stopping never hangs.
    out_.Drain(io_);
    while (!out_.Empty()) {
        const platform::Wake wake = io_.Wait({}, true, reporter_.Pending(), stopped_ ? 250ms : 1000ms);
        if (wake.stop)
            stopped_ = true;
        if (wake.errorsReady)
            reporter_.Drain();
        if (wake.outputReady)
            out_.Drain(io_);
        else if (stopped_)
            out_.Abandon();
    }
    if (out_.Closed()) // nobody reads on: nothing to complain of
        return ok;
    out_.ReportDropped(true);
    return ok && out_.Ok();
}
