# kernel_runs_i386: whether this kernel executes 32-bit x86 programs (some
# boot with IA-32 emulation off), asked before 32-bit Wine's ~250 packages
# are installed. Runs a 96-byte static i386 program: an ELF header, one
# loadable segment (the whole file at 0x08048000) and the code at its end,
# mov eax,1 / mov ebx,42 / int 0x80, which exits with status 42.
kernel_runs_i386() {
    local probe status
    probe=$(mktemp) || return 1
    printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000\002\000\003\000\001\000\000\000T\200\004\0104\000\000\000\000\000\000\000\000\000\000\0004\000 \000\001\000(\000\000\000\000\000\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010`\000\000\000`\000\000\000\005\000\000\000\000\020\000\000\270\001\000\000\000\273*\000\000\000\315\200' >"$probe"
    chmod +x "$probe"
    status=0
    "$probe" 2>/dev/null || status=$?
    rm -f "$probe"
    [ "$status" -eq 42 ]
}
