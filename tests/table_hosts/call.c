/* Calls into the library. On 32-bit Windows every call goes through an
 * assembly thunk that checks what stdcall promises its caller; elsewhere
 * there is one calling convention, and a call through a pointer of the
 * documented type. */
#include <stdio.h>
#include <stdlib.h>

#include "host.h"

#if defined(_WIN32) && defined(__i386__)

/* From how call_export reads it, *broken comes back with bits 0 to 3 set for EBX, ESI, EDI and EBP
   (in the order of `registers`), and with 16 set when ESP was not where stdcall leaves it. */
uint32_t checked_stdcall(const void *fn, uint32_t args, const uint32_t *values, uint32_t *broken);

uint32_t call_export(int which, uintptr_t a, uint32_t b)
{
    static const char *const registers[] = {"EBX", "ESI", "EDI", "EBP"};
    const struct export_row *row = &export_table[which];
    const uint32_t values[2] = {a, b};
    uint32_t broken = 0;
    const uint32_t result = checked_stdcall(export_address[which], (uint32_t)row->args, values, &broken);
    int i;
    /* Any set bit ends the run with exit status 1, naming the call and its arguments. */
    if (broken) {
        fprintf(stderr, "FAIL %s(0x%lX, 0x%lX) broke the stdcall convention:", row->name, (unsigned long)a,
                (unsigned long)b);
        for (i = 0; i < 4; ++i)
            if (broken & 1u << i)
                fprintf(stderr, " changed %s", registers[i]);
        /* For example, KQLongAdd has 2 argument slots, so the message names 8 bytes. */
        if (broken & 16u)
            fprintf(stderr, " left ESP where it was not (the callee must remove its %d argument bytes)",
                    4 * row->args);
        fprintf(stderr, "\n");
        exit(1);
    }
    /* Only the low half of a 16-bit export's result is defined. RX_data returning 0xABCD0002
       counts as 2. */
    return row->bits == 16 ? result & 0xFFFFu : result;
}

#else

uint32_t call_export(int which, uintptr_t a, uint32_t b)
{
    void *p = export_address[which];
    /* Each pointer is cast to its documented prototype. The uint16_t returns widen with zeros, and
       the int32_t ones are cast back, so KQLongSub(0, 1) gives 0xFFFFFFFF. */
    switch (which) {
    case GET_EVENT: return ((uint16_t (*)(void *))p)((void *)a);
    case GET_TSTAMP: return ((uint32_t (*)(uint32_t))p)((uint32_t)a);
    case GET_TXDAT: return ((uint32_t (*)(uint32_t))p)((uint32_t)a);
    case INIT_BOXES: return ((uint16_t (*)(void))p)();
    case KQ_LONG_ADD: return (uint32_t)((int32_t (*)(int32_t, int32_t))p)((int32_t)a, (int32_t)b);
    case KQ_LONG_SUB: return (uint32_t)((int32_t (*)(int32_t, int32_t))p)((int32_t)a, (int32_t)b);
    case OPEN_BOX: return ((uint32_t (*)(uint32_t, uint32_t))p)((uint32_t)a, b);
    case RX_DATA: return ((uint16_t (*)(uint32_t, uint32_t))p)((uint32_t)a, b);
    /* TIMEOUT_CHECK, the only export not listed above, takes no arguments. */
    default: return ((uint32_t (*)(void))p)();
    }
}

#endif
