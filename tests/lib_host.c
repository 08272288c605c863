/* A host built as a Visual Studio project builds it: compiled for
 * Microsoft's ABI (clang --target=...-windows-msvc, as cl would), kqlib.h
 * included, linked by LLVM's lld-link against kqlib.lib. It needs no C
 * runtime: its entry point is its own and it writes through KERNEL32.
 * Walks through the README's sequence and exits 1 naming each check that
 * failed. */
#include "kqlib.h"

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *bytes, unsigned long count,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned status);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static int failures;

static void say(const char *text)
{
    unsigned long length = 0, written;
    while (text[length])
        ++length;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void expect(int ok, const char *what)
{
    if (!ok) {
        say("lib_host: FAILED: ");
        say(what);
        say("\n");
        ++failures;
    }
}

static void send(uint32_t box, const uint8_t frame[5], uint16_t last_result)
{
    int i;
    for (i = 0; i < 4; ++i)
        expect(RX_data(box, frame[i]) == KQ_RX_NONE, "RX_data inside a frame returns 0");
    expect(RX_data(box, frame[4]) == last_result, "RX_data of a frame's last byte");
}

void lib_host_start(void)
{
    static const uint8_t stamp[5] = {0xFF, 0x78, 0x56, 0x34, 0x12};
    static const uint8_t event[5] = {0xEA, 0x01, 0x02, 0x03, 0x04};
    KQEvent ev;

    expect(InitBoxes() == KQ_INIT_BOXES, "InitBoxes returns 256");
    expect(OpenBox(2, 0) == 0, "OpenBox returns 0");
    expect(Get_TStamp(2) == 1000, "time stamp 1000 after OpenBox");
    send(2, stamp, KQ_RX_NONE);
    expect(Get_TStamp(2) == 0x12345678u, "the time-stamp frame's value");
    send(2, event, KQ_RX_EVENT);
    expect(Get_Event(&ev) == KQ_EVENT_OK && ev.Code == 0x408 && ev.Data == 0x12345678u, "the start notice first");
    expect(Get_Event(&ev) == KQ_EVENT_OK && ev.Code == 0x20A && ev.Data == 0x04030201u, "then the event");
    expect(Get_Event(&ev) == KQ_NO_EVENT && ev.Code == 0 && ev.Data == 0, "then 0x8004, record zeroed");
    expect(KQLongAdd(2147483647, 1) == INT32_MIN, "KQLongAdd wraps");
    expect(KQLongSub(INT32_MIN, 1) == 2147483647, "KQLongSub wraps");
    expect(Get_TXDat(5) == 0 && Timeout_Check() == 0, "Get_TXDat and Timeout_Check return 0");
    expect(Get_TStamp(5) == 0, "box 5 is no box");
    if (!failures)
        say("lib_host: all checks passed\n");
    ExitProcess(failures ? 1 : 0);
}
