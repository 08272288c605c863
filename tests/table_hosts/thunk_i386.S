/* uint32_t checked_stdcall(const void *fn, uint32_t args, const uint32_t *values, uint32_t *broken)
 *
 * Calls fn as a 32-bit stdcall host does (values[0] first, pushed last) and
 * returns its EAX. EBX, ESI, EDI and EBP hold known values across the call,
 * which a callee must preserve; *broken gets bit 0 to 3 set for each of them
 * that changed, and bit 4 when ESP did not come back above the arguments (a
 * callee that left them on the stack, cdecl, or took too many). A host
 * compiled in C cannot see either: its compiler may not rely on those
 * registers just then, and restores ESP from EBP. */
    .text
    .globl _checked_stdcall
_checked_stdcall:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax
    movl %eax, target
    movl 24(%esp), %ecx
    movl 28(%esp), %edx
    movl %esp, expected_esp
push_next:
    testl %ecx, %ecx
    jz call_it
    decl %ecx
    pushl (%edx,%ecx,4)
    jmp push_next
call_it:
    movl $0xB0B1B2B3, %ebx
    movl $0x51525354, %esi
    movl $0xD1D2D3D4, %edi
    movl $0xBFBEBDBC, %ebp
    call *target
    xorl %ecx, %ecx
    cmpl $0xB0B1B2B3, %ebx
    je 1f
    orl $1, %ecx
1:  cmpl $0x51525354, %esi
    je 2f
    orl $2, %ecx
2:  cmpl $0xD1D2D3D4, %edi
    je 3f
    orl $4, %ecx
3:  cmpl $0xBFBEBDBC, %ebp
    je 4f
    orl $8, %ecx
4:  cmpl expected_esp, %esp
    je 5f
    orl $16, %ecx
    movl expected_esp, %esp
5:  popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    movl 16(%esp), %edx
    movl %ecx, (%edx)
    ret

    .bss
    .align 4
target:
    .space 4
expected_esp:
    .space 4
