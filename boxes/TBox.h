#pragma once
#include <cstdint>

#include "FrameBytes.h"
#include "TEventBuf.h"
#include "kqlib.h"

// One box's frame assembly: gathers the bytes received from it into
// five-byte frames; a time-stamp frame sets the box's stamp, an event
// frame queues its event. The stamp and the queue are kept by the owner,
// so that what every received byte touches fits 8 bytes: the boxes of a
// table then share a cache line and are reached with one scaled index.
class alignas(8) TBox {
public:
    static constexpr uint8_t FrameSize = frame_bytes::kSize;
    static constexpr uint32_t OpenStamp = 1000;

    // Starts a new run: discards the queued events, stamp 1000, new box
    // number, start notice due. A partly received frame is kept.
    void Open(uint8_t boxNo, TEventBuf &events, uint32_t &stamp)
    {
        events.Clear();
        stamp = OpenStamp;
        BoxField = uint8_t((boxNo & 3) << 2);
        NoticeSent = false;
    }

    // Receiving a byte takes up to three steps. TakeByte skips noise or
    // stores the byte, and says whether it completed a frame; every byte but
    // a frame's last ends there. TakeStampFrame takes a completed time-stamp
    // frame; QueueEvent takes a completed event frame: it queues the start
    // notice when that is due, then the frame's event.
    bool TakeByte(uint8_t b)
    {
        if (RxCount == 0 && !IsStartByte(b))
            return false; // noise between frames
        RxBuf[RxCount++] = b;
        return RxCount == FrameSize;
    }
    // Returns false, changing nothing, when the frame is an event frame.
    bool TakeStampFrame(uint32_t &stamp)
    {
        if (!IsStampByte(RxBuf[0]))
            return false;
        stamp = FrameValue();
        RxCount = 0;
        return true;
    }
    uint16_t QueueEvent(TEventBuf &events, const uint32_t &stamp)
    {
        const uint8_t start = RxBuf[0];
        const uint32_t code = KindBase(start) + BoxField + (start & 3u);
        RxCount = 0;
        if (!NoticeSent)
            return QueueWithNotice(events, stamp, code, FrameValue());
        events.Add(code, FrameValue()); // a full queue drops the event; the box goes on
        return KQ_RX_EVENT;
    }

    static bool IsStampByte(uint8_t b) { return frame_bytes::IsStamp(b); }
    static bool IsKind2Byte(uint8_t b) { return frame_bytes::IsKind2(b); }
    static bool IsStartByte(uint8_t b) { return frame_bytes::IsStart(b); }

private:
    // The first event frame since Open: queues the start notice, with the
    // stamp of this moment, then the frame's event. Out of line: it
    // happens once per run.
    uint16_t QueueWithNotice(TEventBuf &events, uint32_t stamp, uint32_t code, uint32_t value);
    // The code bits of an event frame's kind.
    static uint32_t KindBase(uint8_t startByte)
    {
        return uint32_t(IsKind2Byte(startByte) ? KQ_KIND_EVENT2 : KQ_KIND_EVENT3) << 8;
    }
    // The value of the frame: four bytes, least significant first.
    uint32_t FrameValue() const { return LittleEndian32(RxBuf + 1); }
    // Read through a pointer, which lets the compiler make it one load.
    static uint32_t LittleEndian32(const uint8_t *bytes)
    {
        return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
               uint32_t(bytes[3]) << 24;
    }

    uint8_t RxCount = 0;           // bytes of the current frame so far, 0..4
    uint8_t RxBuf[FrameSize] = {}; // RxBuf[0] is the start byte
    bool NoticeSent = false;       // start notice queued since the last Open
    uint8_t BoxField = 0;          // code bits 2-3: low 2 bits of the number opened with
};
