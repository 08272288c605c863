#include "TBoxTable.h"

uint16_t TBoxTable::CompleteFrame(size_t number)
{
    TBox &box = Boxes[number];
    if (box.TakeStampFrame(Stamps[number]))
        return KQ_RX_NONE;
    if (number < KQ_POLLED_BOXES) // the queue gains the event, or is full: not empty
        Pending |= Bit(number);
    box.QueueEvent(Queues[number], Stamps[number]);
    return KQ_RX_EVENT;
}
