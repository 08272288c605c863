/* A host's whole use of the library, from the documented table: the
 * walk-through of one event, the table's edge cases, then a seeded random
 * sequence over all nine exports (box numbers out of range and with high
 * bits set, bytes with high bits set, bursts that overfill a queue) whose
 * results are hashed, so that the builds of this host on different
 * platforms can be compared.
 *
 *   table_host [CALLS [SEED]]     (default 1000000 calls, seed 12)
 *
 * Prints "table_host: CALLS calls, seed SEED: hash H; call CALLS: ..." (the
 * last call and its result, which names a call when two builds are bisected
 * by call count) and exits 0, or exits 1 after naming each failed check. */
#include <stdio.h>
#include <stdlib.h>

#include "host.h"

const struct export_row export_table[EXPORT_COUNT] = {
    {"_Get_Event@4", "Get_Event", 1, 1, 16},         {"_Get_TStamp@4", "Get_TStamp", 2, 1, 32},
    {"_Get_TXDat@4", "Get_TXDat", 3, 1, 32},         {"_InitBoxes@0", "InitBoxes", 4, 0, 16},
    {"_KQLongAdd@8", "KQLongAdd", 5, 2, 32},         {"_KQLongSub@8", "KQLongSub", 6, 2, 32},
    {"_OpenBox@8", "OpenBox", 7, 2, 32},             {"_RX_data@8", "RX_data", 8, 2, 16},
    {"_Timeout_Check@0", "Timeout_Check", 9, 0, 32},
};
void *export_address[EXPORT_COUNT];

/* The host's event record: code at offset 0, value at 4. */
struct event_record {
    uint32_t code;
    uint32_t data;
};

#define NO_EVENT 0x8004u

static int failures;

static void expect(const char *what, uint32_t got, uint32_t want)
{
    if (got != want) {
        printf("FAIL %s: 0x%lX, not 0x%lX\n", what, (unsigned long)got, (unsigned long)want);
        ++failures;
    }
}

static uint32_t get_event(struct event_record *record)
{
    return call_export(GET_EVENT, (uintptr_t)record, 0);
}

/* Sends a frame; every byte but the last must return 0. Returns the last
 * byte's result. */
static uint32_t send_frame(uint32_t box, uint32_t start, uint32_t value)
{
    int i;
    expect("RX_data of a frame's start byte", call_export(RX_DATA, box, start), 0);
    for (i = 0; i < 3; ++i)
        expect("RX_data inside a frame", call_export(RX_DATA, box, value >> 8 * i & 0xFF), 0);
    return call_export(RX_DATA, box, value >> 24);
}

static void expect_event(const char *what, uint32_t code, uint32_t data)
{
    struct event_record record = {0xDEADBEEF, 0xDEADBEEF};
    expect(what, get_event(&record), 0);
    expect(what, record.code, code);
    expect(what, record.data, data);
}

static void expect_none(const char *what)
{
    struct event_record record = {0xDEADBEEF, 0xDEADBEEF};
    expect(what, get_event(&record), NO_EVENT);
    expect(what, record.code, 0);
    expect(what, record.data, 0);
}

static void drain(void)
{
    struct event_record record;
    while (get_event(&record) != NO_EVENT) {
    }
}

static void open_all(void)
{
    uint32_t box;
    for (box = 0; box < 5; ++box)
        call_export(OPEN_BOX, box, 0);
    drain();
}

/* The documented road of one event, step by step. */
static void walk_through(void)
{
    expect("InitBoxes", call_export(INIT_BOXES, 0, 0), 256);
    expect("OpenBox(2)", call_export(OPEN_BOX, 2, 0), 0);
    expect("Get_TStamp(2) after OpenBox", call_export(GET_TSTAMP, 2, 0), 1000);
    expect("a time-stamp frame's last byte", send_frame(2, 0xFF, 0x12345678), 0);
    expect("Get_TStamp(2) after a time-stamp frame", call_export(GET_TSTAMP, 2, 0), 0x12345678);
    expect("an event frame's last byte", send_frame(2, 0xEA, 0x04030201), 2);
    expect_event("the start notice", 0x408, 0x12345678);
    expect_event("the event", 0x20A, 0x04030201);
    expect_none("nothing pending");
}

static void edge_cases(void)
{
    static const struct {
        const char *what;
        int which;
        uint32_t a, b, want;
    } fixed[] = {
        {"InitBoxes", INIT_BOXES, 0, 0, 256},
        {"Get_TXDat", GET_TXDAT, 0xFFFFFFFF, 0, 0},
        {"Timeout_Check", TIMEOUT_CHECK, 0, 0, 0},
        {"KQLongAdd wraps", KQ_LONG_ADD, 0x7FFFFFFF, 1, 0x80000000},
        {"KQLongAdd of negatives", KQ_LONG_ADD, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD},
        {"KQLongSub wraps", KQ_LONG_SUB, 0x80000000, 1, 0x7FFFFFFF},
        {"KQLongSub below zero", KQ_LONG_SUB, 0, 1, 0xFFFFFFFF},
        {"OpenBox of box 5", OPEN_BOX, 5, 0, 0},
        {"RX_data to box 5", RX_DATA, 5, 0xFF, 0},
        {"Get_TStamp of box 5", GET_TSTAMP, 5, 0, 0},
        {"Get_TStamp of box 0xFFFF", GET_TSTAMP, 0xFFFF, 0, 0},
    };
    size_t i;
    for (i = 0; i < sizeof fixed / sizeof fixed[0]; ++i)
        expect(fixed[i].what, call_export(fixed[i].which, fixed[i].a, fixed[i].b), fixed[i].want);

    open_all();
    /* Only the low 16 bits of a box number count. */
    expect("OpenBox(0x10001)", call_export(OPEN_BOX, 0x10001, 0), 0);
    expect("RX_data(0x30001, 0x7700FF)", call_export(RX_DATA, 0x30001, 0x7700FF), 0);
    expect("RX_data(0x10001, 0x102)", call_export(RX_DATA, 0x10001, 0x102), 0);
    expect("RX_data(1, 0x203)", call_export(RX_DATA, 1, 0x203), 0);
    expect("RX_data(0x80000001, 0x304)", call_export(RX_DATA, 0x80000001, 0x304), 0);
    expect("RX_data(0xFFFF0001, 0xFFFFFF05)", call_export(RX_DATA, 0xFFFF0001, 0xFFFFFF05), 0);
    expect("Get_TStamp(0x20001) after a time stamp sent with high bits", call_export(GET_TSTAMP, 0x20001, 0),
           0x05040302);

    /* Box 0 before box 3, whatever arrived first; first in, first out in a box. */
    open_all();
    expect("box 3's event frame", send_frame(3, 0xEB, 7), 2);
    expect("box 0's event frame", send_frame(0, 0xEC, 8), 2);
    expect("box 0's second event frame", send_frame(0, 0xE9, 9), 2);
    expect_event("box 0's start notice first", 0x400, 1000);
    expect_event("box 0's kind-3 event", 0x300, 8);
    expect_event("box 0's kind-2 event", 0x201, 9);
    expect_event("then box 3's start notice", 0x40C, 1000);
    expect_event("box 3's event", 0x20F, 7);
    expect_none("all handed out");

    /* Box 4 queues events that are never handed out. */
    expect("box 4's event frame", send_frame(4, 0xE8, 1), 2);
    expect_none("box 4 is never polled");

    /* OpenBox discards pending events but keeps a partly received frame. */
    expect("box 1's event frame", send_frame(1, 0xE8, 1), 2);
    call_export(RX_DATA, 1, 0xE9);
    call_export(RX_DATA, 1, 0x44);
    expect("OpenBox(1)", call_export(OPEN_BOX, 1, 0), 0);
    call_export(RX_DATA, 1, 0x33);
    call_export(RX_DATA, 1, 0x22);
    expect("the partly received frame completes", call_export(RX_DATA, 1, 0x11), 2);
    expect_event("box 1's new start notice", 0x404, 1000);
    expect_event("the frame begun before OpenBox", 0x205, 0x11223344);
    expect_none("the old events are gone");
}

/* xorshift32: the same numbers on every platform. */
static uint32_t random_state;
static uint32_t next_random(void)
{
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}
static uint32_t below(uint32_t n) { return next_random() % n; }

static uint32_t any_box(void)
{
    switch (below(10)) {
    case 0: return 5 + below(0x10000 - 5);
    case 1: return below(5) | next_random() << 16;
    case 2: return next_random();
    default: return below(5);
    }
}

static uint32_t any_byte(void)
{
    const uint32_t b = below(4) == 0 ? (below(3) == 0 ? 0xFF : 0xE8 + below(8)) : below(256);
    return below(20) == 0 ? b | next_random() << 8 : b;
}

/* The sequence's progress: calls made, the hash of their results (64-bit
 * FNV-1a), and the last call, to name it. */
static unsigned long calls, call_limit;
static uint64_t hash = 0xCBF29CE484222325u;
static uint32_t last_result;
static char last_call[160];

static void hash_word(uint32_t w)
{
    int i;
    for (i = 0; i < 4; ++i)
        hash = (hash ^ (w >> 8 * i & 0xFF)) * 0x100000001B3u;
}

static void sequence_call(int which, uint32_t a, uint32_t b)
{
    struct event_record record = {0xDEADBEEF, 0xDEADBEEF};
    last_result = which == GET_EVENT ? get_event(&record) : call_export(which, a, b);
    ++calls;
    hash_word((uint32_t)which);
    hash_word(last_result);
    if (which == GET_EVENT) {
        hash_word(record.code);
        hash_word(record.data);
        sprintf(last_call, "%s() = 0x%lX, record (0x%lX, 0x%lX)", export_table[which].name,
                (unsigned long)last_result, (unsigned long)record.code, (unsigned long)record.data);
    } else {
        sprintf(last_call, "%s(0x%lX, 0x%lX) = 0x%lX", export_table[which].name, (unsigned long)a,
                (unsigned long)b, (unsigned long)last_result);
    }
}

static int more(void) { return calls < call_limit; }

static void burst(uint32_t box, uint32_t start, uint32_t frames)
{
    uint32_t i;
    int j;
    for (i = 0; i < frames && more(); ++i)
        for (j = 0; j < 5 && more(); ++j)
            sequence_call(RX_DATA, box, j == 0 ? start : next_random() & 0xFF);
}

static void step(void)
{
    const uint32_t r = below(100);
    if (r < 50) {
        const uint32_t box = below(5);
        sequence_call(RX_DATA, box, any_byte());
    } else if (r < 55) {
        const uint32_t box = any_box();
        sequence_call(RX_DATA, box, any_byte());
    } else if (r < 72) {
        sequence_call(GET_EVENT, 0, 0);
    } else if (r < 75) {
        const uint32_t box = any_box();
        sequence_call(OPEN_BOX, box, next_random());
    } else if (r < 81) {
        sequence_call(GET_TSTAMP, any_box(), 0);
    } else if (r < 83) {
        sequence_call(GET_TXDAT, next_random(), 0);
    } else if (r < 85) {
        sequence_call(TIMEOUT_CHECK, 0, 0);
    } else if (r < 86) {
        sequence_call(INIT_BOXES, 0, 0);
    } else if (r < 89) {
        const uint32_t a = next_random();
        sequence_call(KQ_LONG_ADD, a, next_random());
    } else if (r < 92) {
        const uint32_t a = next_random();
        sequence_call(KQ_LONG_SUB, a, next_random());
    } else if (r < 94) {
        const uint32_t box = any_box(), start = 0xE8 + below(8);
        burst(box, start, 1 + below(300));
    } else {
        do
            sequence_call(GET_EVENT, 0, 0);
        while (more() && last_result != NO_EVENT);
    }
}

int main(int argc, char **argv)
{
    const uint32_t seed = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 0) : 12;
    call_limit = argc > 1 ? strtoul(argv[1], NULL, 0) : 1000000;
    if (!resolve_exports())
        return 1;
    walk_through();
    edge_cases();
    if (failures)
        return 1;

    open_all();
    random_state = seed ? seed : 1;
    /* One burst early on fills box 0's queue past its capacity (32767 events). */
    while (more() && calls < 20000)
        step();
    burst(0, 0xE8, 33000);
    while (more())
        step();
    printf("table_host: %lu calls, seed %lu: hash %08lX%08lX; call %lu: %s\n", calls, (unsigned long)seed,
           (unsigned long)(hash >> 32), (unsigned long)(hash & 0xFFFFFFFFu), calls, last_call);
    return 0;
}
