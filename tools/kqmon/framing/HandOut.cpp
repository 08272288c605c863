#include "HandOut.h"

#include "kqlib.h"

void HandOutChunk(Framing &framing, unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                  const std::vector<ChunkObserver *> &observers, std::optional<uint64_t> *eventsLeft)
{
    std::optional<uint64_t> unlimited;
    std::optional<uint64_t> &left = eventsLeft ? *eventsLeft : unlimited;
    framing.Pass(box, arrival, bytes, size, observers, [&](uint8_t b) {
        if (RX_data(box, b) != KQ_RX_EVENT)
            return;
        KQEvent event;
        while (left != uint64_t(0) && Get_Event(&event) == KQ_EVENT_OK) {
            if (left)
                --*left;
            for (ChunkObserver *o : observers)
                o->Event(kq_event_box(event.Code), arrival, event.Code, event.Data);
        }
    });
}
