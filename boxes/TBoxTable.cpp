#include "TBoxTable.h"

uint16_t TBoxTable::CompleteFrame(size_t number)
{
    TBox &box = Boxes[number];
    if (box.HoldsEventFrame()) // its queue gains the event, or is full: not empty
        Pending |= Bit(number);
    return box.CompleteFrame(Queues[number]);
}
