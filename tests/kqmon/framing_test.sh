#!/usr/bin/env bash
# The framing stage, through the built kqmon:
#   - a box's time is the same text under --time box and as BIDS box_time,
#     rounded to the nearest microsecond;
#   - each byte goes through the slip detector once, however many observers
#     (summary, plot, hex) take what it finds: its calls are counted under
#     callgrind (the frame tracker's Step is inlined into the one loop that
#     calls it, Framing::Follow, so its calls cannot be counted this way).
#   framing_test.sh KQMON
set -uo pipefail
kqmon=$1
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"
# frame START VALUE: a frame's five bytes as printf escapes.
frame() { printf '\\x%02x' "$1" $(($2 & 255)) $(($2 >> 8 & 255)) $(($2 >> 16 & 255)) $(($2 >> 24 & 255)); }

# stamp, box clock (Hz), the box time both must show.
while read -r stamp hz expected; do
    printf "$(frame 0xFF "$stamp")$(frame 0xE8 7)" > "$work/box.bin"
    shown=$("$kqmon" --box 0="$work/box.bin" --time box --box-clock 0="$hz" --format csv 2>&1 | sed -n '3p' | cut -d, -f1)
    bids=$("$kqmon" --box 0="$work/box.bin" --format bids --box-clock 0="$hz" 2>&1 | sed -n '3p' | cut -f7)
    check "stamp $stamp at $hz Hz: --time box '$shown', BIDS box_time '$bids', both $expected" \
        test "$shown" = "$expected" -a "$bids" = "$expected"
done <<'CASES'
1 2000000 0.000001
3 2000000 0.000002
2 3 0.666667
1000 1000 1.000000
4294967295 1000000000 4.294967
4294967295 1 4294967295.000000
CASES

# Event frames with noise, a slip, time stamps: 2 000 frames.
/usr/bin/python3 - "$work/capture.bin" <<'PY'
import sys
out = bytearray()
for n in range(2000):
    start = 0xFF if n % 10 == 0 else 0xE8 + n % 8
    out += bytes([start]) + (n * 7).to_bytes(4, "little")
    if n % 50 == 49:
        out += b"\x00\x11"
open(sys.argv[1], "wb").write(out)
PY
bytes=$(stat -c %s "$work/capture.bin")
# calls FILE FUNCTION: the calls callgrind counted to FUNCTION.
calls() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import re, sys
names, total, callee = {}, 0, None
for line in open(sys.argv[1]):
    m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(2):
            names[m.group(1)] = m.group(2)
        callee = names.get(m.group(1)) if line.startswith("cfn=") else None
    elif line.startswith("calls=") and callee and callee.startswith(sys.argv[2]):
        total += int(line.split()[0][6:])
print(total)
PY
}
# Valgrind cannot run a build with the address sanitizer (the asan preset):
# that preset checks the rest.
runs=("--format hex --plot $work/p.svg" "--summary --plot $work/p.svg")
if grep -qa __asan_init "$kqmon"; then
    echo "skip the call counts: valgrind cannot run a sanitized kqmon"
    runs=()
fi
for run in "${runs[@]}"; do
    # shellcheck disable=SC2086
    rm -f "$work/p.svg"
    valgrind --tool=callgrind --callgrind-out-file="$work/out" "$kqmon" --box 0="$work/capture.bin" $run \
        >/dev/null 2>"$work/log" || cat "$work/log"
    n=$(calls "$work/out" "SlipDetector::Byte(")
    check "kqmon $run: $n slip detector calls for $bytes bytes" test "$n" = "$bytes"
done

echo "$failures failed"
exit $((failures > 0))
