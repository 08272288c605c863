#pragma once
#include "TBoxTable.h"

// The library's one global: its boxes, zero-initialised in place (no code
// runs when the library loads) and never released. Not exported; visible
// inside the library and to harnesses built from its sources.
extern TBoxTable Boxes;
