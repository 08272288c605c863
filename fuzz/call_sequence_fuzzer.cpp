// Differential fuzzing of the library's nine exported functions. The input
// is read as a sequence of calls; every result is checked against the model
// in CheckedCalls.h, written from the library's documented behaviour without
// the library's code. A disagreement aborts with the call and both results.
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
#include <cstdio>
#include <cstdlib>
#include <new>

#include "BoxTable.h"
#include "CheckedCalls.h"
#include "kqlib.h"

namespace {

// The library's functions, linked into this program.
struct LinkedLibrary {
    uint16_t Get_Event(KQEvent *record) { return ::Get_Event(record); }
    uint32_t Get_TStamp(uint32_t box) { return ::Get_TStamp(box); }
    uint32_t Get_TXDat(uint32_t ignored) { return ::Get_TXDat(ignored); }
    uint16_t InitBoxes() { return ::InitBoxes(); }
    int32_t KQLongAdd(int32_t a, int32_t b) { return ::KQLongAdd(a, b); }
    int32_t KQLongSub(int32_t a, int32_t b) { return ::KQLongSub(a, b); }
    uint32_t OpenBox(uint32_t box, uint32_t ignored) { return ::OpenBox(box, ignored); }
    uint16_t RX_data(uint32_t box, uint32_t byte) { return ::RX_data(box, byte); }
    uint32_t Timeout_Check() { return ::Timeout_Check(); }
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

// Every input starts from the state a freshly loaded library is in.
void Reload()
{
    Boxes.~TBoxTable();
    new (&Boxes) TBoxTable; // as at load
}

void Run(CheckedCalls<LinkedLibrary> &calls, Reader &in)
{
    while (in.More()) {
        const uint8_t op = in.Byte();
        if (op <= 0xBF) {
            calls.Rx(op % 5, in.Byte());
        } else if (op <= 0xC7) {
            const uint32_t box = in.Word();
            calls.Rx(box, in.Word());
        } else if (op <= 0xD7) {
            calls.GetEvent(true);
        } else if (op <= 0xDB) {
            calls.GetEvent(false);
        } else if (op <= 0xDF) {
            const uint8_t n = in.Byte();
            calls.Open(n % 5, n);
        } else if (op <= 0xE1) {
            const uint32_t box = in.Word();
            calls.Open(box, in.Word());
        } else if (op == 0xE2) {
            calls.Stamp(in.Word());
        } else if (op == 0xE3) {
            calls.Fixed(op);
        } else if (op == 0xE4) {
            const int32_t a = int32_t(in.Word());
            calls.Arithmetic(a, int32_t(in.Word()));
        } else if (op == 0xE5) {
            const uint32_t box = in.Byte() % 5;
            const uint8_t start = in.Byte();
            calls.Burst(box, start, in.Byte() * 129u); // 255 bursts overfill a queue
        } else if (op <= 0xE7) {
            calls.Drain();
        } else {
            calls.Stamp(op % 5);
        }
    }
    calls.Finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reload();
    LinkedLibrary library;
    CheckedCalls<LinkedLibrary> calls(library);
    Reader in(data, size);
    try {
        Run(calls, in);
    } catch (const Disagreement &d) {
        std::fprintf(stderr, "\n%s\n", d.what());
        std::abort();
    }
    return 0;
}
