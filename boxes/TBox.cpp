/*
 * Queues a run's start notice, carrying the current stamp, ahead of its first event.
 */
#include "TBox.h"

uint16_t TBox::QueueWithNotice(TEventBuf &events, uint32_t stamp, uint32_t code, uint32_t value)
{
    events.Add((KQ_KIND_START << 8) + BoxField, stamp);
    NoticeSent = true;
    events.Add(code, value);
    return KQ_RX_EVENT;
}
