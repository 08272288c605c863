#pragma once
// The heap a test program has in use, counted by its own operator new and
// delete (HeapCounter.cpp, linked into the programs that measure memory):
// what a summary or a recorder holds, measured rather than trusted.
#include <cstdint>

int64_t HeapInUse();
