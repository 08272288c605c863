#!/usr/bin/env bash
# What kqmon promises about its files and standard streams: a failed write is
# an error, a closed standard stream is never reused, one source is not read
# for two boxes, and a recording that exists is never destroyed.
#   guarantees_test.sh KQMON EXAMPLES_DIR
set -uo pipefail
kqmon=$1 examples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
expect() { # name, wanted status, stderr fragment (or ""), status got
    local problem=""
    [ "$4" = "$2" ] || problem="exit status $4, not $2"
    [ -z "$3" ] || grep -qF -- "$3" "$work/err" || problem="$problem; stderr lacks '$3': $(cat "$work/err")"
    if [ -z "$problem" ]; then pass "$1"; else fail "$1: $problem"; fi
}
box0=$examples/box0.bin box1=$examples/box1.bin box4=$examples/box4.bin

# A full standard output is an error, said on standard error.
"$kqmon" --box 0="$box0" >/dev/full 2>"$work/err"
expect "output to /dev/full" 1 "cannot write output: No space left on device" $?

# What --help, --version and --list could not write is said too.
for option in --help --version --list; do
    "$kqmon" $option >/dev/full 2>"$work/err"
    expect "$option to /dev/full" 1 "cannot write output: No space left on device" $?
done

# A closed standard stream is replaced by /dev/null: a recording or source
# never takes its number.
mkdir "$work/rec1" "$work/rec2"
"$kqmon" --box 0=- --record "$work/rec1" <"$box0" >&- 2>"$work/err"
expect "closed standard output" 0 "" $?
cmp -s "$box0" "$work/rec1/box0.bin" && pass "recording intact with standard output closed" \
    || fail "recording with standard output closed differs from the input"
"$kqmon" --box 0="$box0" --format csv --no-time </dev/null >"$work/alone.csv" 2>/dev/null
"$kqmon" --box 1=- --box 0="$box0" --format csv --no-time <&- >"$work/out" 2>"$work/err"
expect "closed standard input" 0 "" $?
cmp -s "$work/alone.csv" "$work/out" && pass "closed standard input reads as empty" \
    || fail "closed standard input: box 1 read another source: $(head -3 "$work/out")"
"$kqmon" --box 0=- --record "$work/rec2" <"$box0" >/dev/full 2>&-
expect "closed standard error, failed output" 1 "" $?
cmp -s "$box0" "$work/rec2/box0.bin" && pass "recording intact with standard error closed" \
    || fail "recording with standard error closed differs from the input"

# One source for two boxes is refused, however it is named.
mkfifo "$work/fifo"
cp "$box0" "$work/capture.bin"
same=(
    "--box 0=$work/fifo --box 1=$work/fifo"
    "--box 0=- --box 1=/dev/stdin"
    "--box 0=$work/capture.bin --box 1=$work/../$(basename "$work")/capture.bin"
)
for args in "${same[@]}"; do
    # shellcheck disable=SC2086
    timeout -k 2 10 "$kqmon" $args <"$box1" >"$work/out" 2>"$work/err"
    expect "same source twice: $args" 1 "it is already the source of box 0" $?
done

# An earlier recording survives a second run and a refused start.
mkdir "$work/rec"
"$kqmon" --box 0="$box0" --record "$work/rec" >/dev/null
cp "$work/rec/box0.bin" "$work/earlier.bin"
"$kqmon" --box 0="$box1" --record "$work/rec" >"$work/out" 2>"$work/err"
expect "second run into a recording" 1 "cannot record into $work/rec/box0.bin: the file exists" $?
[ ! -s "$work/out" ] || fail "a refused start printed events"
cp "$box1" "$work/rec/box1.bin"
"$kqmon" --box 0="$box0" --box 4="$box4" --box 1="$work/rec/box1.bin" --record "$work/rec" --overwrite \
    >/dev/null 2>"$work/err"
expect "refused start with --overwrite" 1 "cannot record into $work/rec/box1.bin: it is the source of box 1" $?
cmp -s "$work/earlier.bin" "$work/rec/box0.bin" && pass "earlier recording intact" \
    || fail "an earlier recording was changed or removed"
[ ! -e "$work/rec/box4.bin" ] && pass "file created by the refused start removed" \
    || fail "a refused start left its new recording behind"
# Refused only at the session index (it is a source here): the raw
# recordings --overwrite would have replaced are still untouched.
"$kqmon" --box 0="$box1" --box 1="$work/rec/session.idx" --record "$work/rec" --overwrite \
    >/dev/null 2>"$work/err"
expect "refused start at the index with --overwrite" 1 "cannot record into $work/rec/session.idx: it is the source of box 1" $?
cmp -s "$work/earlier.bin" "$work/rec/box0.bin" && pass "earlier recording intact after a refusal at the index" \
    || fail "a start refused at the index emptied an earlier recording"
"$kqmon" --box 0="$box1" --record "$work/rec" --overwrite >/dev/null 2>"$work/err"
expect "--overwrite replaces" 0 "" $?
cmp -s "$box1" "$work/rec/box0.bin" && pass "recording replaced with --overwrite" \
    || fail "--overwrite did not replace the recording"

# A file kqmon writes whole (the plot, the BIDS sidecar) never replaces what
# the run reads or records, nor a folder, a device or, without --overwrite,
# a file; it is put in place only once written, so a refused or failed run
# leaves the old file as it was, and nothing beside it.
#   status | message fragment | file that must stay as it was | arguments
mkdir "$work/kept" "$work/session" "$work/adir" "$work/bids"
cp "$examples"/session.idx "$examples"/box*.bin "$work/session/"
cp "$box1" "$work/kept/capture.bin"
echo "yesterday's plot" >"$work/kept/old.svg"
echo "a lab's own" >"$work/bids/events.json"
session=$work/session old=$work/kept/old.svg
written=(
    "2|cannot write the plot $session/session.idx: it is a file of the session being replayed|$session/session.idx|--replay $session --plot $session/session.idx"
    "2|cannot write the plot $session/box0.bin: it is a file of the session being replayed|$session/box0.bin|--replay $session --plot $session/box0.bin --overwrite"
    "2|it is a file of the session being replayed|$session/box1.bin|--replay $session --plot $work/../$(basename "$work")/session/box1.bin --overwrite"
    "2|cannot write the plot $work/kept/capture.bin: it is the source of box 0|$work/kept/capture.bin|--box 0=$work/kept/capture.bin --plot $work/kept/capture.bin --overwrite"
    "2|it is the source of box 1|$work/kept/capture.bin|--box 0=$box0 --box 1=- --plot $work/kept/capture.bin --overwrite"
    "2|cannot write the plot $work/rec/box0.bin: it is a file of the recording|$work/rec/box0.bin|--box 0=$box0 --record $work/rec --overwrite --plot $work/rec/box0.bin"
    "2|cannot write the plot $work/bids/events.json: it is the recording's BIDS sidecar|$work/bids/events.json|--box 0=$box0 --record $work/bids --format bids --overwrite --plot $work/bids/events.json"
    "2|cannot write the BIDS sidecar $work/bids/events.json: the file exists (--overwrite replaces it)|$work/bids/events.json|--box 0=$box0 --record $work/bids --format bids"
    "2|cannot write the plot $work/adir: it is a folder||--box 0=$box0 --plot $work/adir --overwrite"
    "2|cannot write the plot /dev/null: it is not a regular file||--box 0=$box0 --plot /dev/null --overwrite"
    "2|cannot write the plot $work/fifo: it is not a regular file||--box 0=$box0 --plot $work/fifo --overwrite"
    "2|cannot write the plot $old: the file exists (--overwrite replaces it)|$old|--box 0=$box0 --plot $old"
    "1|cannot open $work/missing|$old|--box 0=$box0 --box 1=$work/missing --plot $old --overwrite"
    "1|cannot record into $work/rec/box1.bin: it is the source of box 1|$old|--box 0=$box0 --box 1=$work/rec/box1.bin --record $work/rec --plot $old --overwrite"
    "1|cannot write $old: File too large|$old|--replay $session --plot $old --overwrite"
    "1|cannot write $work/bids/events.json: File too large|$work/bids/events.json|--box 0=$box0 --record $work/bids --format bids --overwrite"
)
for case in "${written[@]}"; do
    IFS='|' read -r want message kept args <<<"$case"
    [ -z "$kept" ] || cp "$kept" "$work/before"
    limit=unlimited # a disk that fills: no file grows past 1 KiB
    [[ $message != *"File too large"* ]] || limit=1
    # shellcheck disable=SC2086
    (ulimit -f $limit; timeout -k 2 30 "$kqmon" $args <"$work/kept/capture.bin" >/dev/null 2>"$work/err")
    expect "written whole: $args" "$want" "$message" $?
    if [ -n "$kept" ] && ! cmp -s "$work/before" "$kept"; then
        fail "written whole: $args changed $kept"
    fi
done
[ ! -e "$work/rec/box4.bin" ] || fail "a refused start left a recording behind"
leftovers=$(find "$work" -name '*.kqmon-*')
[ -z "$leftovers" ] && pass "nothing left beside the files written whole" \
    || fail "left beside the files written whole: $leftovers"
"$kqmon" --replay "$session" --plot "$old" --overwrite >/dev/null 2>"$work/err"
expect "the plot replaces a file with --overwrite" 0 "" $?
grep -q '</svg>' "$old" && pass "the plot replaced with --overwrite is whole" \
    || fail "--plot --overwrite wrote: $(head -c 200 "$old")"

# --list: one port a line, each a device path; exit 0 also when there are none.
"$kqmon" --list >"$work/out" 2>"$work/err"
expect "--list" 0 "" $?
! grep -qv '^/dev/' "$work/out" && pass "--list names devices" || fail "--list printed: $(cat "$work/out")"

[ "$failures" -eq 0 ]
