#pragma once
// How a chunk of a box's bytes goes to the library: followed once by the
// framing stage, then handed over in order, one byte at a time, each frame
// told as its last byte is taken and the events fetched as soon as a byte
// completes one. The loop feeds its sources this way, and the session
// library (tools/kqsession) replays a session the same way, so both get the
// same events with the same arrivals.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Framing.h"

// `eventsLeft`, when given and set, is how many more events the run hands
// out (--count): counted down, and none fetched past 0.
void HandOutChunk(Framing &framing, unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                  const std::vector<ChunkObserver *> &observers, std::optional<uint64_t> *eventsLeft = nullptr);

// Sets the library's box to `state` before the box's first byte (a session
// cut out of another): its start notice given, by an event frame whose
// events are taken and dropped; its last time stamp, by a time-stamp frame;
// its open frame's bytes. None of these frames is told to anyone but
// `observers`' State. Every other box's queue must be empty, as it is
// between chunks.
void SeedBox(Framing &framing, const BoxState &state, UtcMicros time, const std::vector<ChunkObserver *> &observers);
