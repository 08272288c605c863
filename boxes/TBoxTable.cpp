#include "TBoxTable.h"

uint16_t TBoxTable::CompleteFrame(size_t number)
{
    static_assert(KQ_BOX_COUNT == 5, "one case per box");
    switch (number) {
    case 0:
        return CompleteFrameOf<0>();
    case 1:
        return CompleteFrameOf<1>();
    case 2:
        return CompleteFrameOf<2>();
    case 3:
        return CompleteFrameOf<3>();
    case 4:
        return CompleteFrameOf<4>();
    default:
        __builtin_unreachable(); // the caller passes a box number; no bounds check
    }
}
