/* The host that loads kqlib.dll at run time and finds each export twice,
 * by its exported name and by its ordinal, which must give one address. A
 * name without its decoration and an ordinal past the table must find
 * nothing: a host that found them would rely on what the original DLL does
 * not have. */
#include <stdio.h>
#include <windows.h>

#include "host.h"

int resolve_exports(void)
{
    static const char *const absent_names[] = {"Get_Event", "RX_data", "Get_Event@4", "_Get_Event"};
    HMODULE dll = LoadLibraryA("kqlib.dll");
    int i, ok = 1;
    if (!dll) {
        printf("FAIL LoadLibraryA(\"kqlib.dll\"): error %lu\n", (unsigned long)GetLastError());
        return 0;
    }
    for (i = 0; i < EXPORT_COUNT; ++i) {
        const struct export_row *row = &export_table[i];
        FARPROC by_name = GetProcAddress(dll, row->name);
        FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(row->ordinal));
        if (!by_name || by_name != by_ordinal) {
            printf("FAIL %s: by name %p, by ordinal %d %p\n", row->name, (void *)by_name, row->ordinal,
                   (void *)by_ordinal);
            ok = 0;
        }
        export_address[i] = (void *)by_name;
    }
    for (i = 0; i < (int)(sizeof absent_names / sizeof absent_names[0]); ++i)
        if (GetProcAddress(dll, absent_names[i])) {
            printf("FAIL GetProcAddress finds \"%s\"\n", absent_names[i]);
            ok = 0;
        }
    if (GetProcAddress(dll, MAKEINTRESOURCEA(10))) {
        printf("FAIL GetProcAddress finds ordinal 10\n");
        ok = 0;
    }
    return ok;
}
