#!/usr/bin/env bash
# The ABI of libkqlib.so.1, held against a committed description made with
# libabigail (Debian package abigail-tools):
#   tools/abi.sh check LIBRARY    compares LIBRARY with the description; any
#                                 difference (a function, the event record,
#                                 the exported set or its version) fails
#   tools/abi.sh renew [LIBRARY]  writes the description anew, by default
#                                 from the default preset's build
# Only what the public header declares is described, so changes inside the
# library do not show. LIBRARY needs debug information (the default preset
# has it), or the types could not be compared.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
baseline=$root/interface/libkqlib.so.1.abi
headers=$root/include
usage() { echo "usage: $0 check LIBRARY | renew [LIBRARY]" >&2; exit 2; }

describe() { # library output
    readelf -S --wide "$1" | grep -q '\.debug_info' ||
        { echo "abi: $1 has no debug information; build it with -g (the default preset does)" >&2; exit 1; }
    abidw --headers-dir "$headers" --drop-private-types --exported-interfaces-only \
        --no-corpus-path --no-comp-dir-path \
        --short-locs --out-file "$2" "$1"
}

case "${1:-}" in
check)
    [ $# -eq 2 ] || usage
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    describe "$2" "$work/built.abi"
    if ! abidiff "$baseline" "$work/built.abi" >"$work/report"; then
        cat "$work/report"
        echo "abi: $2 differs from interface/libkqlib.so.1.abi (see docs/abi.md on ABI changes)" >&2
        exit 1
    fi
    echo "abi: $2 matches interface/libkqlib.so.1.abi"
    ;;
renew)
    [ $# -le 2 ] || usage
    library=${2:-}
    if [ -z "$library" ]; then
        cd "$root"
        cmake --preset default >/dev/null
        cmake --build --preset default --target kqlib >/dev/null
        library=$root/build/default/libkqlib.so.1
    fi
    describe "$library" "$baseline"
    echo "abi: wrote interface/libkqlib.so.1.abi from $library"
    ;;
*) usage ;;
esac
