// Differential fuzzing of the library's nine exported functions. The input
// is read as a sequence of calls; every result is checked against a model
// written here from the library's documented behaviour, plainly (a deque
// per box), without the library's code. A disagreement aborts with the call
// and both results.
//
// Input encoding, one call per record (missing bytes read as zero):
//   0x00-0xBF b         RX_data(op % 5, b)
//   0xC0-0xC7 B4 V4     RX_data(B, V), 32-bit arguments, little-endian
//   0xC8-0xD7           Get_Event(&record)
//   0xD8-0xDB           Get_Event(NULL)
//   0xDC-0xDF n         OpenBox(n % 5, n)
//   0xE0-0xE1 B4 V4     OpenBox(B, V)
//   0xE2 B4             Get_TStamp(B)
//   0xE3                Get_TXDat, InitBoxes and Timeout_Check
//   0xE4 A4 B4          KQLongAdd(A, B) and KQLongSub(A, B)
//   0xE5 b s n          burst: n * 129 frames with start byte s to box b % 5
//   0xE6-0xE7           drain: Get_Event until nothing is pending
//   0xE8-0xFF           Get_TStamp(op % 5)
// At the end every pending event is drained and every time stamp read.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "BoxTable.h"
#include "kqlib.h"

namespace {

// The documented behaviour of one box.
struct ModelBox {
    std::deque<std::pair<uint32_t, uint32_t>> queue;
    std::vector<uint8_t> frame;
    uint32_t stamp = 0;
    uint8_t number = 0;
    bool noticeSent = false;

    void Queue(uint32_t code, uint32_t data)
    {
        if (queue.size() < 32767) // a full queue refuses new events
            queue.emplace_back(code, data);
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
        const uint32_t value = m.frame[1] | m.frame[2] << 8 | m.frame[3] << 16 | uint32_t(m.frame[4]) << 24;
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
};

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool More() const { return pos_ < size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t Word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w |= uint32_t(Byte()) << (8 * i);
        return w;
    }

private:
    const uint8_t *data_;
    size_t size_, pos_ = 0;
};

size_t callNumber;

[[noreturn]] void Disagree(const std::string &call, const std::string &library, const std::string &model)
{
    std::fprintf(stderr,
                 "\nDISAGREEMENT at call %zu: %s\n  library: %s\n  model:   %s\n",
                 callNumber, call.c_str(), library.c_str(), model.c_str());
    std::abort();
}

std::string Hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, v);
    return text;
}

// describe() names the call; it is built only for a report.
template <class T, class Describe> void Check(T library, T model, Describe describe)
{
    ++callNumber;
    if (library != model)
        Disagree(describe(), Hex(uint64_t(library) & 0xFFFFFFFFu), Hex(uint64_t(model) & 0xFFFFFFFFu));
}

void CheckRx(Model &model, uint32_t box, uint32_t byte)
{
    Check(RX_data(box, byte), model.Rx(box, byte), [&] { return "RX_data(" + Hex(box) + ", " + Hex(byte) + ")"; });
}

// Returns whether an event was handed out.
bool CheckGetEvent(Model &model, bool withRecord)
{
    KQEvent lib = {0xA5A5A5A5, 0x5A5A5A5A}, mod = lib;
    const uint16_t got = Get_Event(withRecord ? &lib : nullptr);
    const uint16_t want = model.GetEvent(withRecord ? &mod : nullptr);
    ++callNumber;
    if (got != want || lib.Code != mod.Code || lib.Data != mod.Data)
        Disagree(withRecord ? "Get_Event(&record)" : "Get_Event(NULL)",
                 Hex(got) + ", record (" + Hex(lib.Code) + ", " + Hex(lib.Data) + ")",
                 Hex(want) + ", record (" + Hex(mod.Code) + ", " + Hex(mod.Data) + ")");
    return want == 0;
}

void CheckDrain(Model &model)
{
    while (CheckGetEvent(model, true)) {
    }
}

// Every input starts from the state a freshly loaded library is in.
void Reload()
{
    for (TBox &box : Boxes) {
        box.~TBox();
        new (&box) TBox; // as at load; stale queue slots are never read
    }
    callNumber = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reload();
    Model model;
    Reader in(data, size);
    while (in.More()) {
        const uint8_t op = in.Byte();
        if (op <= 0xBF) {
            CheckRx(model, op % 5, in.Byte());
        } else if (op <= 0xC7) {
            const uint32_t box = in.Word();
            CheckRx(model, box, in.Word());
        } else if (op <= 0xD7) {
            CheckGetEvent(model, true);
        } else if (op <= 0xDB) {
            CheckGetEvent(model, false);
        } else if (op <= 0xDF) {
            const uint8_t n = in.Byte();
            Check(OpenBox(n % 5, n), model.Open(n % 5), [&] { return "OpenBox(" + Hex(n % 5) + ", " + Hex(n) + ")"; });
        } else if (op <= 0xE1) {
            const uint32_t box = in.Word(), value = in.Word();
            Check(OpenBox(box, value), model.Open(box), [&] { return "OpenBox(" + Hex(box) + ", " + Hex(value) + ")"; });
        } else if (op == 0xE2) {
            const uint32_t box = in.Word();
            Check(Get_TStamp(box), model.Stamp(box), [&] { return "Get_TStamp(" + Hex(box) + ")"; });
        } else if (op == 0xE3) {
            Check(Get_TXDat(op), uint32_t(0), [] { return std::string("Get_TXDat(0xE3)"); });
            Check(InitBoxes(), uint16_t(0x100), [] { return std::string("InitBoxes()"); });
            Check(Timeout_Check(), uint32_t(0), [] { return std::string("Timeout_Check()"); });
        } else if (op == 0xE4) {
            const int32_t a = int32_t(in.Word()), b = int32_t(in.Word());
            auto args = [&] { return "(" + Hex(uint32_t(a)) + ", " + Hex(uint32_t(b)) + ")"; };
            Check(KQLongAdd(a, b), int32_t(uint32_t(int64_t(a) + int64_t(b))), [&] { return "KQLongAdd" + args(); });
            Check(KQLongSub(a, b), int32_t(uint32_t(int64_t(a) - int64_t(b))), [&] { return "KQLongSub" + args(); });
        } else if (op == 0xE5) {
            const uint32_t box = in.Byte() % 5;
            const uint8_t start = in.Byte();
            const unsigned frames = in.Byte() * 129u; // 255 bursts overfill a queue
            for (unsigned f = 0; f < frames; ++f)
                for (uint8_t byte : {start, uint8_t(f), uint8_t(f >> 8), uint8_t(f >> 16), uint8_t(0x5A)})
                    CheckRx(model, box, byte);
        } else if (op <= 0xE7) {
            CheckDrain(model);
        } else {
            Check(Get_TStamp(op % 5), model.Stamp(op % 5), [&] { return "Get_TStamp(" + Hex(op % 5) + ")"; });
        }
    }
    CheckDrain(model);
    for (uint32_t box = 0; box < 5; ++box)
        Check(Get_TStamp(box), model.Stamp(box), [&] { return "Get_TStamp(" + Hex(box) + ") at the end"; });
    return 0;
}
