/*
 * Feeds one chunk to the library a byte at a time. Each completed frame is told at the byte that
 * ends it, and events are fetched as soon as a byte completes one.
 */
#include "HandOut.h"

#include "kqlib.h"

void HandOutChunk(Framing &framing, unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                  const std::vector<ChunkObserver *> &observers, std::optional<uint64_t> *eventsLeft)
{
    framing.Follow(box, arrival, bytes, size, observers);
    const std::vector<Framing::Completed> &frames = framing.completed();
    std::optional<uint64_t> unlimited;
    // With no eventsLeft, an empty optional is used, and the loop treats an empty optional as no
    // limit.
    std::optional<uint64_t> &left = eventsLeft ? *eventsLeft : unlimited;
    size_t next = 0;
    for (size_t i = 0; i < size; ++i) {
        if (next < frames.size() && frames[next].at == i)
            framing.Tell(frames[next++].frame, observers);
        if (RX_data(box, bytes[i]) != KQ_RX_EVENT)
            continue;
        KQEvent event;
        // An unset count never equals 0, so fetching stops only when a set count has been counted
        // down to 0.
        while (left != uint64_t(0) && Get_Event(&event) == KQ_EVENT_OK) {
            if (left)
                --*left;
            for (ChunkObserver *o : observers)
                o->Event(kq_event_box(event.Code), arrival, event.Code, event.Data);
        }
    }
}
