// The library's exported functions: a thin layer over the box table.
#include "BoxTable.h"

TBoxTable Boxes;

namespace {
// Only the low 16 bits of a box argument count. A number above 4 addresses
// no box; the calls that get one do nothing.
size_t BoxNumber(uint32_t box)
{
    return uint16_t(box);
}
bool IsBox(size_t number)
{
    return number < KQ_BOX_COUNT;
}
} // namespace

extern "C" {

KQ_API uint16_t KQ_CALL Get_Event(KQEvent *record)
{
    if (record == nullptr)
        return KQ_NO_EVENT; // nothing removed, so nothing is lost
    // Filled here and copied once: the record might overlap the box table's
    // counters as far as the compiler knows, and would make it reload them.
    TEvent event{0, 0}; // the record when nothing is pending
    const bool got = Boxes.Get(event.Code, event.Data);
    record->Code = event.Code;
    record->Data = event.Data;
    return got ? KQ_EVENT_OK : KQ_NO_EVENT;
}

KQ_API uint32_t KQ_CALL Get_TStamp(uint32_t box)
{
    const size_t number = BoxNumber(box);
    return IsBox(number) ? Boxes.Stamp(number) : 0;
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
    const size_t number = BoxNumber(box);
    if (IsBox(number))
        Boxes.Open(number, uint8_t(box));
    return 0;
}

KQ_API uint16_t KQ_CALL RX_data(uint32_t box, uint32_t byte)
{
    const size_t number = BoxNumber(box);
    return IsBox(number) ? Boxes.Receive(number, uint8_t(byte)) : KQ_RX_NONE;
}

KQ_API uint32_t KQ_CALL Timeout_Check(void)
{
    return 0;
}

} // extern "C"
