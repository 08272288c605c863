#pragma once
#include <cstdint>

// One event as a box queues it: the code (kind, box, line) and its value.
struct TEvent {
    uint32_t Code;
    uint32_t Data;
};

// First-in, first-out store of events with a fixed capacity reserved with
// the object. A ring buffer: adding and removing both take constant time
// and never move the other queued events.
class TEventBuf {
public:
    static constexpr int32_t Capacity = 32767;

    // Number of queued events; Get_Event reads it to find a box with news.
    int32_t Count = 0;

    // Empties the queue; events still queued are discarded.
    void Clear();
    // Appends at the tail. Returns false, changing nothing, when the queue
    // already holds Capacity events.
    bool Add(uint32_t code, uint32_t data);
    // Removes the head into code and data. Returns false, writing neither,
    // when the queue is empty.
    bool Get(uint32_t &code, uint32_t &data);

private:
    int32_t Head = 0; // slot of the oldest event
    // Slots outside [Head, Head + Count) hold stale data and are never read,
    // so they are left uninitialised.
    TEvent Entries[Capacity];
};
