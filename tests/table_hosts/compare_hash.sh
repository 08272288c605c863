#!/usr/bin/env bash
# The table host built natively against libkqlib.so and built for Windows
# against kqlib.dll must hash the results of the same seeded call sequence
# alike. On a difference the call count is bisected, and the first call that
# differs is shown as each build made it.
#   compare_hash.sh NATIVE_HOST WINE_RUN WINDOWS_HOST...
set -euo pipefail
native=$1 wine_run=$2
shift 2
calls=1000000 seed=12

# A prefix of its own in the build folder (one per Wine), and a server for
# this test's programs.
export KQLIB_WINEPREFIX=$PWD/wineprefix-$(basename "$wine_run" .sh)
trap '"$wine_run" --stop' EXIT
"$wine_run" --serve

run_native() { "$native" "$1" "$seed"; }
run_windows() { "$wine_run" "$exe" "$1" "$seed" | tr -d '\r'; }
hash_of() { sed -n 's/.*: hash \([0-9A-F]*\);.*/\1/p' <<<"$1"; }

want=$(run_native $calls)
echo "native:  $want"
failures=0
for exe in "$@"; do
    got=$(run_windows $calls)
    echo "$(basename "$exe"): $got"
    [ -n "$(hash_of "$got")" ] && [ "$(hash_of "$got")" = "$(hash_of "$want")" ] && continue
    failures=$((failures + 1))
    [ -n "$(hash_of "$got")" ] || continue # it failed, and said why
    # The hashes of the first n calls agree for n = low and differ for n = high.
    low=0 high=$calls
    while [ $((high - low)) -gt 1 ]; do
        middle=$(((low + high) / 2))
        if [ "$(hash_of "$(run_native $middle)")" = "$(hash_of "$(run_windows $middle)")" ]; then
            low=$middle
        else
            high=$middle
        fi
    done
    echo "FAIL $(basename "$exe"): call $high differs"
    echo "  native:  $(run_native $high | sed 's/.*; //')"
    echo "  windows: $(run_windows $high | sed 's/.*; //')"
done
[ "$failures" -eq 0 ]
