/*
 * Hands a chunk's bytes to the library through Framing::Pass, fetching and telling the events each
 * time a byte completes one. It also seeds a box's library and framing state from a BoxState,
 * telling only State.
 */
#include "HandOut.h"

#include "kqlib.h"

void HandOutChunk(Framing &framing, unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                  const std::vector<ChunkObserver *> &observers, std::optional<uint64_t> *eventsLeft)
{
    std::optional<uint64_t> unlimited;
    // With no counter given, left binds to an empty optional, which never equals 0, so fetching is
    // unlimited.
    std::optional<uint64_t> &left = eventsLeft ? *eventsLeft : unlimited;
    framing.Pass(box, arrival, bytes, size, observers, [&](uint8_t b) {
        if (RX_data(box, b) != KQ_RX_EVENT)
            return;
        KQEvent event;
        // Once a set count reaches 0, no more events are fetched.
        while (left != uint64_t(0) && Get_Event(&event) == KQ_EVENT_OK) {
            if (left)
                --*left;
            for (ChunkObserver *o : observers)
                o->Event(kq_event_box(event.Code), arrival, event.Code, event.Data);
        }
    });
}

void SeedBox(Framing &framing, const BoxState &state, UtcMicros time, const std::vector<ChunkObserver *> &observers)
{
    // These frames go straight to RX_data and skip Framing, so no observer hears of them; value
    // bytes go least significant first, as FrameTracker reads them.
    const auto frame = [&](uint8_t start, uint32_t value) {
        RX_data(state.box, start);
        for (int i = 0; i < 4; ++i)
            RX_data(state.box, (value >> (8 * i)) & 0xFF);
    };
    // Box 4's events are never handed out: its notice is nobody's.
    if (state.started && state.box < 4) {
        frame(frame_bytes::kEvent2First, 0);
        for (KQEvent dropped; Get_Event(&dropped) == KQ_EVENT_OK;) {
        }
    }
    if (state.stamp)
        frame(frame_bytes::kStamp, *state.stamp);
    for (unsigned char b : state.open)
        RX_data(state.box, b);
    framing.Seed(state);
    for (ChunkObserver *o : observers)
        o->State(state.box, time, state);
}
