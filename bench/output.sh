#!/usr/bin/env bash
# What kqmon's printing costs against a host written by hand: the
# instructions of the whole process (callgrind, start-up included) for a
# 1 MiB capture of one box (about 187 000 events, output to /dev/null),
# kqmon in six ways against bench/printf_host.c, which printfs each
# event's fields. The Release build of kqmon (the release preset) is used;
# the printf host is compiled beside it with the same optimisation.
#
# Prints the ratios and fails when one exceeds its ceiling below. The
# ceilings are the goals kqmon's formatting was written to; the figures sit
# below them, and a change that makes printing slower shows here. The
# summary and hex are held to what they cost when each framed the bytes
# itself: the framing stage they share must cost them no more.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/require-packages.sh
require_packages cmake:cmake ninja:ninja-build g++:g++ cc:gcc valgrind:valgrind /usr/bin/python3:python3

# name  ceiling  kqmon's arguments after --box 0=CAPTURE
runs='jsonl-no-time  0.30  --format jsonl --no-time
table          0.40  --format table
csv            0.40  --format csv
jsonl          0.40  --format jsonl
summary        0.24  --summary
hex            0.40  --format hex'

cmake --preset release >/dev/null
cmake --build --preset release --target kqmon kqlib >/dev/null
build=build/release
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cc -O2 -Iinclude bench/printf_host.c -L"$build" -lkqlib -Wl,-rpath,"$PWD/$build" -o "$scratch/printf_host"

# Event frames on all lines of both kinds, a time stamp every sixteenth
# frame, a noise byte after every fourth: always the same bytes.
/usr/bin/python3 - "$scratch/capture.bin" <<'PY'
import random, sys
r = random.Random(19)
out = bytearray()
frame = 0
while len(out) < 1 << 20:
    start = 0xFF if frame % 16 == 0 else 0xE8 + r.randrange(8)
    out += bytes([start]) + r.getrandbits(32).to_bytes(4, "little")
    if frame % 4 == 3:
        out.append(r.randrange(0xE8))
    frame += 1
open(sys.argv[1], "wb").write(out[: 1 << 20])
PY

# count PROGRAM ARGS...: the instructions of one run.
count() {
    valgrind --tool=callgrind --callgrind-out-file="$scratch/out" "$@" >/dev/null 2>"$scratch/log" ||
        { cat "$scratch/log" >&2; exit 1; }
    sed -n 's/^totals: *//p' "$scratch/out"
}

host=$(count "$scratch/printf_host" "$scratch/capture.bin")
events=$("$scratch/printf_host" "$scratch/capture.bin" | wc -l)
printf 'printf host: %d instructions for %d events (%.0f per event)\n' "$host" "$events" \
    "$(awk -v i="$host" -v e="$events" 'BEGIN { print i / e }')"
failed=0
while read -r name ceiling args; do
    # shellcheck disable=SC2086
    ir=$(count "$build/kqmon" --box 0="$scratch/capture.bin" $args)
    ratio=$(awk -v k="$ir" -v h="$host" 'BEGIN { printf "%.3f", k / h }')
    verdict=$(awk -v r="$ratio" -v c="$ceiling" 'BEGIN { print (r <= c) ? "ok" : "OVER" }')
    printf 'kqmon %-36s %11d instructions  %s x the printf host (ceiling %s) %s\n' \
        "$args" "$ir" "$ratio" "$ceiling" "$verdict"
    [ "$verdict" = ok ] || failed=1
done <<<"$runs"
[ "$failed" = 0 ] || { echo "output: kqmon's printing costs more than its ceiling" >&2; exit 1; }
