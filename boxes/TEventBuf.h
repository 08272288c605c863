#pragma once
#include <cstdint>

#include "kqlib.h"

// One event as a box queues it: the code (kind, box, line) and its value.
struct TEvent {
    uint32_t Code;
    uint32_t Data;
};

// First-in, first-out store of events with a fixed capacity reserved with
// the object. A ring buffer: adding and removing both take constant time
// and never move the other queued events. Defined here so that the
// receiving and polling paths compile it in place.
class TEventBuf {
public:
    // The ring has a power-of-two number of slots, so its indices wrap with
    // a mask, and keeps one slot free, so that a full ring (the tail just
    // behind the head) differs from an empty one (tail at the head).
    static constexpr uint32_t Slots = 32768;
    static constexpr uint32_t Capacity = Slots - 1;
    static_assert(Capacity == KQ_QUEUE_CAPACITY, "a box queues KQ_QUEUE_CAPACITY events");

    bool Empty() const { return Head == Tail; }

    // Empties the queue; events still queued are discarded.
    void Clear() { Head = Tail; }

    // Appends at the tail. Returns false, changing nothing, when the queue
    // already holds Capacity events.
    bool Add(uint32_t code, uint32_t data)
    {
        const uint32_t next = Next(Tail);
        if (next == Head)
            return false;
        Entries[Tail].Code = code;
        Entries[Tail].Data = data;
        Tail = next;
        return true;
    }

    // Removes the head into code and data. Returns false, writing neither,
    // when the queue is empty.
    bool Get(uint32_t &code, uint32_t &data)
    {
        if (Empty())
            return false;
        const TEvent head = Entries[Head];
        Head = Next(Head);
        code = head.Code;
        data = head.Data;
        return true;
    }

private:
    static uint32_t Next(uint32_t slot) { return (slot + 1) & (Slots - 1); }

    // Slots outside [Head, Tail) hold stale data and are never read. Zeroed
    // all the same: a static queue is then zero-initialised in place, with
    // no code run when the library loads.
    TEvent Entries[Slots]{};
    uint32_t Head = 0; // slot of the oldest event
    uint32_t Tail = 0; // slot the next event goes to
};
