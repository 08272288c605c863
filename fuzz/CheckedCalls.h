#pragma once
// The library's documented behaviour, written plainly (a deque per box)
// without the library's code, and calls to a library checked against it one
// by one. Shared by the fuzz target (the library linked in) and the
// differential run on the emulated 32-bit DLL.
//
// `Library` is anything with the nine functions as members; a disagreement
// throws Disagreement naming the call and both results.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "kqlib.h"

// The documented behaviour of one box.
struct ModelBox {
    std::deque<std::pair<uint32_t, uint32_t>> queue;
    std::vector<uint8_t> frame;
    uint32_t stamp = 0;
    uint8_t number = 0;
    bool noticeSent = false;
    uint64_t refused = 0; // events a full queue turned away

    void Queue(uint32_t code, uint32_t data)
    {
        if (queue.size() < KQ_QUEUE_CAPACITY) // a full queue refuses new events
            queue.emplace_back(code, data);
        else
            ++refused;
    }
};

struct Model {
    ModelBox boxes[5];

    static bool Valid(uint32_t box) { return (box & 0xFFFF) <= 4; }

    uint16_t Rx(uint32_t box, uint32_t byte)
    {
        if (!Valid(box))
            return 0;
        ModelBox &m = boxes[box & 0xFFFF];
        const uint8_t b = uint8_t(byte & 0xFF);
        const bool start = b == 0xFF || (b >= 0xE8 && b <= 0xEF);
        if (m.frame.empty() && !start)
            return 0;
        m.frame.push_back(b);
        if (m.frame.size() < 5)
            return 0;
        const uint8_t first = m.frame[0];
        const uint32_t value = uint32_t(m.frame[1]) | uint32_t(m.frame[2]) << 8 | uint32_t(m.frame[3]) << 16 |
                               uint32_t(m.frame[4]) << 24;
        m.frame.clear();
        if (first == 0xFF) {
            m.stamp = value;
            return 0;
        }
        const uint32_t boxField = 4u * (m.number % 4);
        if (!m.noticeSent) {
            m.Queue(0x400 + boxField, m.stamp);
            m.noticeSent = true;
        }
        const uint32_t kind = first <= 0xEB ? 2 : 3;
        m.Queue(kind * 0x100 + boxField + first % 4, value);
        return 2;
    }

    uint16_t GetEvent(KQEvent *record)
    {
        if (!record)
            return 0x8004;
        for (int i = 0; i < 4; ++i)
            if (!boxes[i].queue.empty()) {
                record->Code = boxes[i].queue.front().first;
                record->Data = boxes[i].queue.front().second;
                boxes[i].queue.pop_front();
                return 0;
            }
        *record = {0, 0};
        return 0x8004;
    }

    uint32_t Open(uint32_t box)
    {
        if (Valid(box)) {
            ModelBox &m = boxes[box & 0xFFFF];
            m.queue.clear();
            m.stamp = 1000;
            m.number = uint8_t(box & 0xFF);
            m.noticeSent = false;
        }
        return 0;
    }

    uint32_t Stamp(uint32_t box) { return Valid(box) ? boxes[box & 0xFFFF].stamp : 0; }

    uint64_t Refused() const
    {
        uint64_t n = 0;
        for (const ModelBox &b : boxes)
            n += b.refused;
        return n;
    }
};

struct Disagreement : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::string Hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, v);
    return text;
}

template <class Library> class CheckedCalls {
public:
    explicit CheckedCalls(Library &library) : lib_(library) {}

    Model model;
    size_t calls = 0;

    void Rx(uint32_t box, uint32_t byte)
    {
        Check(lib_.RX_data(box, byte), model.Rx(box, byte),
              [&] { return "RX_data(" + Hex(box) + ", " + Hex(byte) + ")"; });
    }

    // Returns whether an event was handed out.
    bool GetEvent(bool withRecord)
    {
        KQEvent lib = {0xA5A5A5A5, 0x5A5A5A5A}, mod = lib;
        const uint16_t got = lib_.Get_Event(withRecord ? &lib : nullptr);
        const uint16_t want = model.GetEvent(withRecord ? &mod : nullptr);
        ++calls;
        if (got != want || lib.Code != mod.Code || lib.Data != mod.Data)
            Disagree(withRecord ? "Get_Event(&record)" : "Get_Event(NULL)",
                     Hex(got) + ", record (" + Hex(lib.Code) + ", " + Hex(lib.Data) + ")",
                     Hex(want) + ", record (" + Hex(mod.Code) + ", " + Hex(mod.Data) + ")");
        return want == 0;
    }

    void Drain()
    {
        while (GetEvent(true)) {
        }
    }

    void Open(uint32_t box, uint32_t ignored)
    {
        Check(lib_.OpenBox(box, ignored), model.Open(box),
              [&] { return "OpenBox(" + Hex(box) + ", " + Hex(ignored) + ")"; });
    }

    void Stamp(uint32_t box)
    {
        Check(lib_.Get_TStamp(box), model.Stamp(box), [&] { return "Get_TStamp(" + Hex(box) + ")"; });
    }

    // The three functions with fixed results.
    void Fixed(uint32_t ignored)
    {
        Check(lib_.Get_TXDat(ignored), uint32_t(0), [&] { return "Get_TXDat(" + Hex(ignored) + ")"; });
        Check(lib_.InitBoxes(), uint16_t(0x100), [] { return std::string("InitBoxes()"); });
        Check(lib_.Timeout_Check(), uint32_t(0), [] { return std::string("Timeout_Check()"); });
    }

    void Arithmetic(int32_t a, int32_t b)
    {
        auto args = [&] { return "(" + Hex(uint32_t(a)) + ", " + Hex(uint32_t(b)) + ")"; };
        Check(lib_.KQLongAdd(a, b), int32_t(uint32_t(int64_t(a) + int64_t(b))), [&] { return "KQLongAdd" + args(); });
        Check(lib_.KQLongSub(a, b), int32_t(uint32_t(int64_t(a) - int64_t(b))), [&] { return "KQLongSub" + args(); });
    }

    // `frames` frames with one start byte to one box; enough of them
    // overfill its queue.
    void Burst(uint32_t box, uint8_t start, unsigned frames)
    {
        for (unsigned f = 0; f < frames; ++f)
            for (uint8_t byte : {start, uint8_t(f), uint8_t(f >> 8), uint8_t(f >> 16), uint8_t(0x5A)})
                Rx(box, byte);
    }

    // Every pending event handed out and every time stamp read.
    void Finish()
    {
        Drain();
        for (uint32_t box = 0; box < 5; ++box)
            Stamp(box);
    }

private:
    [[noreturn]] void Disagree(const std::string &call, const std::string &library, const std::string &modelResult)
    {
        throw Disagreement("DISAGREEMENT at call " + std::to_string(calls) + ": " + call + "\n  library: " +
                           library + "\n  model:   " + modelResult);
    }

    // describe() names the call; it is built only for a report.
    template <class T, class Describe> void Check(T library, T expected, Describe describe)
    {
        ++calls;
        if (library != expected)
            Disagree(describe(), Hex(uint64_t(library) & 0xFFFFFFFFu), Hex(uint64_t(expected) & 0xFFFFFFFFu));
    }

    Library &lib_;
};
