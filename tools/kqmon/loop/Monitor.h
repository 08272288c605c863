#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Backend.h"
#include "ChunkFeed.h"
#include "Framing.h"
#include "MarkerInput.h"
#include "Messages.h"
#include "Observations.h"
#include "Source.h"
#include "UtcTime.h"

class OutputQueue;

// The loop: reads the sources as they have bytes, hands every byte to the
// library in arrival order, queues the events for output and writes output
// and messages as standard output and standard error take them, until every
// source has ended, a stop is asked for or output can no longer go anywhere
// that matters. A serial line that goes away is waited for and opened again
// while the other boxes go on.
class Monitor {
public:
    Monitor(platform::Backend &io, OutputQueue &out);

    void AddSource(const BoxSource &given, const OpenSource &source);
    // A source that is not there yet (--wait): looked for as one that went
    // away is, and read from when it comes, without a gap before it.
    void AddAwaitedSource(const BoxSource &given, SourceKind kind);
    // Serial lines that go away are opened again at `baud` (on by default);
    // without, a line that goes away ends its box as a failure.
    void SetReconnect(bool reconnect, unsigned baud)
    {
        reconnect_ = reconnect;
        baud_ = baud;
    }
    // Output that fails (other than a reader that went away) ends the run,
    // unless something else is being kept (a recording).
    void SetOutputOptional(bool optional) { outputOptional_ = optional; }
    void AddObserver(ChunkObserver *observer) { observers_.push_back(observer); }
    void SetFeed(ChunkFeed *feed) { feed_ = feed; }
    // --markers: taken as they come, between the boxes' chunks.
    void SetMarkers(MarkerInput *markers) { markers_ = markers; }
    // The run ends, as at the end of its input, once `duration` has passed
    // since it began or the library has handed out `events` events.
    void EndAfter(std::optional<std::chrono::microseconds> duration, std::optional<uint64_t> events)
    {
        duration_ = duration;
        eventsLeft_ = events;
    }

    // Returns false when a source failed on the way.
    bool Run();
    // A stop was asked for (it ends waiting for output soon).
    bool Stopped() const { return stopped_; }
    // Hands one chunk to the library and queues its events.
    void Feed(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size);
    // Tells the observers that the source of `box` went away, or came back.
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason);
    void SourceBack(unsigned box, UtcMicros time);
    // The boxes of the run, from its sources and its feed: decided here
    // alone, once the sources are added and the feed set.
    RunBoxes Boxes() const;
    // Writes the rest of the output: waits for a slow standard output, but
    // gives up soon after a stop was asked for. Tells the observers the run
    // is over. Returns false when anything failed or was dropped.
    bool Finish();

private:
    struct Box {
        BoxSource given;
        OpenSource source;
        enum State { Reading, Gone, Ended } state = Reading;
        platform::Clock::time_point goneAt, nextTry;
        std::optional<OpenSource> pending; // Gone: a serial server being connected to again
        std::string problem;               // Gone: why the last try to set it up failed
        bool awaited = false;              // Gone since the start: never read yet
    };
    void FeedSome(platform::Clock::time_point now);
    // Whether an observer holds back what it observed (sources that can
    // wait then wait), and its chance to hand it on.
    bool Held() const;
    void CatchUp();
    void FeedFrom(const Box &b, UtcMicros arrival, const unsigned char *bytes, size_t size);
    void Service(Box &b);
    void Lost(Box &b, const std::string &reason);
    void CloseSource(const BoxSource &given, size_t source);
    void TryReopen(Box &b, platform::Clock::time_point now);
    void AdvancePending(Box &b);
    void Back(Box &b, const OpenSource &source);

    platform::Backend &io_;
    OutputQueue &out_;
    Reporter &reporter_; // the output's: what happens is said where its failures are
    Framing framing_;
    std::vector<Box> sources_;
    std::vector<ChunkObserver *> observers_;
    ChunkFeed *feed_ = nullptr;
    MarkerInput *markers_ = nullptr;
    Chunk feedChunk_; // reused, so that its memory is too
    bool feedEnded_ = false;
    bool reconnect_ = true;
    unsigned baud_ = 9600;
    bool outputOptional_ = false;
    bool outputStopReported_ = false;
    bool stopped_ = false;
    bool ok_ = true;
    std::optional<std::chrono::microseconds> duration_;
    std::optional<uint64_t> eventsLeft_;
};
