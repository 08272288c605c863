#pragma once
// A 32-bit Windows DLL laid out in memory as the Windows loader lays it out:
// headers and sections at their relative addresses, base relocations applied
// for the base it is loaded at, and its import, export and TLS directories
// read from that image.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct PeSection {
    std::string name;
    uint32_t rva = 0, size = 0; // size rounded up to the section alignment
    bool read = false, write = false, execute = false;
};

// One imported function (or variable): the slot of the import address table
// that the loader fills with its address.
struct PeImport {
    std::string dll, name; // name is "#N" for an import by ordinal
    uint32_t slotRva = 0;
};

struct PeTls {
    uint32_t templateStart = 0, templateEnd = 0; // addresses at the load base
    uint32_t zeroFill = 0;
    uint32_t indexAddress = 0;
    uint32_t callbacksAddress = 0; // a null-terminated array of addresses
};

class PeImage {
public:
    // Reads the file and lays it out for `base`; throws std::runtime_error
    // saying what is wrong with the file.
    PeImage(const std::string &file, uint32_t base);

    uint32_t base = 0, preferredBase = 0;
    uint32_t entryRva = 0;
    uint32_t headersSize = 0;
    std::vector<uint8_t> memory; // the whole image, SizeOfImage bytes
    std::vector<PeSection> sections;
    std::vector<PeImport> imports;
    bool hasTls = false;
    PeTls tls;

    // The export table: addresses by ordinal (0 for an unused ordinal) and
    // the ordinal of each exported name.
    std::string moduleName;
    uint32_t ordinalBase = 0;
    std::vector<uint32_t> exportRvas;
    std::map<std::string, uint32_t> exportOrdinals;

private:
    uint32_t U32(uint32_t rva) const;
    uint16_t U16(uint32_t rva) const;
    std::string String(uint32_t rva) const;
    void Relocate(uint32_t rva, uint32_t size);
    void ReadImports(uint32_t rva);
    void ReadExports(uint32_t rva, uint32_t size);
    void ReadTls(uint32_t rva);
};
