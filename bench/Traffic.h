#pragma once
// What the benchmark and the instruction count feed to the library, so
// their figures describe the same traffic.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "kqlib.h"

// One five-byte frame to a box: start byte, value least significant first.
// Returns what RX_data returned for the last byte.
inline uint16_t FeedFrame(uint32_t box, uint8_t start, uint32_t value)
{
    RX_data(box, start);
    RX_data(box, value & 0xFF);
    RX_data(box, (value >> 8) & 0xFF);
    RX_data(box, (value >> 16) & 0xFF);
    return RX_data(box, value >> 24);
}

// Event frames of both kinds on all lines, a time stamp every eighth frame,
// and zero to two bytes of idle noise after each frame. Always the same
// bytes for the same number of frames.
inline std::vector<uint8_t> RealisticStream(size_t frames)
{
    std::mt19937 random(42);
    std::vector<uint8_t> bytes;
    for (size_t f = 0; f < frames; ++f) {
        const uint8_t start = f % 8 == 0 ? 0xFF : uint8_t(0xE8 + random() % 8);
        bytes.push_back(start);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(random()));
        for (unsigned n = unsigned(random() % 3); n > 0; --n)
            bytes.push_back(uint8_t(random() % 0xE8)); // noise
    }
    return bytes;
}
