#!/usr/bin/env bash
# Counts, exactly, the instructions the library executes: the Release build's
# driver (bench/instruction_driver.cpp) runs under callgrind, which counts
# only inside the library's exported functions (--toggle-collect), so the
# driver's own loop, its set-up and the program's start are not counted.
# Each scenario is also run empty (N = 0) and that count subtracted.
#
# Prints instructions per unit and fails when a figure exceeds its ceiling
# below. The ceilings sit a little above the figures the code reaches:
# a change that makes a path slower must raise them, visibly.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/require-packages.sh
require_packages cmake:cmake ninja:ninja-build g++:g++ valgrind:valgrind \
    /usr/include/benchmark/benchmark.h:libbenchmark-dev

# scenario  N      counted functions  ceiling  figure
figures='stream    10000  RX_data,Get_Event  25.0     per received byte, realistic stream
hit       2000   Get_Event          26.3     per Get_Event that finds an event
miss      10000  Get_Event          9.3      per Get_Event that finds none
filldrain 1      RX_data,Get_Event  140      per event, fill and drain a full queue'

cmake --preset bench >/dev/null
cmake --build --preset bench --target instruction_driver >/dev/null
driver=build/bench/instruction_driver
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# count SCENARIO N FUNCTIONS: prints "units instructions" of one run.
count() {
    local toggles=() f units
    for f in ${3//,/ }; do toggles+=(--toggle-collect="$f"); done
    units=$(valgrind --tool=callgrind --callgrind-out-file="$scratch/out" "${toggles[@]}" \
        "$driver" "$1" "$2" 2>"$scratch/log") || { cat "$scratch/log" >&2; exit 1; }
    echo "$units $(sed -n 's/^totals: *//p' "$scratch/out")"
}

failed=0
while read -r scenario n functions ceiling name; do
    read -r units ir <<<"$(count "$scenario" "$n" "$functions")"
    read -r units0 ir0 <<<"$(count "$scenario" 0 "$functions")"
    figure=$(awk -v i="$((ir - ir0))" -v u="$((units - units0))" 'BEGIN { printf "%.2f", i / u }')
    # Nothing counted means a counted function was renamed or lost its
    # symbol, not that the path became free.
    verdict=$(awk -v f="$figure" -v c="$ceiling" 'BEGIN { print (f <= 0) ? "NOTHING-COUNTED" : (f <= c) ? "ok" : "OVER" }')
    printf '%-40s %7s instructions  (%d in %d; ceiling %s) %s\n' \
        "$name" "$figure" "$((ir - ir0))" "$((units - units0))" "$ceiling" "$verdict"
    [ "$verdict" = ok ] || failed=1
done <<<"$figures"
[ "$failed" = 0 ] || { echo "instructions: a figure exceeds its ceiling or counted nothing" >&2; exit 1; }
