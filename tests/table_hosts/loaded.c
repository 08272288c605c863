/* The host that loads kqlib.dll at run time and finds each export by its
 * exported name and by its ordinal, which must give one address; on 64
 * bits also by its plain name and its ordinal + 9, the same address again.
 * On 32 bits a name without its decoration and an ordinal past the table
 * must find nothing: a host that found them would rely on what the original
 * DLL does not have. Built twice on 64 bits: calling through the decorated
 * names, and (TABLE_HOST_PLAIN_NAMES) through the plain ones, so that both
 * runs' results can be compared with the native build's. */
#include <stdio.h>
#include <windows.h>

#include "host.h"

static int same_address(const char *what, const struct export_row *row, FARPROC expected, FARPROC got)
{
    if (got && got == expected)
        return 1;
    printf("FAIL %s of %s: %p, not %p\n", what, row->name, (void *)got, (void *)expected);
    return 0;
}

static int finds_nothing(HMODULE dll, const char *name, int ordinal)
{
    if (!GetProcAddress(dll, name ? name : MAKEINTRESOURCEA(ordinal)))
        return 1;
    if (name)
        printf("FAIL GetProcAddress finds \"%s\"\n", name);
    else
        printf("FAIL GetProcAddress finds ordinal %d\n", ordinal);
    return 0;
}

int resolve_exports(void)
{
#if defined(_WIN64)
    static const char *const absent_names[] = {"Get_Event@4", "_Get_Event", "get_event"};
    const int plain_names = 1;
#else
    static const char *const absent_names[] = {"Get_Event", "RX_data", "Get_Event@4", "_Get_Event"};
    const int plain_names = 0;
#endif
    HMODULE dll = LoadLibraryA("kqlib.dll");
    int i, ok = 1;
    if (!dll) {
        printf("FAIL LoadLibraryA(\"kqlib.dll\"): error %lu\n", (unsigned long)GetLastError());
        return 0;
    }
    for (i = 0; i < EXPORT_COUNT; ++i) {
        const struct export_row *row = &export_table[i];
        FARPROC by_name = GetProcAddress(dll, row->name);
        if (!by_name) {
            printf("FAIL GetProcAddress finds no \"%s\"\n", row->name);
            ok = 0;
            continue;
        }
        ok &= same_address("ordinal", row, by_name, GetProcAddress(dll, MAKEINTRESOURCEA(row->ordinal)));
        if (plain_names) {
            ok &= same_address("the plain name", row, by_name, GetProcAddress(dll, row->plain));
            ok &= same_address("the plain name's ordinal", row, by_name,
                               GetProcAddress(dll, MAKEINTRESOURCEA(row->ordinal + EXPORT_COUNT)));
        }
#if defined(TABLE_HOST_PLAIN_NAMES)
        export_address[i] = (void *)GetProcAddress(dll, row->plain);
#else
        export_address[i] = (void *)by_name;
#endif
    }
    for (i = 0; i < (int)(sizeof absent_names / sizeof absent_names[0]); ++i)
        ok &= finds_nothing(dll, absent_names[i], 0);
    ok &= finds_nothing(dll, NULL, plain_names ? 2 * EXPORT_COUNT + 1 : EXPORT_COUNT + 1);
    if (!plain_names)
        for (i = 0; i < EXPORT_COUNT; ++i)
            ok &= finds_nothing(dll, export_table[i].plain, 0);
    return ok;
}
