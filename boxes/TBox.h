#pragma once
#include <cstdint>

#include "TEventBuf.h"

// One box: assembles the bytes received from it into five-byte frames,
// keeps its last time stamp and queues the events of its event frames.
class TBox {
public:
    static constexpr uint8_t FrameSize = 5;
    static constexpr uint32_t OpenStamp = 1000;
    static constexpr uint16_t EventCompleted = 2;

    uint32_t TStamp = 0;          // last time stamp
    uint8_t RxCount = 0;          // bytes of the current frame so far, 0..4
    uint8_t RxBuf[FrameSize] = {}; // RxBuf[0] is the start byte
    bool NoticeSent = false;      // start notice queued since the last Open
    TEventBuf Events;
    uint8_t BoxNo = 0;            // as last opened; its low 2 bits reach codes

    // Starts a new run: discards queued events, stamp 1000, new box number,
    // start notice due. A partly received frame is kept.
    void Open(uint8_t boxNo);

    // Takes one received byte. Returns EventCompleted when it completed an
    // event frame, else 0.
    uint16_t Receive(uint8_t b);

    static bool IsStampByte(uint8_t b) { return b == 0xFF; }
    static bool IsKind2Byte(uint8_t b) { return b >= 0xE8 && b <= 0xEB; }
    static bool IsKind3Byte(uint8_t b) { return b >= 0xEC && b <= 0xEF; }
    static uint32_t MakeLong(uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5)
    {
        return uint32_t(b2) | uint32_t(b3) << 8 | uint32_t(b4) << 16 | uint32_t(b5) << 24;
    }

private:
    // Queues the start notice if it is due, then returns the kind's code
    // base: 0x200 for kind 2, 0x300 for kind 3.
    uint32_t KindBase(uint8_t startByte);
    uint32_t BoxField() const { return uint32_t(BoxNo & 3) << 2; }
};
