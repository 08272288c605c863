#include "TBox.h"

namespace {
constexpr uint32_t Kind2Base = 0x200;
constexpr uint32_t Kind3Base = 0x300;
constexpr uint32_t NoticeBase = 0x400;
}

void TBox::Open(uint8_t boxNo)
{
    Events.Clear();
    TStamp = OpenStamp;
    BoxNo = boxNo;
    NoticeSent = false;
}

uint16_t TBox::Receive(uint8_t b)
{
    if (RxCount == 0 && !IsStampByte(b) && !IsKind2Byte(b) && !IsKind3Byte(b))
        return 0; // noise between frames

    RxBuf[RxCount++] = b;
    if (RxCount < FrameSize)
        return 0;

    RxCount = 0;
    const uint8_t start = RxBuf[0];
    const uint32_t value = MakeLong(RxBuf[1], RxBuf[2], RxBuf[3], RxBuf[4]);
    if (IsStampByte(start)) {
        TStamp = value;
        return 0;
    }
    const uint32_t code = KindBase(start) + BoxField() + (start & 3u);
    Events.Add(code, value); // a full queue drops the event; the box goes on
    return EventCompleted;
}

uint32_t TBox::KindBase(uint8_t startByte)
{
    if (!NoticeSent) {
        Events.Add(NoticeBase + BoxField(), TStamp);
        NoticeSent = true;
    }
    return IsKind2Byte(startByte) ? Kind2Base : Kind3Base;
}
