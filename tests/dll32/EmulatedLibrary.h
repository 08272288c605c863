/*
 * Adapts EmulatedDll to the HostLibrary interface. The constructor resolves each decorated export
 * name to an address once. Each override then forwards its arguments through the private Call,
 * which finds the address and the failure name by Function index. Record arguments are staged in
 * the host area around the call.
 */
#pragma once
// The 32-bit kqlib.dll run on the emulator, called as a 32-bit stdcall host
// calls it. Arguments that point somewhere point into the host's area of
// the emulated memory.
#include <stdexcept>
#include <string>

#include "../HostLibrary.h"
#include "EmulatedDll.h"

class EmulatedLibrary : public HostLibrary {
public:
    explicit EmulatedLibrary(const char *file) : dll_(file)
    {
        // Throwing here on a missing export means no later call can jump to address 0.
        for (Export &e : exports_) {
            e.address = dll_.ByName(e.name);
            if (!e.address)
                throw std::runtime_error(std::string("missing export ") + e.name);
        }
    }
    ~EmulatedLibrary() override = default;

    uint16_t Get_Event(KQEvent *record) override
    {
        // A null record is passed as pointer 0, with no staging, so the DLL sees exactly what a
        // real host passing null would give it.
        if (!record)
            return uint16_t(Call(kGet_Event, {0}));
        // Copying the record in before the call and back out after lets fields the DLL leaves
        // alone come back unchanged.
        dll_.Write(kRecord, record, sizeof *record);
        const uint16_t status = uint16_t(Call(kGet_Event, {kRecord}));
        dll_.Read(kRecord, record, sizeof *record);
        return status;
    }
    uint32_t Get_TStamp(uint32_t box) override { return Call(kGet_TStamp, {box}); }
    uint32_t Get_TXDat(uint32_t ignored) override { return Call(kGet_TXDat, {ignored}); }
    uint16_t InitBoxes() override { return uint16_t(Call(kInitBoxes, {})); }
    // Signed values cross as their 32-bit patterns: -1 goes in as 0xFFFFFFFF, and EAX is
    // reinterpreted as int32_t on the way out.
    int32_t KQLongAdd(int32_t a, int32_t b) override { return int32_t(Call(kKQLongAdd, {uint32_t(a), uint32_t(b)})); }
    int32_t KQLongSub(int32_t a, int32_t b) override { return int32_t(Call(kKQLongSub, {uint32_t(a), uint32_t(b)})); }
    uint32_t OpenBox(uint32_t box, uint32_t ignored) override { return Call(kOpenBox, {box, ignored}); }
    uint16_t RX_data(uint32_t box, uint32_t byte) override { return uint16_t(Call(kRX_data, {box, byte})); }
    uint32_t Timeout_Check() override { return Call(kTimeout_Check, {}); }

    Exports Table() const override { return Exports::Dll32; }
    // ByName yields 0 for an unknown name, so Symbol reports a missing export as 0.
    uint64_t Symbol(const char *name) const override { return dll_.ByName(name); }
    uint64_t Ordinal(unsigned ordinal) const override { return dll_.ByOrdinal(ordinal); }
    void Unload() override { dll_.Unload(); }

    // The emulated DLL itself, for its instruction counts.
    EmulatedDll &Dll() { return dll_; }

private:
    // The enumerators index exports_, so their order must match the order of its entries.
    enum Function { kGet_Event, kGet_TStamp, kGet_TXDat, kInitBoxes, kKQLongAdd,
                    kKQLongSub, kOpenBox, kRX_data, kTimeout_Check };
    struct Export {
        const char *name;
        uint32_t address;
    };
    // The single record lives at the start of the host area, so a KQEvent must fit in the host
    // area's guaranteed 256 bytes.
    static constexpr uint32_t kRecord = EmulatedDll::kHostArea;

    uint32_t Call(Function f, std::initializer_list<uint32_t> args)
    {
        return dll_.Call(exports_[f].address, exports_[f].name, args);
    }

    EmulatedDll dll_;
    // The names carry stdcall decoration: a leading underscore and, after @, the bytes of
    // arguments the callee pops. For example, _KQLongAdd@8 pops two 4-byte arguments.
    Export exports_[9] = {{"_Get_Event@4", 0}, {"_Get_TStamp@4", 0}, {"_Get_TXDat@4", 0},
                          {"_InitBoxes@0", 0}, {"_KQLongAdd@8", 0},  {"_KQLongSub@8", 0},
                          {"_OpenBox@8", 0},   {"_RX_data@8", 0},    {"_Timeout_Check@0", 0}};
};

