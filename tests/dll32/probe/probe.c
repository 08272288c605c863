/* Exports that each break one rule a 32-bit stdcall host relies on, and one
 * that keeps them all: the emulator harness must tell them apart. Built by
 * the win32 preset only. */
#include <stdlib.h>
#include <windows.h>

int __stdcall Keeps(int a, int b) { return a + b; }

int __cdecl LeavesArguments(int a, int b) { return a + b; }

/* One export per register a callee must preserve; the compiler is not told. */
#define CLOBBERS(Name, reg)                                  \
    int __stdcall Clobbers##Name(void)                       \
    {                                                        \
        __asm__ volatile("movl $0, %%" #reg ::: "memory");   \
        return 0;                                            \
    }
CLOBBERS(Ebx, ebx)
CLOBBERS(Esi, esi)
CLOBBERS(Edi, edi)
CLOBBERS(Ebp, ebp)

int __stdcall NeverReturns(void)
{
    for (volatile int spin = 1; spin;) {
    }
    return 0;
}

static int *volatile nowhere; /* null, and the compiler cannot know it */
int __stdcall Faults(void) { return *nowhere; }

int __stdcall Aborts(void) { abort(); }

#ifdef PROBE_REFUSES_TO_LOAD
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    (void)module, (void)reserved;
    return reason != DLL_PROCESS_ATTACH;
}
#endif

#ifdef PROBE_NEEDS_AN_IMPORT
int __stdcall Ticks(void) { return (int)GetTickCount(); }
#endif
