// The library's exported functions: a thin layer over the box table.
#include "BoxTable.h"

TBox Boxes[KQ_BOX_COUNT];

namespace {
// Only the low 16 bits of a box argument count. A number above 4 addresses
// no box; the calls that get one do nothing.
TBox *BoxAt(uint32_t box)
{
    const uint16_t number = uint16_t(box);
    return number < KQ_BOX_COUNT ? &Boxes[number] : nullptr;
}
}

extern "C" {

KQ_API uint16_t KQ_CALL Get_Event(KQEvent *record)
{
    if (record == nullptr)
        return KQ_NO_EVENT; // nothing removed, so nothing is lost
    for (int i = 0; i < KQ_POLLED_BOXES; ++i) {
        TEventBuf &events = Boxes[i].Events;
        if (events.Count > 0) {
            events.Get(record->Code, record->Data);
            return KQ_EVENT_OK;
        }
    }
    record->Code = 0;
    record->Data = 0;
    return KQ_NO_EVENT;
}

KQ_API uint32_t KQ_CALL Get_TStamp(uint32_t box)
{
    const TBox *b = BoxAt(box);
    return b ? b->TStamp : 0;
}

KQ_API uint32_t KQ_CALL Get_TXDat(uint32_t)
{
    return 0;
}

KQ_API uint16_t KQ_CALL InitBoxes(void)
{
    return KQ_INIT_BOXES;
}

KQ_API int32_t KQ_CALL KQLongAdd(int32_t a, int32_t b)
{
    return int32_t(uint32_t(a) + uint32_t(b));
}

KQ_API int32_t KQ_CALL KQLongSub(int32_t a, int32_t b)
{
    return int32_t(uint32_t(a) - uint32_t(b));
}

KQ_API uint32_t KQ_CALL OpenBox(uint32_t box, uint32_t)
{
    if (TBox *b = BoxAt(box))
        b->Open(uint8_t(box));
    return 0;
}

KQ_API uint16_t KQ_CALL RX_data(uint32_t box, uint32_t byte)
{
    TBox *b = BoxAt(box);
    return b ? b->Receive(uint8_t(byte)) : KQ_RX_NONE;
}

KQ_API uint32_t KQ_CALL Timeout_Check(void)
{
    return 0;
}

} // extern "C"
