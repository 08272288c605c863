#!/usr/bin/env bash
# The Windows kqmon.exe read off its file (the 32-bit one cannot run here): a
# console program for the right machine that imports kqlib.dll (through its
# import library, the stdcall names of the drop-in) and otherwise only
# system DLLs.
#   check_kqmon_exe.sh OBJDUMP KQMON_EXE ARCH   (ARCH as objdump says it: i386 or i386:x86-64)
set -euo pipefail
objdump=$1 exe=$2 arch=$3
headers=$("$objdump" -p "$exe")
failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }
check "built for $arch" '"$objdump" -f "$exe" | grep -q "architecture: $arch,"'
check "console program" 'grep -q "Subsystem.*(Windows CUI)" <<<"$headers"'
dlls=$(grep "DLL Name:" <<<"$headers" | awk "{print \$3}" | sort | tr "\n" " ")
check "imports kqlib.dll and system DLLs only (got: $dlls)" \
    '[ "$dlls" = "ADVAPI32.dll KERNEL32.dll WS2_32.dll kqlib.dll msvcrt.dll " ]'
if [ "$arch" = i386 ]; then
    imported=$(awk '/DLL Name: kqlib.dll/{on=1; next} /DLL Name:/{on=0} on' <<<"$headers")
    for name in OpenBox RX_data Get_Event Get_TStamp; do
        check "imports the stdcall name of $name from kqlib.dll" 'grep -Eq "[[:space:]]_$name@[0-9]+\$" <<<"$imported"'
    done
fi
[ "$failures" -eq 0 ]
