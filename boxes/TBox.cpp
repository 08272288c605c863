#include "TBox.h"

uint16_t TBox::CompleteFrame(TEventBuf &events)
{
    const uint8_t start = RxBuf[0];
    const uint32_t value = LittleEndian32(RxBuf + 1);
    RxCount = 0;
    if (IsStampByte(start)) {
        TStamp = value;
        return KQ_RX_NONE;
    }
    QueueNoticeIfDue(events);
    // A full queue drops the event; the box goes on.
    events.Add(KindBase(start) + BoxField + (start & 3u), value);
    return KQ_RX_EVENT;
}

void TBox::QueueNoticeIfDue(TEventBuf &events)
{
    if (NoticeSent)
        return;
    events.Add((KQ_KIND_START << 8) + BoxField, TStamp);
    NoticeSent = true;
}

uint32_t TBox::KindBase(uint8_t startByte)
{
    return (IsKind2Byte(startByte) ? KQ_KIND_EVENT2 : KQ_KIND_EVENT3) << 8;
}
