#pragma once
#include "TBox.h"
#include "kqlib.h"

// The library's one global: its five boxes, constructed when the library is
// loaded and never released. Not exported; visible inside the library and
// to harnesses built from its sources.
extern TBox Boxes[KQ_BOX_COUNT];
