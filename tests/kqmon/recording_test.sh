#!/usr/bin/env bash
# A recording whose disk fills up, and one whose folder is deleted while
# kqmon records into it: each is said, printing goes on, the exit status is
# 1, and what was recorded before replays.
#   recording_test.sh KQMON EXAMPLES_DIR
set -uo pipefail
kqmon=$1 examples=$2
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"

# A full disk, without mounting one: past the file size limit a write fails
# as on a full disk (kqmon ignores SIGXFSZ, which would otherwise end it).
# Box 0 sends 288 KiB, more than the limit; box 1 sends a few bytes.
limit=65536
cp "$examples/box0.bin" "$work/big.bin"
for _ in $(seq 13); do cat "$work/big.bin" "$work/big.bin" >"$work/twice" && mv "$work/twice" "$work/big.bin"; done
sources=(--box 0="$work/big.bin" --box 1="$examples/box1.bin")
"$kqmon" "${sources[@]}" --format csv --no-time >"$work/unlimited.csv"
# Standard output goes through a pipe: a file would meet the limit too.
prlimit --fsize=$limit "$kqmon" "${sources[@]}" --record "$work/full" --format csv --no-time \
    2>"$work/full.err" | cat >"$work/full.csv"
check "full disk: exit status 1" test "${PIPESTATUS[0]}" -eq 1
check "full disk: the file named" grep -qF "kqmon: cannot write $work/full/box0.bin: File too large" "$work/full.err"
check "full disk: said once" test "$(grep -c "box0.bin" "$work/full.err")" -eq 1
check "full disk: printing went on" cmp "$work/unlimited.csv" "$work/full.csv"
check "full disk: box 0 recorded up to the limit" cmp "$work/full/box0.bin" <(head -c $limit "$work/big.bin")
check "full disk: box 1 recorded whole" cmp "$work/full/box1.bin" "$examples/box1.bin"
"$kqmon" --replay "$work/full" --format csv --no-time >"$work/replay.csv" 2>"$work/replay.err"
check "full disk: the recording replays, exit status 1 as it ended on a failure" test $? -eq 1
check "full disk: the replay says how the recording ended" grep -qF \
    "session.idx: the recording ended early: cannot write $work/full/box0.bin: File too large" "$work/replay.err"
check "full disk: the replay did not call it cut short" test "$(grep -c "cut short" "$work/replay.err")" -eq 0
for box in 0 1; do
    check "full disk: box $box replays what was recorded" diff -u \
        <("$kqmon" --box $box="$work/full/box$box.bin" --format csv --no-time | sed 1d) \
        <(grep "^$box," "$work/replay.csv")
done

# Two files fill up, box 1's first: the end record names both, in the
# order they failed. The limit falls inside a chunk: the part of it that
# was written is in the index at its time, not left over for the replay to
# hand on at the end.
limit=65000
mkfifo "$work/line0" "$work/line1"
prlimit --fsize=$limit "$kqmon" --box 0="$work/line0" --box 1="$work/line1" --record "$work/two" --format csv \
    --no-time >/dev/null 2>"$work/two.err" &
pid=$!
exec 3>"$work/line0" 4>"$work/line1"
failed() { for _ in $(seq 1000); do grep -q "$1" "$work/two.err" && return 0; sleep 0.01; done; return 1; }
head -c 80000 "$work/big.bin" >&4
failed box1.bin
head -c 80000 "$work/big.bin" >&3
failed box0.bin
exec 3>&- 4>&-
wait $pid
check "two full files: exit status 1" test $? -eq 1
"$kqmon" --replay "$work/two" --format csv --no-time >"$work/two.csv" 2>"$work/two-replay.err"
check "two full files: the end record names both, the first failure first" grep -qF \
    "session.idx: the recording ended early: cannot write $work/two/box1.bin: File too large; cannot write $work/two/box0.bin: File too large" \
    "$work/two-replay.err"
check "two full files: the chunks cut by the limit are in the index" test "$(grep -c "beyond the index" "$work/two-replay.err")" -eq 0
for box in 0 1; do
    check "two full files: box $box holds what it took" cmp "$work/two/box$box.bin" <(head -c $limit "$work/big.bin")
done

# The folder deleted while kqmon records into it (the source, a named pipe,
# keeps it running until the folder is gone).
mkfifo "$work/line"
"$kqmon" --box 0="$work/line" --record "$work/gone" --format csv --no-time >"$work/gone.csv" 2>"$work/gone.err" &
pid=$!
exec 3>"$work/line"
cat "$examples/box0.bin" >&3
for _ in $(seq 500); do [ -s "$work/gone/session.idx" ] && break; sleep 0.01; done
rm -rf "$work/gone"
cat "$examples/box0.bin" >&3
exec 3>&-
wait $pid
check "deleted folder: exit status 1" test $? -eq 1
check "deleted folder: said" grep -qF "$work/gone/box0.bin: it was deleted (was the recording folder removed?)" "$work/gone.err"
check "deleted folder: printing went on" cmp "$work/gone.csv" <(cat "$examples/box0.bin" "$examples/box0.bin" | "$kqmon" --box 0=- --format csv --no-time)

# A folder named by a date pattern at the start, in UTC; a pattern that
# names an existing folder is refused, the folder left as it was.
before=$(date -u +%Y-%m-%d_%H)
"$kqmon" --box 0="$examples/box0.bin" --record "$work/dated-%Y-%m-%d_%H" >/dev/null
after=$(date -u +%Y-%m-%d_%H)
dated=$(cd "$work" && ls -d dated-* 2>/dev/null)
check "date pattern: the folder named in UTC ($dated)" test "$dated" = "dated-$before" -o "$dated" = "dated-$after"
check "date pattern: a session in it" test -s "$work/$dated/session.idx"
"$kqmon" --box 0="$examples/box0.bin" --record "$work/dated-%Y-%m-%d_%H" >/dev/null 2>"$work/dated.err"
status=$?
[ "$(date -u +%Y-%m-%d_%H)" = "$after" ] && {
    check "date pattern: an existing folder refused, exit status 1" test $status -eq 1
    check "date pattern: said" grep -qF "cannot record into $work/dated-$after: it exists" "$work/dated.err"
}

[ "$failures" -eq 0 ]
