#!/usr/bin/env bash
# What the table hosts import from kqlib.dll, read off their files: the one
# linked by name imports the nine exported names, the NONAME one the
# ordinals 1 to 9 and no name, the one that loads the DLL imports nothing
# from it.
#   check_imports.sh OBJDUMP NAMED_EXE NONAME_EXE LOADED_EXE
set -euo pipefail
objdump=$1 named=$2 noname=$3 loaded=$4
failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }
# Rows under "DLL Name: kqlib.dll" read "<hint-or-ordinal> <name>"; an
# import by ordinal reads "<ordinal> <none>".
imports() {
    "$objdump" -p "$1" | awk '/DLL Name:/ {on = $3 == "kqlib.dll"; next} on && NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $2 + 0, $3}' |
        sort -n
}
by_name=$(imports "$named" | awk '{print $2}' | sort | tr '\n' ' ')
check "linked by name: imports the nine decorated names (got: $by_name)" \
    '[ "$by_name" = "_Get_Event@4 _Get_TStamp@4 _Get_TXDat@4 _InitBoxes@0 _KQLongAdd@8 _KQLongSub@8 _OpenBox@8 _RX_data@8 _Timeout_Check@0 " ]'
by_ordinal=$(imports "$noname" | tr '\n' ' ')
check "NONAME: imports ordinals 1 to 9, no name (got: $by_ordinal)" \
    '[ "$by_ordinal" = "1 <none> 2 <none> 3 <none> 4 <none> 5 <none> 6 <none> 7 <none> 8 <none> 9 <none> " ]'
check "LoadLibrary host: no import from kqlib.dll" '! "$objdump" -p "$loaded" | grep -q "DLL Name: kqlib.dll"'
[ "$failures" -eq 0 ]
