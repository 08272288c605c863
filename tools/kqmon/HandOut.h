#pragma once
// How a chunk of a box's bytes goes to the library: in order, one byte at
// a time, each time-stamp frame told as it completes and the events fetched
// as soon as a byte completes one. The loop feeds its sources this way, and
// the session library (tools/kqsession) replays a session the same way, so
// both get the same events with the same arrivals.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "FrameTracker.h"
#include "UtcTime.h"

class ChunkObserver;

// Tells `observers` of the chunk, then hands its bytes to the library.
// `frames` follows the box's framing (one per box, kept between chunks).
// `eventsLeft`, when given and set, is how many more events the run hands
// out (--count): counted down, and none fetched past 0.
void HandOutChunk(FrameTracker &frames, unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                  const std::vector<ChunkObserver *> &observers, std::optional<uint64_t> *eventsLeft = nullptr);
