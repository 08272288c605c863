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
