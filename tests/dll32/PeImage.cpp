/*
 * Turns a PE32 i386 DLL file into the image the Windows loader would build at a chosen base. The
 * constructor validates the headers, then copies the headers and each section to its RVA in a
 * zero-filled buffer of SizeOfImage bytes. From then on it works only on that buffer. It applies
 * base relocations when the base is not the preferred one, then reads the import, export and TLS
 * directories through the bounds-checked U32, U16 and String. Any out-of-range read throws
 * std::out_of_range, which the constructor rewraps as a runtime_error naming the file.
 */
#include "PeImage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

[[noreturn]] void Bad(const std::string &file, const std::string &what)
{
    throw std::runtime_error(file + ": " + what);
}

// Assembles `size` bytes little-endian by walking from the highest byte down. For example, bytes
// 4D 5A at offset 0 give 0x5A4D.
uint32_t Le(const std::vector<uint8_t> &bytes, size_t at, int size)
{
    if (at + size > bytes.size())
        throw std::out_of_range("read past the end");
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = v << 8 | bytes[at + i];
    return v;
}

// Rounds up to a multiple of the alignment: 0x1234 with 0x1000 gives 0x2000, while 0x2000 stays
// 0x2000.
uint32_t AlignUp(uint32_t v, uint32_t alignment) { return (v + alignment - 1) / alignment * alignment; }

enum : uint32_t {
    kMachineI386 = 0x14C,
    kFileDll = 0x2000,
    kMagicPe32 = 0x10B,
    kDirExport = 0,
    kDirImport = 1,
    kDirBaseReloc = 5,
    kDirTls = 9,
    kScnExecute = 0x20000000,
    kScnRead = 0x40000000,
    kScnWrite = 0x80000000,
    kRelAbsolute = 0,
    kRelHighLow = 3,
};

} // namespace

// These read the laid-out image by RVA, not the raw file by offset, so they only see data after
// sections are placed.
uint32_t PeImage::U32(uint32_t rva) const { return Le(memory, rva, 4); }
uint16_t PeImage::U16(uint32_t rva) const { return uint16_t(Le(memory, rva, 2)); }

std::string PeImage::String(uint32_t rva) const
{
    std::string s;
    // Stops at the first NUL; running off the image without one throws instead of returning a
    // truncated name.
    for (; rva < memory.size() && memory[rva] != 0; ++rva)
        s += char(memory[rva]);
    if (rva >= memory.size())
        throw std::out_of_range("unterminated name");
    return s;
}

PeImage::PeImage(const std::string &file, uint32_t loadBase) : base(loadBase)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        Bad(file, "cannot open (build the win32 preset first)");
    const std::vector<uint8_t> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        if (Le(raw, 0, 2) != 0x5A4D)
            Bad(file, "no MZ header");
        // The dword at 0x3C holds the file offset of the PE signature.
        const uint32_t pe = Le(raw, 0x3C, 4);
        if (Le(raw, pe, 4) != 0x4550)
            Bad(file, "no PE signature");
        const uint32_t coff = pe + 4;
        if (Le(raw, coff, 2) != kMachineI386)
            Bad(file, "not i386 code");
        const uint32_t sectionCount = Le(raw, coff + 2, 2);
        const uint32_t optionalSize = Le(raw, coff + 16, 2);
        if (!(Le(raw, coff + 18, 2) & kFileDll))
            Bad(file, "not a DLL");
        // The optional header starts after the 4-byte signature and the 20-byte COFF header.
        const uint32_t opt = coff + 20;
        if (Le(raw, opt, 2) != kMagicPe32)
            Bad(file, "not a PE32 optional header");
        entryRva = Le(raw, opt + 16, 4);
        preferredBase = Le(raw, opt + 28, 4);
        const uint32_t sectionAlignment = Le(raw, opt + 32, 4);
        const uint32_t imageSize = Le(raw, opt + 56, 4);
        headersSize = Le(raw, opt + 60, 4);
        const uint32_t dirCount = Le(raw, opt + 92, 4);
        // Directories past NumberOfRvaAndSizes read as absent (rva 0, size 0) rather than reading
        // beyond the table.
        auto dir = [&](uint32_t i, uint32_t &rva, uint32_t &size) {
            rva = i < dirCount ? Le(raw, opt + 96 + 8 * i, 4) : 0;
            size = i < dirCount ? Le(raw, opt + 100 + 8 * i, 4) : 0;
        };
        // These limits are checked before memory.assign, so a corrupt header cannot demand a huge
        // buffer.
        if (sectionAlignment < 0x1000 || imageSize > 64u << 20 || headersSize > imageSize)
            Bad(file, "implausible section alignment or image size");

        memory.assign(imageSize, 0);
        // Headers are clamped to the file length; any bytes the file lacks stay zero.
        std::memcpy(memory.data(), raw.data(), std::min<size_t>(headersSize, raw.size()));
        for (uint32_t i = 0; i < sectionCount; ++i) {
            // Section headers follow the optional header at its declared size, 40 bytes apiece, so
            // a nonstandard optional header size is still honoured.
            const uint32_t h = opt + optionalSize + 40 * i;
            PeSection s;
            s.name.assign(reinterpret_cast<const char *>(&raw.at(h)), 8);
            // The 8-byte name field need not end in NUL; strlen trims it at the first NUL if there
            // is one.
            s.name.resize(std::strlen(s.name.c_str()));
            const uint32_t virtualSize = Le(raw, h + 8, 4);
            s.rva = Le(raw, h + 12, 4);
            const uint32_t rawSize = Le(raw, h + 16, 4), rawAt = Le(raw, h + 20, 4);
            const uint32_t flags = Le(raw, h + 36, 4);
            // The mapped size covers the larger of the virtual and raw sizes. For example, virtual
            // 0x1234 and raw 0x1400 with 0x1000 alignment map 0x2000 bytes.
            s.size = AlignUp(std::max(virtualSize, rawSize), sectionAlignment);
            s.read = flags & kScnRead;
            s.write = flags & kScnWrite;
            s.execute = flags & kScnExecute;
            // Only file data within the virtual size is copied: virtual 0x100 with raw 0x200
            // copies 0x100 bytes. Any tail beyond the raw data remains zero.
            const uint32_t copy = std::min(rawSize, virtualSize ? virtualSize : rawSize);
            // The sums are widened to 64 bits so a huge rva or raw offset cannot wrap past the
            // check.
            if (s.rva % sectionAlignment || uint64_t(s.rva) + s.size > imageSize ||
                uint64_t(rawAt) + copy > raw.size())
                Bad(file, "section " + s.name + " lies outside the image or the file");
            std::memcpy(&memory[s.rva], &raw[rawAt], copy);
            sections.push_back(s);
        }

        uint32_t rva, size;
        dir(kDirBaseReloc, rva, size);
        if (base != preferredBase) {
            if (size == 0)
                Bad(file, "no base relocations: it cannot be loaded anywhere but its preferred base");
            // Relocation must precede reading the directories, so the TLS addresses come out
            // already adjusted to `base`.
            Relocate(rva, size);
        }
        dir(kDirImport, rva, size);
        if (rva)
            ReadImports(rva);
        dir(kDirExport, rva, size);
        if (!rva)
            Bad(file, "no export table");
        ReadExports(rva, size);
        dir(kDirTls, rva, size);
        if (rva)
            ReadTls(rva);
    } catch (const std::out_of_range &e) {
        Bad(file, std::string("truncated or malformed: ") + e.what());
    }
}

void PeImage::Relocate(uint32_t rva, uint32_t size)
{
    // The delta may wrap, but unsigned addition still lands right: preferred 0x10000000 and base
    // 0x00400000 give delta 0xF0400000, and 0x10001000 plus that is 0x00401000.
    const uint32_t delta = base - preferredBase;
    for (uint32_t block = rva; block < rva + size;) {
        const uint32_t page = U32(block), blockSize = U32(block + 4);
        // Refusing blocks smaller than their own 8-byte header also keeps a zero size from looping
        // forever.
        if (blockSize < 8)
            throw std::out_of_range("base relocation block too small");
        for (uint32_t e = block + 8; e < block + blockSize; e += 2) {
            const uint16_t entry = U16(e);
            // The top 4 bits hold the type and the low 12 bits the offset in the page: entry
            // 0x3010 in page 0x2000 patches the dword at 0x2010.
            const uint32_t type = entry >> 12, at = page + (entry & 0xFFF);
            if (type == kRelAbsolute)
                continue;
            if (type != kRelHighLow)
                throw std::out_of_range("base relocation of type " + std::to_string(type));
            const uint32_t fixed = U32(at) + delta; // U32 checks the bounds
            std::memcpy(&memory[at], &fixed, 4);
        }
        block += blockSize;
    }
}

void PeImage::ReadImports(uint32_t rva)
{
    // Descriptors are 20 bytes; the list ends at one with neither a name nor an address table.
    for (uint32_t d = rva;; d += 20) {
        const uint32_t lookup = U32(d), nameRva = U32(d + 12), slots = U32(d + 16);
        if (nameRva == 0 && slots == 0)
            break;
        const std::string dll = String(nameRva);
        // Without a lookup table the names are read from the address-table slots themselves.
        const uint32_t names = lookup ? lookup : slots;
        for (uint32_t i = 0;; ++i) {
            const uint32_t entry = U32(names + 4 * i);
            if (entry == 0)
                break;
            PeImport import;
            import.dll = dll;
            import.name = entry & 0x80000000 ? "#" + std::to_string(entry & 0xFFFF) : String(entry + 2);
            import.slotRva = slots + 4 * i;
            imports.push_back(import);
        }
    }
}

void PeImage::ReadExports(uint32_t rva, uint32_t size)
{
    moduleName = String(U32(rva + 12));
    ordinalBase = U32(rva + 16);
    const uint32_t functionCount = U32(rva + 20), nameCount = U32(rva + 24);
    const uint32_t functions = U32(rva + 28), names = U32(rva + 32), nameOrdinals = U32(rva + 36);
    if (functionCount > 0x10000)
        throw std::out_of_range("export address table too long");
    for (uint32_t i = 0; i < functionCount; ++i) {
        const uint32_t target = U32(functions + 4 * i);
        // A target inside the export directory is a forwarder string, not code, so it is refused.
        if (target >= rva && target < rva + size)
            throw std::out_of_range("forwarded export at ordinal " + std::to_string(ordinalBase + i));
        exportRvas.push_back(target);
    }
    for (uint32_t i = 0; i < nameCount; ++i) {
        const uint32_t index = U16(nameOrdinals + 2 * i);
        if (index >= functionCount)
            throw std::out_of_range("exported name without an address");
        // The name-ordinal table holds indices into the address table; adding ordinalBase gives
        // the public ordinal, so index 0 with base 1 is ordinal 1.
        exportOrdinals[String(U32(names + 4 * i))] = ordinalBase + index;
    }
}

void PeImage::ReadTls(uint32_t rva)
{
    hasTls = true;
    // These are absolute addresses, and already relocated, so they are valid at `base` as read.
    tls.templateStart = U32(rva);
    tls.templateEnd = U32(rva + 4);
    tls.indexAddress = U32(rva + 8);
    tls.callbacksAddress = U32(rva + 12);
    tls.zeroFill = U32(rva + 16);
    if (tls.templateEnd < tls.templateStart)
        throw std::out_of_range("TLS template ends before it starts");
}
