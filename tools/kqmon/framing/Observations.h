#pragma once
// What the loop observes of each box, as it follows the box's bytes once:
// the chunks read, each byte's place in the framing, the frames, the time
// stamps and events, noise, framing slips, a frame cut by a gap, and the
// gaps. Everything that counts, prints, plots, records or publishes is an
// observer and takes these instead of following the bytes itself.
//
// A chunk's observations come in this order: what framing found in it (its
// noise runs, then its slips), the chunk itself, its bytes' roles, all its
// frames at once (Frames); then, byte by byte as the library takes them,
// each time stamp (Stamp), each frame to those that take them in order
// (Frame) and the events the library hands out.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BoxState.h"
#include "FrameTracker.h"
#include "SlipDetector.h"
#include "UtcTime.h"
#include "Backend.h"

// The boxes of a run, decided once as the run is built (Monitor::Boxes)
// and handed to what shows or judges each box: the summary (and through it
// the plot), the status line, the slip warnings, the publisher's hello.
struct RunBoxes {
    enum Kind {
        Replayed, // from a recorded session
        Live,     // read as the bytes arrive: a line, a pipe, a network box, a subscription
        Capture,  // a capture file: its arrival times say nothing
    };
    std::vector<unsigned> all; // in order, each once
    std::vector<unsigned> live, capture;

    void Add(unsigned box, Kind kind)
    {
        const auto at = std::lower_bound(all.begin(), all.end(), box);
        if (at != all.end() && *at == box)
            return;
        all.insert(at, box);
        if (kind == Live)
            live.push_back(box);
        else if (kind == Capture)
            capture.push_back(box);
    }
};

// A frame that just completed.
struct FrameSeen {
    unsigned box;
    UtcMicros arrival;  // of the chunk that completed it
    uint8_t start;      // its start byte
    uint32_t value;
    bool misframed;     // a time stamp the slip detector judged misframed
    bool IsStamp() const { return frame_bytes::IsStamp(start); }
};

// Bytes between frames that open none, as one run within a chunk.
struct NoiseRun {
    unsigned box;
    UtcMicros arrival;
    uint64_t offset; // the box's byte where the run starts (from 0)
    uint64_t length;
};

// A marker an experiment sent (--markers), in arrival order with the chunks.
struct MarkerSeen {
    UtcMicros arrival;              // kqmon's clock, as the boxes' bytes
    std::optional<int64_t> sentUs;  // the sender's own clock, if it gave one
    std::string label;              // 1 to 64 bytes
    std::string fields;             // compact JSON object text, "" when none
};

class ChunkObserver {
public:
    // What an observer takes beyond chunks, time stamps, events and gaps;
    // what none takes is not worked out (slips cost as much as the rest of
    // the printing).
    enum Takes : unsigned {
        kRoles = 1,
        kNoise = 2,
        kSlips = 4,  // also for FrameSeen::misframed
        kFrames = 8, // each frame in order with the events (Frame)
        kChunkFrames = 16, // a chunk's frames at once (Frames): cheaper, for counting
    };
    virtual unsigned takes() const { return 0; }

    virtual ~ChunkObserver() = default;
    // Every chunk read, in arrival order, before its bytes go to the library.
    virtual void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) = 0;
    // The same chunk's bytes with each byte's place in the framing.
    virtual void Roles(unsigned /*box*/, UtcMicros /*arrival*/, const unsigned char * /*bytes*/,
                       const FrameTracker::Role * /*roles*/, size_t /*size*/)
    {
    }
    // Every run of noise in a chunk.
    virtual void Noise(const NoiseRun &) {}
    // Every framing slip's trace (see SlipDetector), with the arrival of the
    // chunk that shows it.
    virtual void Slip(unsigned /*box*/, UtcMicros /*arrival*/, const ::Slip & /*slip*/) {}
    // Every frame of a chunk, time stamps and events alike, in the order
    // they complete, before the chunk's bytes go to the library.
    virtual void Frames(const FrameSeen * /*frames*/, size_t /*count*/) {}
    // Every frame, time stamps and events alike, as the library takes its
    // last byte: for what needs the stamp in force at each event.
    virtual void Frame(const FrameSeen &) {}
    // Every time-stamp frame, with the arrival of the chunk that completed
    // it, in order with the events.
    virtual void Stamp(unsigned /*box*/, UtcMicros /*arrival*/, uint32_t /*stamp*/) {}
    // Every event the library hands out, with the arrival of the chunk that
    // completed it.
    virtual void Event(unsigned /*box*/, UtcMicros /*arrival*/, uint32_t /*code*/, uint32_t /*value*/) {}
    // A box starts in `state` (a session cut out of another, or a replay's
    // window): before its first byte, and after a SourceGone at the same
    // time when its source is away there.
    virtual void State(unsigned /*box*/, UtcMicros /*time*/, const BoxState & /*state*/) {}
    // A source went away with `open` bytes of a frame received (1 to 4):
    // told before SourceGone.
    virtual void FrameCut(unsigned /*box*/, UtcMicros /*time*/, unsigned /*open*/) {}
    // The source of a box went away (`reason` in words), and came back; in
    // arrival order with the chunks.
    virtual void SourceGone(unsigned /*box*/, UtcMicros /*time*/, const std::string & /*reason*/) {}
    virtual void SourceBack(unsigned /*box*/, UtcMicros /*time*/) {}
    virtual void Marker(const MarkerSeen &) {}
    // Called at least once a second while the loop runs.
    virtual void Tick(platform::Clock::time_point /*now*/) {}
    // Whether what was observed still waits to go somewhere (a subscriber
    // whose queue is full): sources that can wait then wait, as they wait
    // for standard output, and live ones go on.
    virtual bool Holding() const { return false; }
    // Hands on what is held, waiting up to `wait` for room.
    virtual void CatchUp(std::chrono::milliseconds /*wait*/) {}
    // Called once at the end; false makes the exit status 1.
    virtual bool Finish() { return true; }
};
