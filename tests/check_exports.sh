#!/usr/bin/env bash
# Checks a built library's export table against the nine functions.
#   ELF (.so): exactly the nine plain names, each the default version of the
#   node KQLIB_1, nothing else, and no reference to an allocation function.
#   PE (.dll): module name kqlib.dll, ordinal base 1, the nine decorated names
#   at ordinals 1 to 9 and, on 64 bits, the nine plain names at 10 to 18 at
#   the same addresses, nothing else; imports from system DLLs only, a
#   version resource, and,
#   for 32-bit code, stdcall: each export returns popping its argument bytes.
#   Given the kqlib.def that goes with the DLL, its table is the DLL's.
#   Both: the box table is constant-initialised, zero in .bss, so no code
#   runs when the library loads.
#   check_exports.sh LIBRARY [KQLIB_DEF]
set -euo pipefail
lib=$1 def=${2-}
fail() { echo "check_exports: $*" >&2; exit 1; }

# check_static_table NM: the library has no dynamic-initialisation function
# (GCC and clang name them _GLOBAL__sub_I_<file>) and its box table is
# uninitialised data, not a copy in the file. A stripped file (as packaged)
# has no symbols to read; the build tree's file carries the check.
static_table=""
check_static_table() {
    local symbols
    symbols=$("$1" "$lib" 2>/dev/null || true)
    [ -n "$symbols" ] || return 0
    static_table=", box table in .bss"
    ! grep -q '_GLOBAL__sub_I_' <<<"$symbols" ||
        fail "the library runs a constructor when it loads: $(grep '_GLOBAL__sub_I_' <<<"$symbols" | tr '\n' ' ')"
    grep -Eq '^[0-9a-f]+ [bB] _?Boxes$' <<<"$symbols" || fail "the box table is not zero-initialised data (.bss)"
}

case "$lib" in
*.dll)
    case "$(od -An -tx1 -j0 -N2 "$lib")" in *"4d 5a"*) ;; *) fail "$lib is no PE file";; esac
    if objdump -f "$lib" | grep -q 'pei-i386'; then
        arch=i686
    else
        arch=x86_64
    fi
    objdump=$arch-w64-mingw32-objdump
    command -v "$objdump" >/dev/null || fail "$objdump not found (package binutils-mingw-w64)"
    dump=$("$objdump" -p "$lib")

    grep -Eq '^Name[[:space:]]+[0-9a-f]+ kqlib\.dll$' <<<"$dump" || fail "module name is not kqlib.dll"
    grep -Eq '^Ordinal Base[[:space:]]+1$' <<<"$dump" || fail "ordinal base is not 1"

    decorated='1 _Get_Event@4
2 _Get_TStamp@4
3 _Get_TXDat@4
4 _InitBoxes@0
5 _KQLongAdd@8
6 _KQLongSub@8
7 _OpenBox@8
8 _RX_data@8
9 _Timeout_Check@0'
    expected=$decorated
    # The 64-bit DLL also has each function's plain name, nine ordinals on.
    [ "$arch" = x86_64 ] && expected+=$'\n'$(sed -E 's/^([0-9]+) _([A-Za-z_]+)@[0-9]+$/\1 \2/' <<<"$decorated" |
        while read -r ordinal name; do echo "$((ordinal + 9)) $name"; done)
    # Name table rows read "[   0] _Get_Event@4": the ordinal less the base.
    actual=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
        sed -nE 's/^[[:space:]]*\[ *([0-9]+)\] (.*)$/\1 \2/p' |
        while read -r index name; do echo "$((index + 1)) $name"; done | sort -n)
    [ "$actual" = "$expected" ] || fail "named exports differ:
$actual"
    # Address rows read "[   0] +base[   1] 1370 Export RVA".
    addresses=$(sed -n '/^Export Address Table/,/^$/p' <<<"$dump" |
        sed -nE 's/^[[:space:]]+\[ *[0-9]+\] \+base\[ *([0-9]+)\] ([0-9a-f]+) Export RVA$/\1 \2/p')
    entries=$(grep -c . <<<"$addresses" || true)
    count=$(grep -c . <<<"$expected")
    [ "$entries" = "$count" ] || fail "export address table has $entries entries, not $count"
    address_of() { awk -v o="$1" '$1 == o {print $2}' <<<"$addresses"; }
    if [ "$arch" = x86_64 ]; then
        for ordinal in $(seq 9); do
            [ "$(address_of $ordinal)" = "$(address_of $((ordinal + 9)))" ] ||
                fail "ordinals $ordinal and $((ordinal + 9)) lead to different code"
        done
    fi
    if [ -n "$def" ]; then
        # Rows read "_Get_Event@4 @1", "_Get_Event@4 = Get_Event @1" or "Get_Event @10".
        from_def=$(sed -nE 's/^[[:space:]]+([^ ;=]+)([[:space:]]*=[[:space:]]*[^ ]+)?[[:space:]]+@([0-9]+)[[:space:]]*$/\3 \1/p' "$def" |
            sort -n)
        [ "$from_def" = "$expected" ] || fail "$def differs from the DLL's table:
$from_def"
        grep -Eq '^LIBRARY kqlib\.dll$' "$def" || fail "$def names no LIBRARY kqlib.dll"
    fi

    imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)
    for dll in $imports; do
        case "$dll" in
        kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|ntdll.dll|api-ms-win-*) ;;
        *) fail "imports non-system DLL $dll";;
        esac
    done

    strings -el "$lib" | grep -qx 'kqlib.dll' && strings -el "$lib" | grep -qx 'FileVersion' ||
        fail "no version resource"
    strings -el "$lib" | grep -q 'MIT licence' || fail "the version resource names no licence"

    check_static_table "$arch-w64-mingw32-nm"

    if [ "$arch" = x86_64 ]; then
        checked="kqlib.dll, 9 decorated exports at ordinals 1-9 and their plain names at 10-18"
    else
        checked="kqlib.dll, 9 exports at ordinals 1-9"
    fi
    checked="$checked, system imports only, version resource with licence$static_table${def:+, $(basename "$def") alike}"
    if [ "$arch" = i686 ]; then
        checked="$checked, stdcall returns"
        base=$(sed -nE 's/^ImageBase[[:space:]]+([0-9a-f]+)$/\1/p' <<<"$dump")
        while read -r ordinal name; do
            want=${name##*@}
            rva=$(sed -n '/^Export Address Table/,/^$/p' <<<"$dump" |
                sed -nE "s/^[[:space:]]+\[ *$((ordinal - 1))\] \+base\[ *$ordinal\] ([0-9a-f]+) Export RVA$/\1/p")
            [ -n "$rva" ] || fail "no address for ordinal $ordinal"
            start=$((0x$base + 0x$rva))
            # The first return instruction of the export's code.
            ret=$("$objdump" -d --no-show-raw-insn --start-address=$start --stop-address=$((start + 256)) "$lib" |
                grep -m1 -E '[[:space:]]ret[lw]?( |$)' || true)
            [ -n "$ret" ] || fail "$name: no return instruction found"
            if [[ $ret =~ ret[lw]?[[:space:]]+\$0x([0-9a-f]+) ]]; then
                popped=$((0x${BASH_REMATCH[1]}))
            else
                popped=0
            fi
            [ "$popped" = "$want" ] || fail "$name returns popping $popped bytes, not $want: $ret"
        done <<<"$decorated"
    fi
    echo "check_exports: $lib ($arch): $checked"
    ;;
*)
    command -v nm >/dev/null || fail "nm not found (package binutils)"
    # Rows read "00000000000011f0 T Get_Event@@KQLIB_1"; the version node
    # itself shows as an absolute symbol "A KQLIB_1".
    dynamic=$(nm -D --defined-only "$lib")
    [ "$(awk '$2 == "A" {print $3}' <<<"$dynamic")" = KQLIB_1 ] ||
        fail "the version node is not KQLIB_1 alone"
    actual=$(awk '$2 != "A" {print $3}' <<<"$dynamic" | sort)
    expected=$(printf '%s@@KQLIB_1\n' Get_Event Get_TStamp Get_TXDat InitBoxes KQLongAdd KQLongSub OpenBox RX_data Timeout_Check)
    [ "$actual" = "$expected" ] || fail "exported symbols differ from the nine, each in version KQLIB_1:
$actual"
    types=$(awk '$2 != "A" {print $2}' <<<"$dynamic" | sort -u)
    [ "$types" = T ] || fail "an export is not a function: $types"
    # The boxes live in static storage: the library never allocates.
    allocators=$(nm -D --undefined-only "$lib" | awk '{print $2}' |
        grep -E '^(malloc|calloc|realloc|posix_memalign|aligned_alloc|_Zn[wa])' || true)
    [ -z "$allocators" ] || fail "the library refers to allocation functions: $allocators"
    check_static_table nm
    echo "check_exports: $lib: exactly the nine functions in KQLIB_1, no allocation$static_table"
    ;;
esac
