/* A plain C host linked against the library: opens a box, feeds it a time
 * stamp and an event frame, and polls the events. Exits non-zero on any
 * difference from what the library promises. */
#include <stdio.h>

#include "kqlib.h"

static int failures;

static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "c_host: FAILED: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    static const uint8_t stamp[] = {0xFF, 0x10, 0x20, 0x30, 0x40};
    static const uint8_t event[] = {0xEA, 0x01, 0x02, 0x03, 0x04};
    KQEvent ev;
    unsigned i;

    expect(sizeof(KQEvent) == 8, "event record is 8 bytes");
    expect(InitBoxes() == KQ_INIT_BOXES, "InitBoxes returns 256");
    expect(OpenBox(2, 0) == 0, "OpenBox returns 0");
    for (i = 0; i < 5; ++i)
        expect(RX_data(2, stamp[i]) == KQ_RX_NONE, "stamp bytes return 0");
    expect(Get_TStamp(2) == 0x40302010u, "time stamp taken from frame");
    for (i = 0; i < 5; ++i)
        expect(RX_data(2, event[i]) == (i == 4 ? KQ_RX_EVENT : KQ_RX_NONE), "event frame result");

    expect(Get_Event(&ev) == KQ_EVENT_OK && ev.Code == 0x408 && ev.Data == 0x40302010u,
           "start notice first");
    expect(kq_event_kind(ev.Code) == KQ_KIND_START, "notice kind");
    expect(Get_Event(&ev) == KQ_EVENT_OK && ev.Code == 0x20A && ev.Data == 0x04030201u,
           "then the event");
    expect(kq_event_box(ev.Code) == 2 && kq_event_line(ev.Code) == 2, "box and line");
    expect(Get_Event(&ev) == KQ_NO_EVENT && ev.Code == 0 && ev.Data == 0, "then nothing");
    expect(KQLongAdd(2147483647, 1) == INT32_MIN, "KQLongAdd wraps");
    expect(KQLongSub(1, 2) == -1, "KQLongSub");
    expect(Get_TXDat(5) == 0 && Timeout_Check() == 0, "fixed zero results");

    if (failures)
        return 1;
    printf("c_host: all checks passed\n");
    return 0;
}
