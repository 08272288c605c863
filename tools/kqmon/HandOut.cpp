#include "HandOut.h"

#include "Monitor.h"
#include "kqlib.h"

void HandOutChunk(FrameTracker &frames, unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                  const std::vector<ChunkObserver *> &observers, std::optional<uint64_t> *eventsLeft)
{
    std::optional<uint64_t> unlimited;
    std::optional<uint64_t> &left = eventsLeft ? *eventsLeft : unlimited;
    for (ChunkObserver *o : observers)
        o->Chunk(box, arrival, bytes, size);
    for (size_t i = 0; i < size; ++i) {
        if (frames.Step(bytes[i]) == FrameTracker::Complete && frames.IsStamp())
            for (ChunkObserver *o : observers)
                o->Stamp(box, arrival, frames.value());
        if (RX_data(box, bytes[i]) != KQ_RX_EVENT)
            continue;
        KQEvent event;
        while (left != uint64_t(0) && Get_Event(&event) == KQ_EVENT_OK) {
            if (left)
                --*left;
            for (ChunkObserver *o : observers)
                o->Event(kq_event_box(event.Code), arrival, event.Code, event.Data);
        }
    }
}
