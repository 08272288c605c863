#pragma once
// Events as tests compare them: (code, value) pairs that print in hex.
#include <cstdint>
#include <ostream>
#include <vector>

struct Ev {
    uint32_t code, data;
    bool operator==(const Ev &o) const { return code == o.code && data == o.data; }
};

inline std::ostream &operator<<(std::ostream &os, const Ev &e)
{
    return os << std::hex << "(0x" << e.code << ", 0x" << e.data << ")" << std::dec;
}

using Evs = std::vector<Ev>;
using Bytes = std::vector<uint8_t>;

// A five-byte frame: start byte, then the value, least significant first.
inline Bytes Frame(uint8_t start, uint32_t value)
{
    return {start, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// Empties an event queue (anything with Get(code, data)), oldest first.
template <class Queue> Evs Drain(Queue &queue)
{
    Evs out;
    uint32_t code, data;
    while (queue.Get(code, data))
        out.push_back({code, data});
    return out;
}
