#pragma once
// A 32-bit Windows DLL run on a CPU emulator (Unicorn), loaded as the Windows
// loader loads it: mapped at a base other than its preferred one and
// relocated, its imports bound to stand-ins for the few system functions a
// mingw DLL calls while loading, a thread block reached through FS, its TLS
// callbacks and entry point run for DLL_PROCESS_ATTACH.
//
// Calls into it are made the way a 32-bit stdcall host makes them. Anything
// a real host would suffer from (a fault, an endless loop, a call to an
// import without a stand-in or to a fatal runtime error, arguments left on
// the stack, a clobbered callee-saved register) throws std::runtime_error
// naming the call and the address.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "PeImage.h"

class EmulatedDll {
public:
    // Instructions a single call may execute before it counts as a runaway.
    static constexpr uint64_t kInstructionBudget = 2'000'000;
    // Calls made on one Unicorn engine before the DLL moves to a fresh one.
    static constexpr uint32_t kCallsPerEngine = 100'000;

    explicit EmulatedDll(const std::string &file);
    ~EmulatedDll();
    EmulatedDll(const EmulatedDll &) = delete;
    EmulatedDll &operator=(const EmulatedDll &) = delete;

    // Runs the TLS callbacks and the entry point for DLL_PROCESS_DETACH, as
    // FreeLibrary does. Later calls are refused.
    void Unload();

    // Where the export table resolves a name or an ordinal; 0 when it
    // does not.
    uint32_t ByName(const std::string &name) const;
    uint32_t ByOrdinal(uint32_t ordinal) const;

    // Calls the code at `address` with stdcall arguments and returns EAX.
    // `what` names the call in a failure.
    uint32_t Call(uint32_t address, const std::string &what, std::initializer_list<uint32_t> args);

    // Host memory inside the emulated address space, for the arguments that
    // point somewhere (at least 256 bytes).
    static constexpr uint32_t kHostArea = 0x00020000;
    void Read(uint32_t address, void *to, uint32_t size);
    void Write(uint32_t address, const void *from, uint32_t size);

    // Instructions executed by the last call, and since loading began.
    uint64_t lastInstructions = 0;
    uint64_t totalInstructions = 0;

private:
    struct StandIn {
        std::string name;     // "msvcrt.dll!calloc"
        bool fatal = false;   // calling it is a fatal runtime error
        std::function<uint32_t()> run;
    };

    void OpenEngine();
    void Renew();
    void MapImage();
    void SetUpThread();
    void LoadSegments();
    void BindImports();
    bool MakeStandIn(const PeImport &import, uint32_t &address);
    void RunInitializers(uint32_t reason);
    std::string Where(uint32_t address) const;
    uint32_t Register(int reg) const;
    void SetRegister(int reg, uint32_t value);
    uint32_t Read32(uint32_t address);
    void Write32(uint32_t address, uint32_t value);
    uint32_t Arg(int i); // argument i of the stand-in being called
    std::string CString(uint32_t address);
    void Stop(const std::string &why);

    // Stand-ins for the C runtime's heap, inside the emulated memory.
    uint32_t Allocate(uint32_t size);
    uint32_t Reallocate(uint32_t block, uint32_t size);
    uint32_t Free(uint32_t block);
    std::array<uint32_t, 7> Describe(uint32_t address);
    uint32_t Query(uint32_t address, uint32_t info, uint32_t size);
    uint32_t Protect(uint32_t address, uint32_t size, uint32_t protection, uint32_t oldOut);

    static void OnCode(uc_engine *uc, uint64_t address, uint32_t size, void *self);
    static void OnStandIn(uc_engine *uc, uint64_t address, uint32_t size, void *self);
    static bool OnBadAccess(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value, void *self);
    static void OnInterrupt(uc_engine *uc, uint32_t number, void *self);

    PeImage image_;
    uc_engine *uc_ = nullptr;
    std::map<uint32_t, StandIn> standIns_; // by address
    uint32_t nextStandIn_, nextData_;
    uint32_t heapNext_;
    std::map<uint32_t, uint32_t> heapBlocks_; // address -> size
    std::string failure_;                     // set by a hook that stopped the run
    uint32_t saltCounter_ = 0;
    uint32_t callsOnThisEngine_ = 0;
    bool loaded_ = false;
};
