#pragma once
// The library as a host program sees it, whichever way it was loaded: the
// nine functions, and what the loader resolves an exported name or ordinal
// to. The host-level tests are written against this alone, so one suite runs
// on every loader: dlopen, LoadLibrary (under Wine) and the emulated 32-bit
// DLL.
#include <cstdint>
#include <memory>

#include "kqlib.h"

class HostLibrary {
public:
    virtual ~HostLibrary() = default;

    virtual uint16_t Get_Event(KQEvent *record) = 0;
    virtual uint32_t Get_TStamp(uint32_t box) = 0;
    virtual uint32_t Get_TXDat(uint32_t ignored) = 0;
    virtual uint16_t InitBoxes() = 0;
    virtual int32_t KQLongAdd(int32_t a, int32_t b) = 0;
    virtual int32_t KQLongSub(int32_t a, int32_t b) = 0;
    virtual uint32_t OpenBox(uint32_t box, uint32_t ignored) = 0;
    virtual uint16_t RX_data(uint32_t box, uint32_t byte) = 0;
    virtual uint32_t Timeout_Check() = 0;

    // Which export table the library has: a shared object's plain names
    // ("Get_Event"), no ordinals; the 32-bit DLL's stdcall-decorated names
    // ("_Get_Event@4") at ordinals 1 to 9; the 64-bit DLL's decorated names
    // at 1 to 9 and the plain ones at 10 to 18.
    enum class Exports { SharedObject, Dll32, Dll64 };
    virtual Exports Table() const = 0;
    // The address an exported name or ordinal resolves to; 0 when none.
    virtual uint64_t Symbol(const char *name) const = 0;
    virtual uint64_t Ordinal(unsigned ordinal) const = 0;

    // Unloads the library (DLL_PROCESS_DETACH on Windows); throws when that
    // goes wrong. Nothing may be called afterwards.
    virtual void Unload() = 0;
};

// Loads the library file with this test program's loader and resolves the
// nine functions by their exported names; throws when it cannot.
std::unique_ptr<HostLibrary> LoadHostLibrary(const char *file);
