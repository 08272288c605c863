#include "TBoxTable.h"

uint16_t TBoxTable::CompleteFrame(TBox &box)
{
    const size_t number = size_t(&box - Boxes);
    // The queue gains the event, or is full: not empty either way.
    if (number < KQ_POLLED_BOXES && box.HoldsEventFrame())
        Pending |= Bit(number);
    return box.CompleteFrame(Queues[number], Stamps[number]);
}
