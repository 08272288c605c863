#include "EmulatedDll.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// The emulated address space. Page 0 stays unmapped, so null pointers fault.
constexpr uint32_t kGdt = 0x00001000, kGdtEntries = 4;
constexpr uint32_t kTeb = 0x00002000;        // thread block
constexpr uint32_t kTlsSlots = 0x00003000;   // the thread's TLS pointer array
constexpr uint32_t kPeb = 0x00003800;        // process block, zeroed
constexpr uint32_t kStandIns = 0x00010000;   // one code slot per imported function
constexpr uint32_t kReturnPage = 0x00011000; // where every call returns to
constexpr uint32_t kDataImports = 0x00012000;
constexpr uint32_t kStackBottom = 0x00100000, kStackTop = 0x00200000;
constexpr uint32_t kHeap = 0x00400000, kHeapEnd = 0x00800000;
constexpr uint32_t kLoadBase = 0x10000000, kOtherLoadBase = 0x20000000;
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kStandInSlot = 32;

constexpr uint32_t kProcessDetach = 0, kProcessAttach = 1;

// Segment selectors: GDT index * 8, ring 0 (the emulator runs at ring 0).
constexpr uint32_t kCodeSelector = 1 << 3, kDataSelector = 2 << 3, kFsSelector = 3 << 3;

uint64_t Descriptor(uint32_t base, uint32_t limit, bool code, bool pages)
{
    const uint64_t access = code ? 0x9A : 0x92; // present, ring 0, code (execute/read) or data (read/write)
    const uint64_t flags = pages ? 0xC : 0x4;   // 32-bit; limit in pages or bytes
    return (limit & 0xFFFF) | uint64_t(base & 0xFFFFFF) << 16 | access << 40 |
           uint64_t((limit >> 16) & 0xF) << 48 | flags << 52 | uint64_t(base >> 24) << 56;
}

// msvcrt's _initterm, which calls back into the DLL, written in i386 code:
//   push esi; push edi; mov esi,[esp+12]; mov edi,[esp+16]
//   next: cmp esi,edi; jae done; mov eax,[esi]; test eax,eax; jz skip; call eax
//   skip: add esi,4; jmp next
//   done: pop edi; pop esi; ret
const uint8_t kInitTerm[] = {0x56, 0x57, 0x8B, 0x74, 0x24, 0x0C, 0x8B, 0x7C, 0x24, 0x10, 0x39, 0xFE,
                             0x73, 0x0D, 0x8B, 0x06, 0x85, 0xC0, 0x74, 0x02, 0xFF, 0xD0, 0x83, 0xC6,
                             0x04, 0xEB, 0xEF, 0x5F, 0x5E, 0xC3};

std::string Hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

void Check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
}

// Windows page protections and the emulator's.
uint32_t ToWindows(uint32_t perms)
{
    switch (perms & UC_PROT_ALL) {
    case UC_PROT_READ: return 0x02;
    case UC_PROT_READ | UC_PROT_WRITE: return 0x04;
    case UC_PROT_EXEC: return 0x10;
    case UC_PROT_READ | UC_PROT_EXEC: return 0x20;
    case UC_PROT_ALL: return 0x40;
    default: return 0x01;
    }
}

uint32_t FromWindows(uint32_t protection)
{
    switch (protection & 0xFF) {
    case 0x02: return UC_PROT_READ;
    case 0x04: case 0x08: return UC_PROT_READ | UC_PROT_WRITE;
    case 0x10: return UC_PROT_EXEC;
    case 0x20: return UC_PROT_READ | UC_PROT_EXEC;
    case 0x40: case 0x80: return UC_PROT_ALL;
    default: return UC_PROT_NONE;
    }
}

} // namespace

EmulatedDll::EmulatedDll(const std::string &file)
    : image_(file, kLoadBase), nextStandIn_(kStandIns), nextData_(kDataImports), heapNext_(kHeap)
{
    if (image_.preferredBase == kLoadBase)
        image_ = PeImage(file, kOtherLoadBase); // never at its preferred base: the relocations must work
    OpenEngine();
    try {
        SetUpThread();
        BindImports();
        MapImage();
        loaded_ = true;
        RunInitializers(kProcessAttach);
    } catch (...) {
        uc_close(uc_);
        throw;
    }
}

EmulatedDll::~EmulatedDll() { uc_close(uc_); }

void EmulatedDll::OpenEngine()
{
    Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "open");
    try {
        uc_hook hook;
        Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnCode), this, 1, 0), "hook");
        Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnStandIn), this, kStandIns,
                          kStandIns + kPage - 1), "hook");
        Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(OnBadAccess), this, 1, 0),
              "hook");
        Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(OnInterrupt), this, 1, 0), "hook");
    } catch (...) {
        uc_close(uc_);
        throw;
    }
}

// Unicorn translates the code at a run's start address anew on every
// uc_emu_start and never reuses the space the old translation took: with
// millions of short calls its memory grows by some 300 bytes a call until
// it faults inside its own page bookkeeping (after about 5 million calls).
// Flushing its translation cache bounds that, but leaves a gigabyte of
// touched memory behind; a fresh engine every so many calls, given the old
// one's memory, holds memory flat. The CPU state that outlives a call is
// the segment set-up: every call sets the rest.
void EmulatedDll::Renew()
{
    struct Region {
        uint32_t begin;
        uint32_t perms;
        std::vector<uint8_t> bytes;
    };
    std::vector<Region> memory;
    uc_mem_region *regions;
    uint32_t count;
    Check(uc_mem_regions(uc_, &regions, &count), "regions");
    for (uint32_t i = 0; i < count; ++i)
        memory.push_back({uint32_t(regions[i].begin), regions[i].perms,
                          std::vector<uint8_t>(regions[i].end + 1 - regions[i].begin)});
    uc_free(regions);
    for (Region &r : memory)
        Read(r.begin, r.bytes.data(), uint32_t(r.bytes.size()));

    uc_close(uc_);
    OpenEngine();
    for (const Region &r : memory) {
        Check(uc_mem_map(uc_, r.begin, r.bytes.size(), r.perms), "map");
        Write(r.begin, r.bytes.data(), uint32_t(r.bytes.size()));
    }
    LoadSegments();
}

void EmulatedDll::MapImage()
{
    const uint32_t size = uint32_t(image_.memory.size());
    Check(uc_mem_map(uc_, image_.base, size, UC_PROT_ALL), "map image");
    Write(image_.base, image_.memory.data(), size);
    // Headers read-only, each section with its own rights, as Windows maps it.
    Check(uc_mem_protect(uc_, image_.base, (image_.headersSize + kPage - 1) / kPage * kPage, UC_PROT_READ),
          "protect headers");
    for (const PeSection &s : image_.sections) {
        const uint32_t perms = (s.read ? UC_PROT_READ : 0) | (s.write ? UC_PROT_WRITE : 0) |
                               (s.execute ? UC_PROT_EXEC : 0);
        Check(uc_mem_protect(uc_, image_.base + s.rva, s.size, perms), "protect section");
    }
}

// A flat 32-bit code, data and stack segment, and FS on the thread block.
void EmulatedDll::SetUpThread()
{
    Check(uc_mem_map(uc_, kGdt, kPage, UC_PROT_READ | UC_PROT_WRITE), "map");
    Check(uc_mem_map(uc_, kTeb, 2 * kPage, UC_PROT_READ | UC_PROT_WRITE), "map");
    Check(uc_mem_map(uc_, kStandIns, kPage, UC_PROT_READ | UC_PROT_EXEC), "map");
    Check(uc_mem_map(uc_, kReturnPage, kPage, UC_PROT_READ | UC_PROT_EXEC), "map");
    Check(uc_mem_map(uc_, kDataImports, kPage, UC_PROT_READ | UC_PROT_WRITE), "map");
    Check(uc_mem_map(uc_, kHostArea, kPage, UC_PROT_READ | UC_PROT_WRITE), "map");
    Check(uc_mem_map(uc_, kStackBottom, kStackTop - kStackBottom, UC_PROT_READ | UC_PROT_WRITE), "map");
    Check(uc_mem_map(uc_, kHeap, kHeapEnd - kHeap, UC_PROT_READ | UC_PROT_WRITE), "map");

    const uint64_t gdt[] = {0, Descriptor(0, 0xFFFFF, true, true), Descriptor(0, 0xFFFFF, false, true),
                            Descriptor(kTeb, kPage - 1, false, false)};
    static_assert(sizeof gdt == kGdtEntries * 8);
    Write(kGdt, gdt, sizeof gdt);
    LoadSegments();

    Write32(kTeb + 0x00, 0xFFFFFFFF); // no exception handler registered
    Write32(kTeb + 0x04, kStackTop);
    Write32(kTeb + 0x08, kStackBottom);
    Write32(kTeb + 0x18, kTeb); // the block's own linear address
    Write32(kTeb + 0x2C, kTlsSlots);
    Write32(kTeb + 0x30, kPeb);

    std::vector<uint8_t> hlt(kPage, 0xF4);
    Write(kReturnPage, hlt.data(), kPage); // never executed: calls stop on arrival
}

// The descriptor table's registers, from the table in emulated memory.
void EmulatedDll::LoadSegments()
{
    uc_x86_mmr gdtr{0, kGdt, kGdtEntries * 8 - 1, 0};
    Check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "GDTR");
    // SS, DS and ES need flat descriptors too: left as they are, the stack
    // would wrap at 64 KiB once a descriptor table is loaded.
    const std::pair<int, uint32_t> selectors[] = {{UC_X86_REG_CS, kCodeSelector}, {UC_X86_REG_SS, kDataSelector},
                                                  {UC_X86_REG_DS, kDataSelector}, {UC_X86_REG_ES, kDataSelector},
                                                  {UC_X86_REG_GS, kDataSelector}, {UC_X86_REG_FS, kFsSelector}};
    for (auto [reg, selector] : selectors)
        Check(uc_reg_write(uc_, reg, &selector), "segment register");
}

// Every import gets a stand-in, or loading fails naming it.
void EmulatedDll::BindImports()
{
    for (const PeImport &import : image_.imports) {
        uint32_t address;
        if (!MakeStandIn(import, address))
            throw std::runtime_error(image_.moduleName + " imports " + import.dll + "!" + import.name +
                                     ", which has no stand-in in this harness");
        std::memcpy(&image_.memory.at(import.slotRva), &address, 4);
    }
}

// The stand-ins: what a mingw DLL's start-up and shut-down code calls. They
// behave as in a single-threaded process that loaded this one DLL.
bool EmulatedDll::MakeStandIn(const PeImport &import, uint32_t &address)
{
    const std::string dll = Lower(import.dll), &name = import.name;
    StandIn s;
    s.name = import.dll + "!" + name;
    uint32_t popped = 0; // the argument bytes a stdcall stand-in removes
    std::vector<uint8_t> code;
    auto calleePops = [&](uint32_t bytes, std::function<uint32_t()> run) { // stdcall
        popped = bytes;
        s.run = std::move(run);
    };
    auto callerPops = [&](std::function<uint32_t()> run) { s.run = std::move(run); }; // cdecl

    if (dll == "kernel32.dll") {
        if (name == "InitializeCriticalSection" || name == "EnterCriticalSection" ||
            name == "LeaveCriticalSection" || name == "DeleteCriticalSection" || name == "Sleep")
            calleePops(4, [] { return 0u; }); // one thread: nothing to wait for
        else if (name == "GetLastError")
            calleePops(0, [] { return 0u; });
        else if (name == "TlsGetValue")
            calleePops(4, [] { return 0u; }); // no slot was ever set
        else if (name == "GetModuleHandleA")
            calleePops(4, [this] { // only this DLL is loaded
                const uint32_t p = Arg(0);
                return p && Lower(CString(p)) == Lower(image_.moduleName) ? image_.base : 0u;
            });
        else if (name == "LoadLibraryA" || name == "GetProcAddress" || name == "FreeLibrary")
            calleePops(name == "GetProcAddress" ? 8 : 4, [ok = name == "FreeLibrary"] { return ok ? 1u : 0u; });
        else if (name == "VirtualQuery")
            calleePops(12, [this] { return Query(Arg(0), Arg(1), Arg(2)); });
        else if (name == "VirtualProtect")
            calleePops(16, [this] { return Protect(Arg(0), Arg(1), Arg(2), Arg(3)); });
        else
            return false;
    } else if (dll == "msvcrt.dll") {
        if (name == "abort" || name == "_amsg_exit" || name == "fwrite" || name == "vfprintf" ||
            name == "fprintf" || name == "_exit" || name == "exit")
            s.fatal = true; // the runtime reporting an error on its way out
        else if (name == "_lock" || name == "_unlock")
            callerPops([] { return 0u; });
        else if (name == "calloc")
            callerPops([this] {
                const uint64_t bytes = uint64_t(Arg(0)) * Arg(1);
                return bytes > 0xFFFFFFFF ? 0u : Allocate(uint32_t(bytes));
            });
        else if (name == "malloc")
            callerPops([this] { return Allocate(Arg(0)); });
        else if (name == "realloc")
            callerPops([this] { return Reallocate(Arg(0), Arg(1)); });
        else if (name == "free")
            callerPops([this] { return Free(Arg(0)); });
        else if (name == "strlen")
            callerPops([this] { return uint32_t(CString(Arg(0)).size()); });
        else if (name == "strncmp")
            callerPops([this] {
                const std::string a = CString(Arg(0)), b = CString(Arg(1));
                const int r = std::strncmp(a.c_str(), b.c_str(), Arg(2));
                return uint32_t(r < 0 ? -1 : r > 0);
            });
        else if (name == "_initterm")
            code.assign(std::begin(kInitTerm), std::end(kInitTerm));
        else if (name == "_iob") { // a variable: three FILE records, never used but for error output
            address = nextData_;
            nextData_ += 3 * 32;
            return true;
        } else
            return false;
    } else {
        return false;
    }

    if (code.empty()) // the host function runs on arrival, then this returns
        code = popped ? std::vector<uint8_t>{0xC2, uint8_t(popped), 0} : std::vector<uint8_t>{0xC3};
    if (nextStandIn_ + kStandInSlot > kStandIns + kPage || code.size() > kStandInSlot)
        throw std::runtime_error("too many stand-ins");
    address = nextStandIn_;
    nextStandIn_ += kStandInSlot;
    Write(address, code.data(), uint32_t(code.size()));
    standIns_[address] = std::move(s);
    return true;
}

// TLS callbacks, then the entry point; for attach after setting up the
// thread's TLS block, as the Windows loader does.
void EmulatedDll::RunInitializers(uint32_t reason)
{
    if (reason == kProcessAttach && image_.hasTls) {
        const PeTls &t = image_.tls;
        const uint32_t templateSize = t.templateEnd - t.templateStart;
        const uint32_t block = Allocate(templateSize + t.zeroFill);
        std::vector<uint8_t> data(templateSize);
        Read(t.templateStart, data.data(), templateSize);
        Write(block, data.data(), templateSize);
        Write32(kTlsSlots, block);
        Write32(t.indexAddress, 0); // the first TLS slot
    }
    if (image_.hasTls && image_.tls.callbacksAddress)
        for (uint32_t at = image_.tls.callbacksAddress;; at += 4) {
            const uint32_t callback = Read32(at);
            if (!callback)
                break;
            Call(callback, "TLS callback " + Hex(callback) + " for reason " + std::to_string(reason),
                 {image_.base, reason, 0});
        }
    if (image_.entryRva) {
        const uint32_t ok = Call(image_.base + image_.entryRva, "the entry point for reason " + std::to_string(reason),
                                 {image_.base, reason, 0});
        if (reason == kProcessAttach && ok == 0)
            throw std::runtime_error(image_.moduleName + ": the entry point returned FALSE for DLL_PROCESS_ATTACH");
    }
}

void EmulatedDll::Unload()
{
    if (!loaded_)
        return;
    RunInitializers(kProcessDetach);
    loaded_ = false;
}

uint32_t EmulatedDll::ByName(const std::string &name) const
{
    const auto it = image_.exportOrdinals.find(name);
    return it == image_.exportOrdinals.end() ? 0 : ByOrdinal(it->second);
}

uint32_t EmulatedDll::ByOrdinal(uint32_t ordinal) const
{
    const uint32_t index = ordinal - image_.ordinalBase;
    if (ordinal < image_.ordinalBase || index >= image_.exportRvas.size() || image_.exportRvas[index] == 0)
        return 0;
    return image_.base + image_.exportRvas[index];
}

uint32_t EmulatedDll::Call(uint32_t address, const std::string &what, std::initializer_list<uint32_t> args)
{
    if (!loaded_)
        throw std::runtime_error(what + ": the DLL was unloaded");
    if (++callsOnThisEngine_ == kCallsPerEngine) {
        Renew();
        callsOnThisEngine_ = 0;
    }
    // The stack as a stdcall host leaves it: arguments right to left, then
    // the return address. The callee must return with ESP back at `top`.
    const uint32_t top = kStackTop - 256;
    uint32_t esp = top - 4 * uint32_t(args.size());
    for (uint32_t a : args) {
        Write32(esp, a);
        esp += 4;
    }
    esp = top - 4 * uint32_t(args.size()) - 4;
    Write32(esp, kReturnPage);

    // Values the callee must hand back, different on every call.
    const uint32_t salt = 0x9E3779B9u * ++saltCounter_;
    const std::pair<int, uint32_t> preserved[] = {{UC_X86_REG_EBX, 0xB0000000 ^ salt},
                                                  {UC_X86_REG_ESI, 0x51000000 ^ salt},
                                                  {UC_X86_REG_EDI, 0xD1000000 ^ salt},
                                                  {UC_X86_REG_EBP, 0xBF000000 ^ salt}};
    for (auto [reg, value] : preserved)
        SetRegister(reg, value);
    SetRegister(UC_X86_REG_EAX, 0xEAEAEAEA ^ salt);
    SetRegister(UC_X86_REG_ECX, 0xECECECEC ^ salt);
    SetRegister(UC_X86_REG_EDX, 0xEDEDEDED ^ salt);
    SetRegister(UC_X86_REG_EFLAGS, 0x202); // direction flag clear, as the ABI requires
    SetRegister(UC_X86_REG_ESP, esp);

    failure_.clear();
    lastInstructions = 0;
    const uc_err err = uc_emu_start(uc_, address, kReturnPage, 0, 0);
    totalInstructions += lastInstructions;
    const uint32_t eip = Register(UC_X86_REG_EIP);
    const std::string prefix = what + " (at " + Where(address) + "): ";
    if (!failure_.empty())
        throw std::runtime_error(prefix + failure_);
    if (err != UC_ERR_OK)
        throw std::runtime_error(prefix + uc_strerror(err) + " at " + Where(eip));
    if (eip != kReturnPage)
        throw std::runtime_error(prefix + "stopped at " + Where(eip));
    const uint32_t popped = Register(UC_X86_REG_ESP) - esp - 4;
    if (popped != 4 * args.size())
        throw std::runtime_error(prefix + "returned with " + std::to_string(int32_t(popped)) +
                                 " argument bytes popped, not " + std::to_string(4 * args.size()) +
                                 " (stdcall: the callee removes its arguments)");
    const char *names[] = {"EBX", "ESI", "EDI", "EBP"};
    for (int i = 0; i < 4; ++i)
        if (Register(preserved[i].first) != preserved[i].second)
            throw std::runtime_error(prefix + "changed " + names[i] + " (" + Hex(preserved[i].second) + " -> " +
                                     Hex(Register(preserved[i].first)) + "), which a callee must preserve");
    return Register(UC_X86_REG_EAX);
}

std::string EmulatedDll::Where(uint32_t address) const
{
    if (address >= image_.base && address - image_.base < image_.memory.size()) {
        char text[64];
        std::snprintf(text, sizeof text, "0x%08X, %s+0x%X", address, image_.moduleName.c_str(),
                      address - image_.base);
        return text;
    }
    const auto standIn = standIns_.find(address);
    return Hex(address) + (standIn != standIns_.end() ? ", " + standIn->second.name : "");
}

void EmulatedDll::Stop(const std::string &why)
{
    if (failure_.empty())
        failure_ = why;
    uc_emu_stop(uc_);
}

void EmulatedDll::OnCode(uc_engine *, uint64_t address, uint32_t, void *self)
{
    auto &dll = *static_cast<EmulatedDll *>(self);
    if (++dll.lastInstructions > kInstructionBudget)
        dll.Stop("still running after " + std::to_string(kInstructionBudget) + " instructions, at " +
                 dll.Where(uint32_t(address)));
}

void EmulatedDll::OnStandIn(uc_engine *, uint64_t address, uint32_t, void *self)
{
    auto &dll = *static_cast<EmulatedDll *>(self);
    const auto it = dll.standIns_.find(uint32_t(address));
    if (it == dll.standIns_.end() || !(it->second.fatal || it->second.run))
        return; // a stand-in written in i386 code
    // Nothing may be thrown through the emulator: failures stop the run.
    try {
        const uint32_t caller = dll.Read32(dll.Register(UC_X86_REG_ESP));
        if (it->second.fatal)
            return dll.Stop("called " + it->second.name + " (a fatal runtime error) from " + dll.Where(caller));
        dll.SetRegister(UC_X86_REG_EAX, it->second.run());
    } catch (const std::exception &e) {
        dll.Stop(it->second.name + ": " + e.what());
    }
}

bool EmulatedDll::OnBadAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *self)
{
    auto &dll = *static_cast<EmulatedDll *>(self);
    const char *kind = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "write to"
                       : type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? "execution at"
                                                                                     : "read from";
    const bool unmapped = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED ||
                          type == UC_MEM_FETCH_UNMAPPED;
    dll.failure_ = std::string("fault: ") + kind + (unmapped ? " unmapped " : " protected ") + Hex(uint32_t(address)) +
                   " (" + std::to_string(size) + " bytes) by the instruction at " +
                   dll.Where(dll.Register(UC_X86_REG_EIP));
    return false;
}

void EmulatedDll::OnInterrupt(uc_engine *, uint32_t number, void *self)
{
    auto &dll = *static_cast<EmulatedDll *>(self);
    dll.Stop("CPU exception or interrupt " + std::to_string(number) + " at " + dll.Where(dll.Register(UC_X86_REG_EIP)));
}

uint32_t EmulatedDll::Register(int reg) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, reg, &v);
    return v;
}

void EmulatedDll::SetRegister(int reg, uint32_t value) { Check(uc_reg_write(uc_, reg, &value), "register"); }

void EmulatedDll::Read(uint32_t address, void *to, uint32_t size)
{
    if (uc_mem_read(uc_, address, to, size) != UC_ERR_OK)
        throw std::runtime_error("emulator: cannot read " + std::to_string(size) + " bytes at " + Hex(address));
}

void EmulatedDll::Write(uint32_t address, const void *from, uint32_t size)
{
    if (uc_mem_write(uc_, address, from, size) != UC_ERR_OK)
        throw std::runtime_error("emulator: cannot write " + std::to_string(size) + " bytes at " + Hex(address));
}

uint32_t EmulatedDll::Read32(uint32_t address)
{
    uint32_t v;
    Read(address, &v, 4);
    return v;
}

void EmulatedDll::Write32(uint32_t address, uint32_t value) { Write(address, &value, 4); }

uint32_t EmulatedDll::Arg(int i) { return Read32(Register(UC_X86_REG_ESP) + 4 + 4 * i); }

std::string EmulatedDll::CString(uint32_t address)
{
    std::string s;
    for (char c; s.size() < 4096; s += c) {
        Read(address + uint32_t(s.size()), &c, 1);
        if (c == 0)
            return s;
    }
    throw std::runtime_error("emulator: unterminated string at " + Hex(address));
}

uint32_t EmulatedDll::Allocate(uint32_t size)
{
    const uint32_t rounded = (std::max(size, 1u) + 15) / 16 * 16;
    if (rounded > kHeapEnd - heapNext_)
        return 0; // out of memory, as a real heap would say
    const uint32_t block = heapNext_;
    heapNext_ += rounded;
    heapBlocks_[block] = size;
    return block; // fresh memory is zeroed: calloc needs nothing more
}

uint32_t EmulatedDll::Free(uint32_t block)
{
    if (block && heapBlocks_.erase(block) == 0)
        Stop("free(" + Hex(block) + "): not a block that calloc or realloc returned");
    return 0;
}

uint32_t EmulatedDll::Reallocate(uint32_t block, uint32_t size)
{
    const auto old = heapBlocks_.find(block);
    if (block && old == heapBlocks_.end()) {
        Stop("realloc(" + Hex(block) + "): not a block that calloc or realloc returned");
        return 0;
    }
    const uint32_t moved = Allocate(size);
    if (block && moved) {
        std::vector<uint8_t> data(std::min(size, old->second));
        Read(block, data.data(), uint32_t(data.size()));
        Write(moved, data.data(), uint32_t(data.size()));
        heapBlocks_.erase(old);
    }
    return moved;
}

// The emulator's memory region at an address, as MEMORY_BASIC_INFORMATION.
std::array<uint32_t, 7> EmulatedDll::Describe(uint32_t address)
{
    uc_mem_region *regions;
    uint32_t count;
    Check(uc_mem_regions(uc_, &regions, &count), "regions");
    std::array<uint32_t, 7> mbi = {address & ~(kPage - 1), 0, 0, 0, 0x10000 /* MEM_FREE */, 0, 0};
    for (uint32_t i = 0; i < count; ++i)
        if (address >= regions[i].begin && address <= regions[i].end) {
            const bool inImage = address >= image_.base && address - image_.base < image_.memory.size();
            mbi[1] = inImage ? image_.base : uint32_t(regions[i].begin);
            mbi[2] = inImage ? 0x80 /* PAGE_EXECUTE_WRITECOPY */ : ToWindows(regions[i].perms);
            mbi[3] = uint32_t(regions[i].end + 1 - mbi[0]);
            mbi[4] = 0x1000; // MEM_COMMIT
            mbi[5] = ToWindows(regions[i].perms);
            mbi[6] = inImage ? 0x1000000 /* MEM_IMAGE */ : 0x20000 /* MEM_PRIVATE */;
        }
    uc_free(regions);
    return mbi;
}

uint32_t EmulatedDll::Query(uint32_t address, uint32_t info, uint32_t size)
{
    const std::array<uint32_t, 7> mbi = Describe(address);
    if (size < sizeof mbi)
        return 0;
    Write(info, mbi.data(), sizeof mbi);
    return sizeof mbi;
}

// VirtualProtect: changes the emulator's page rights; reports the old ones.
uint32_t EmulatedDll::Protect(uint32_t address, uint32_t size, uint32_t protection, uint32_t oldOut)
{
    const std::array<uint32_t, 7> mbi = Describe(address);
    if (mbi[4] != 0x1000 || oldOut == 0)
        return 0;
    const uint32_t begin = address & ~(kPage - 1), end = (address + size + kPage - 1) & ~(kPage - 1);
    if (uc_mem_protect(uc_, begin, end - begin, FromWindows(protection)) != UC_ERR_OK)
        return 0;
    Write32(oldOut, mbi[5]);
    return 1;
}
