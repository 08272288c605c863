#pragma once
#include <cstddef>
#include <cstdint>

#include "TBox.h"
#include "TEventBuf.h"
#include "kqlib.h"

// The boxes, each with its time stamp and event queue, and a mask of the
// polled boxes whose queue holds events, so that polling goes straight to
// the first of them. The boxes' per-byte state lies together, apart from
// the 256 KiB queues, so that a box is found with one scaled index. Box
// numbers are 0 to KQ_BOX_COUNT - 1; the caller checks them.
class TBoxTable {
public:
    void Open(size_t number, uint8_t boxNo)
    {
        Boxes[number].Open(boxNo, Queues[number], Stamps[number]);
        Pending &= ~Bit(number);
    }

    // Takes one received byte. Returns KQ_RX_EVENT when it completed an
    // event frame, else KQ_RX_NONE. The work of a completed frame is out of
    // line, so that nothing on the path of the other bytes saves registers
    // for it.
    uint16_t Receive(size_t number, uint8_t b)
    {
        return Boxes[number].TakeByte(b) ? CompleteFrame(number) : KQ_RX_NONE;
    }

    // Removes the oldest event of the first of the polled boxes that has
    // one. Returns false, writing neither, when none has. One test of the
    // mask per box, each leading to code that reaches its queue at a fixed
    // address.
    bool Get(uint32_t &code, uint32_t &data)
    {
        static_assert(KQ_POLLED_BOXES == 4, "one test per polled box");
        if (Pending == 0)
            return false;
        if (Pending & Bit(0))
            return Take<0>(code, data);
        if (Pending & Bit(1))
            return Take<1>(code, data);
        if (Pending & Bit(2))
            return Take<2>(code, data);
        return Take<3>(code, data);
    }

    // The box's last time stamp.
    uint32_t Stamp(size_t number) const { return Stamps[number]; }

private:
    template <size_t Number> bool Take(uint32_t &code, uint32_t &data)
    {
        TEventBuf &events = Queues[Number];
        const bool got = events.Get(code, data);
        if (events.Empty())
            Pending &= ~Bit(Number);
        return got;
    }
    // Out of line: the work of a completed frame, one copy per box, so
    // that each reaches its box, stamp and queue at fixed addresses.
    uint16_t CompleteFrame(size_t number);
    template <size_t Number> uint16_t CompleteFrameOf()
    {
        TBox &box = Boxes[Number];
        if (box.TakeStampFrame(Stamps[Number]))
            return KQ_RX_NONE;
        if (Number < KQ_POLLED_BOXES) // the queue gains the event, or is full: not empty
            Pending |= Bit(Number);
        return box.QueueEvent(Queues[Number], Stamps[Number]);
    }

    static constexpr uint32_t Bit(size_t number) { return uint32_t(1) << number; }

    TBox Boxes[KQ_BOX_COUNT];
    uint32_t Stamps[KQ_BOX_COUNT] = {};
    uint32_t Pending = 0; // bit n set: Queues[n] holds events; polled boxes only
    TEventBuf Queues[KQ_BOX_COUNT];
};
