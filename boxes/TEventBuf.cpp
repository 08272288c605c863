/*
 * A ring of events: Head is the oldest slot, Count how many are held, and the tail follows from
 * both.
 */
#include "TEventBuf.h"

void TEventBuf::Clear()
{
    Count = 0;
    Head = 0;
}

bool TEventBuf::Add(uint32_t code, uint32_t data)
{
    if (Count >= Capacity)
        return false;
    // One subtraction wraps it, since Head and Count each stay below Capacity: Head 32760 with
    // Count 10 gives 32770 - 32767 = 3.
    int32_t tail = Head + Count;
    if (tail >= Capacity)
        tail -= Capacity;
    Entries[tail] = TEvent{code, data};
    ++Count;
    return true;
}

bool TEventBuf::Get(uint32_t &code, uint32_t &data)
{
    if (Count <= 0)
        return false;
    code = Entries[Head].Code;
    data = Entries[Head].Data;
    if (++Head == Capacity)
        Head = 0;
    --Count;
    return true;
}
