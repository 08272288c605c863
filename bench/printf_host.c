/* What a user would write by hand to print a capture's events: the yardstick
 * of bench/output.sh. Feeds the capture of box 0 byte by byte and printfs
 * each event with the fields of kqmon --format jsonl --no-time. */
#include <stdio.h>

#include "kqlib.h"

int main(int argc, char **argv)
{
    unsigned char buffer[4096];
    size_t n, i;
    KQEvent e;
    FILE *capture = argc == 2 ? fopen(argv[1], "rb") : NULL;
    if (!capture)
        return 2;
    OpenBox(0, 0);
    while ((n = fread(buffer, 1, sizeof buffer, capture)) > 0)
        for (i = 0; i < n; ++i)
            if (RX_data(0, buffer[i]) == KQ_RX_EVENT)
                while (Get_Event(&e) == KQ_EVENT_OK)
                    printf("{\"box\":%u,\"kind\":%u,\"line\":%u,\"code\":%u,\"code_hex\":\"0x%X\",\"value\":%u,"
                           "\"event\":\"%s\"}\n",
                           kq_event_box(e.Code), kq_event_kind(e.Code), kq_event_line(e.Code), (unsigned)e.Code,
                           (unsigned)e.Code, (unsigned)e.Data,
                           kq_event_kind(e.Code) == KQ_KIND_START ? "start"
                           : kq_event_kind(e.Code) == KQ_KIND_EVENT2 ? "event2" : "event3");
    return fclose(capture) == 0 ? 0 : 1;
}
