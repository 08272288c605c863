#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "Backend.h"
#include "BoxState.h"
#include "Observations.h"
#include "UtcTime.h"

// Chunks that come from no platform source, such as a recorded session
// replayed in its recorded order; also a source that went away or came back,
// the state a box starts a cut-out session in, and a marker an experiment
// sent.
struct Chunk {
    enum Kind { Bytes, SourceGone, SourceBack, State, Marker } kind = Bytes;
    unsigned box = 0;
    UtcMicros arrival;
    std::vector<unsigned char> bytes;
    std::string reason; // SourceGone: why
    BoxState state;     // State: what the box is to be set to before its next byte
    MarkerSeen marker;  // Marker (its arrival is `arrival`)
};
class ChunkFeed {
public:
    virtual ~ChunkFeed() = default;
    virtual std::vector<unsigned> Boxes() const = 0;
    // Whether its boxes are read as their bytes arrive (a subscription), or
    // replayed.
    virtual bool Live() const { return false; }
    // The pause to keep before the next chunk (zero: as fast as possible).
    virtual std::chrono::milliseconds WaitBefore(platform::Clock::time_point now) = 0;
    // The next chunk or source change; false at the end.
    virtual bool Next(Chunk &chunk) = 0;
};
