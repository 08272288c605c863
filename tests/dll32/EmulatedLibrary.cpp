/*
 * Hands out the emulated 32-bit DLL wherever the tests ask for a HostLibrary.
 */
#include "EmulatedLibrary.h"

std::unique_ptr<HostLibrary> LoadHostLibrary(const char *file) { return std::make_unique<EmulatedLibrary>(file); }
