#!/usr/bin/env bash
# What the host linked against kqlib.lib imports from kqlib.dll, read off
# the file: the nine functions by name, decorated on 32 bits (as a stdcall
# C host refers to them), plain on 64 bits, and nothing else from it.
#   check_lib_host.sh OBJDUMP HOST_EXE POINTER_SIZE
set -euo pipefail
objdump=$1 host=$2 pointer_size=$3
if [ "$pointer_size" = 8 ]; then
    expected="Get_Event Get_TStamp Get_TXDat InitBoxes KQLongAdd KQLongSub OpenBox RX_data Timeout_Check"
else
    expected="_Get_Event@4 _Get_TStamp@4 _Get_TXDat@4 _InitBoxes@0 _KQLongAdd@8 _KQLongSub@8 _OpenBox@8 _RX_data@8 _Timeout_Check@0"
fi
# Rows under "DLL Name: kqlib.dll" read "<hint> <name>".
actual=$("$objdump" -p "$host" |
    awk '/DLL Name:/ {on = $3 == "kqlib.dll"; next} on && NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $3}' |
    sort | paste -sd' ')
if [ "$actual" != "$expected" ]; then
    echo "FAIL $(basename "$host") imports from kqlib.dll: ${actual:-nothing}; expected: $expected" >&2
    exit 1
fi
echo "ok   $(basename "$host") imports from kqlib.dll by name: $actual"
