#!/usr/bin/env bash
# A disk that fails part way through a session's file (EIO from a chosen
# offset on, made by read_error_shim): the replay hands on what was read
# before the failure, names the failure with the system's reason, leaves no
# file of its own behind and exits 1.
#   read_errors_test.sh KQMON SHIM EXAMPLES_DIR
set -uo pipefail
kqmon=$1 shim=$2 examples=$3
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"
work=$(realpath "$work")
# A sanitizer's runtime wants to be loaded first; the shim is loaded before it.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

failing() { # path offset command...
    local path=$1 at=$2
    shift 2
    LD_PRELOAD=$shim KQMON_READ_ERROR_PATH=$path KQMON_READ_ERROR_AT=$at "$@"
}

# 275 copies of the sample's box 0: 9900 bytes, recorded in several chunks.
for _ in $(seq 275); do cat "$examples/box0.bin"; done >"$work/box0.cap"
"$kqmon" --box 0="$work/box0.cap" --record "$work/s" --quiet >/dev/null 2>&1
size=$(stat -c %s "$work/s/box0.bin")
check "the session holds the capture" cmp "$work/s/box0.bin" "$work/box0.cap"

# The shim itself: a capture read through it ends where the disk fails.
failing "$work/box0.cap" 5000 "$kqmon" --box 0="$work/box0.cap" --format csv --no-time >"$work/cap.csv" 2>"$work/cap.err"
check "capture: exit status 1" test $? -eq 1
check "capture: the failure named" grep -qF "Input/output error" "$work/cap.err"
head -c 5000 "$work/box0.cap" | "$kqmon" --box 0=- --format csv --no-time >"$work/first.csv" 2>/dev/null
check "capture: the readable bytes' events" cmp "$work/first.csv" "$work/cap.csv"

# The raw file fails at byte 5000: its first 5000 bytes are replayed.
failing "$work/s/box0.bin" 5000 "$kqmon" --replay "$work/s" --format csv --no-time \
    >"$work/raw.csv" 2>"$work/raw.err"
check "raw file: exit status 1" test $? -eq 1
check "raw file: the failure named with its reason" grep -qF \
    "$work/s/box0.bin: cannot be read on after 5000 bytes (Input/output error): box 0 is replayed as far as its bytes go ($((size - 5000)) of the $size bytes the index lists are missing)" \
    "$work/raw.err"
check "raw file: the bytes before the failure replayed" cmp "$work/first.csv" "$work/raw.csv"

# The index fails inside its records, with --plot: what came before is
# replayed, the failure named, the picture written and nothing left beside it.
index=$(stat -c %s "$work/s/session.idx")
failing "$work/s/session.idx" $((index - 3)) "$kqmon" --replay "$work/s" --format csv --no-time \
    --plot "$work/p.svg" >"$work/index.csv" 2>"$work/index.err"
status=$?
check "index: exit status 1" test $status -eq 1
check "index: no crash" test "$(grep -c "terminate\|exception" "$work/index.err")" -eq 0
check "index: the failure named with its reason" grep -qE \
    "cannot read $work/s/session.idx on after record [0-9]+: Input/output error" "$work/index.err"
check "index: the records before it replayed" test -s "$work/index.csv"
check "index: the picture written" test -s "$work/p.svg"
check "index: nothing left beside the picture" test -z "$(find "$work" -maxdepth 1 -name '.p.svg.kqmon-*')"

# The index fails in its header: the replay is refused, naming the reason.
failing "$work/s/session.idx" 10 "$kqmon" --replay "$work/s" --plot "$work/q.svg" >/dev/null 2>"$work/header.err"
check "header: exit status 1" test $? -eq 1
check "header: the failure named" grep -qF "cannot read $work/s/session.idx: Input/output error" "$work/header.err"
check "header: nothing left beside the picture" test -z "$(find "$work" -maxdepth 1 -name '.q.svg.kqmon-*')"

# Bytes beyond the index that cannot be read: said, and the exit status is 1.
cp -r "$work/s" "$work/beyond"
cat "$examples/box0.bin" >>"$work/beyond/box0.bin"
failing "$work/beyond/box0.bin" $((size + 10)) "$kqmon" --replay "$work/beyond" --format csv --no-time \
    >/dev/null 2>"$work/beyond.err"
check "beyond the index: exit status 1" test $? -eq 1
check "beyond the index: the failure named" grep -qF \
    "$work/beyond/box0.bin: cannot be read on after $((size + 10)) bytes (Input/output error)" "$work/beyond.err"

[ "$failures" -eq 0 ]
