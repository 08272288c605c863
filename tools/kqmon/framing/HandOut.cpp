#include "HandOut.h"

#include "kqlib.h"

void HandOutChunk(Framing &framing, unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                  const std::vector<ChunkObserver *> &observers, std::optional<uint64_t> *eventsLeft)
{
    std::optional<uint64_t> unlimited;
    std::optional<uint64_t> &left = eventsLeft ? *eventsLeft : unlimited;
    auto take = [&](uint8_t b) {
        if (RX_data(box, b) != KQ_RX_EVENT)
            return;
        KQEvent event;
        while (left != uint64_t(0) && Get_Event(&event) == KQ_EVENT_OK) {
            if (left)
                --*left;
            for (ChunkObserver *o : observers)
                o->Event(kq_event_box(event.Code), arrival, event.Code, event.Data);
        }
    };
    // Two loops rather than a test per byte: this is the path of every byte.
    if (framing.Follow(box, arrival, bytes, size, observers)) {
        for (size_t i = 0; i < size; ++i) {
            if (const FrameSeen *frame = framing.CompletedAt(i))
                framing.Tell(*frame, observers);
            take(bytes[i]);
        }
        return;
    }
    for (size_t i = 0; i < size; ++i) {
        if (const FrameSeen *frame = framing.Step(box, arrival, bytes[i]))
            framing.Tell(*frame, observers);
        take(bytes[i]);
    }
}
