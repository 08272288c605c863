#pragma once
// The start bytes of the boxes' frames, for the library and kqmon alike
// (python/tests checks the Python package's copy against this file). A
// frame is its start byte and a 32-bit value, least significant byte
// first; between frames any other byte is noise.
#include <cstdint>

namespace frame_bytes {

constexpr uint8_t kSize = 5;
constexpr uint8_t kStamp = 0xFF;                        // a time stamp
constexpr uint8_t kEvent2First = 0xE8, kEvent2Last = 0xEB; // an event of kind 2, line = low 2 bits
constexpr uint8_t kEvent3First = 0xEC, kEvent3Last = 0xEF; // an event of kind 3, line = low 2 bits

constexpr bool IsStamp(uint8_t b) { return b == kStamp; }
constexpr bool IsKind2(uint8_t b) { return b >= kEvent2First && b <= kEvent2Last; }
// Most noise is below kEvent2First and leaves at the first comparison.
constexpr bool IsStart(uint8_t b) { return b >= kEvent2First && (b <= kEvent3Last || IsStamp(b)); }

} // namespace frame_bytes
