/* A host written from the library's documented export table alone, as
 * programs for the original 32-bit kqlib.dll were: its own declarations,
 * no kqlib.h. Built against the DLL three ways (import library by name, by
 * ordinal only, LoadLibrary) and natively against libkqlib.so. */
#ifndef TABLE_HOST_H
#define TABLE_HOST_H

#include <stdint.h>

enum {
    GET_EVENT, GET_TSTAMP, GET_TXDAT, INIT_BOXES, KQ_LONG_ADD, KQ_LONG_SUB, OPEN_BOX, RX_DATA,
    TIMEOUT_CHECK, EXPORT_COUNT
};

/* One row of the documented table. */
struct export_row {
    const char *name; /* the exported name: "_Get_Event@4" */
    const char *plain; /* its plain name, which the 64-bit DLL exports too, at ordinal + 9 */
    int ordinal;
    int args;         /* 32-bit argument slots: 0, 1 or 2 */
    int bits;         /* of the result that are defined: 16 or 32 */
};
extern const struct export_row export_table[EXPORT_COUNT];

/* Where each export is; filled by resolve_exports. */
extern void *export_address[EXPORT_COUNT];

/* Finds the nine exports the way this build's host does; prints what went
 * wrong and returns 0 when it cannot. */
int resolve_exports(void);

/* Calls an export with its arguments (unused ones ignored; `a` may be the
 * address of an event record) and returns the defined bits of its result.
 * A call that breaks the calling convention ends the program naming it. */
uint32_t call_export(int which, uintptr_t a, uint32_t b);

#endif
