#include "TBoxTable.h"

uint16_t TBoxTable::CompleteFrame(size_t number)
{
    TBox &box = Boxes[number];
    // An event frame leaves its queue holding its event, or full.
    if (number < KQ_POLLED_BOXES && box.HoldsEventFrame())
        Pending |= Bit(number);
    return box.CompleteFrame(Queues[number], Stamps[number]);
}
