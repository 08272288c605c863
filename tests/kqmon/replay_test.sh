#!/usr/bin/env bash
# Replays the sample capture through kqmon in every format and compares with
# the expected events and summaries; records a run into a new folder and
# replays the recording; checks the sample is what its generator makes.
#   replay_test.sh KQMON MAKE_SAMPLE EXAMPLES_DIR [windows|sanitized]
# With "windows", KQMON is a Windows build run through Wine; "sanitized", a
# build with sanitizers. Neither runs under a limit of its address space
# (both reserve far more than they use).
set -euo pipefail
kqmon=$1 make_sample=$2 examples=$3 system=${4:-posix}
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"
sample=(--box 0="$examples/box0.bin" --box 1="$examples/box1.bin" --box 4="$examples/box4.bin")

for format in table jsonl csv; do
    check "replay $format" diff -u "$examples/expected.$format" \
        <("$kqmon" "${sample[@]}" --format "$format" --no-time --stamps)
done

# Standard input as a source, beside a file.
check "stdin source" diff -u "$examples/expected.jsonl" \
    <("$kqmon" --box 0="$examples/box0.bin" --box 1=- --box 4="$examples/box4.bin" \
        --format jsonl --no-time --stamps < "$examples/box1.bin")

# The sample is a recorded session too; its summary in every format.
for format in table jsonl csv; do
    check "summary $format" diff -u "$examples/expected-summary.$format" \
        <("$kqmon" --replay "$examples" --summary --format "$format")
done

# The bytes as they arrived, piece by piece: frames cut by a piece's end
# are left open and closed on the box's next line.
check "replay hex" diff -u "$examples/expected.hex" <("$kqmon" --replay "$examples" --format hex --no-time)
check "hex marks box 0's six noise bytes" test \
    "$("$kqmon" --box 0="$examples/box0.bin" --format hex | grep -o '~[0-9A-F]' | wc -l)" -eq 6

# One box, its clock watched live, seconds since the first byte of the run
# (box 0's, 125 ms before box 1's first).
check "relative times, time stamps, one box" diff -u - \
    <("$kqmon" --replay "$examples" --time relative --show-stamps --only box=1 --stamps) <<'EOF'
time         box  kind  line  code   value
0.125000     1    4     0     0x404  0x000003E8 1000
0.125000     1    3     0     0x304  0x0000002A 42
1.500000     1    stamp -     -      0x00ABCDEF 11259375
2.751000     1    2     1     0x205  0x00000007 7
2.751000     1    3     3     0x307  0xFFFFFFFF 4294967295
box 1 last time stamp 0x00ABCDEF 11259375
EOF
# Filters together: each must match.
check "filters together" diff -u <(grep -E '^0,(2|4),' "$examples/expected.csv") \
    <("$kqmon" --replay "$examples" --format csv --no-time --only kind=2,4 --only box=0 | tail -n +2)
# Local time with its offset, wherever the offset lies (TZ as POSIX
# writes it, so no time zone database is needed).
for case in "CET-1CEST,M3.5.0,M10.5.0/3|2026-03-02T10:00:00.125000+01:00" "EST5|2026-03-02T04:00:00.125000-05:00" \
    "IST-5:30|2026-03-02T14:30:00.125000+05:30" "UTC0|2026-03-02T09:00:00.125000+00:00"; do
    IFS='|' read -r zone want <<<"$case"
    check "local time in $zone" test "$(TZ=$zone "$kqmon" --replay "$examples" --time local --format csv \
        --only box=1 | sed -n 2p | cut -d, -f1)" = "$want"
done
check "epoch time" test "$("$kqmon" --replay "$examples" --time epoch --format csv --only box=1 |
    sed -n 2p | cut -d, -f1)" = 1772442000.125000

check "sample session replays cleanly" test -z "$("$kqmon" --replay "$examples" 2>&1 >/dev/null)"

# An index damaged after its first records: what comes before the damage is
# replayed, the damage is named, the exit status is 1. In the version-2
# sample the end record (its last 4 bytes) makes way for the damage.
for version in 1 2; do
    mkdir "$work/damaged$version"
    if [ "$version" = 1 ]; then
        cp "$examples"/version-1/box?.bin "$examples/version-1/session.idx" "$work/damaged$version"
        record=15
    else
        cp "$examples"/box?.bin "$work/damaged$version"
        head -c -4 "$examples/session.idx" > "$work/damaged$version/session.idx"
        record=17
    fi
    printf '\xd0' >> "$work/damaged$version/session.idx"
    status=0
    "$kqmon" --replay "$work/damaged$version" --format jsonl --no-time >"$work/damaged.out" 2>"$work/damaged.err" || status=$?
    check "damaged version-$version index: exit status 1" test "$status" -eq 1
    check "damaged version-$version index: named" grep -q "session.idx: record $record: box 5 does not exist" "$work/damaged.err"
    check "damaged version-$version index: records before it replayed" test "$(wc -l <"$work/damaged.out")" -eq 9
done

# A raw file cut short and one lost: the other boxes replay whole, the short
# one as far as its bytes go; each file is named with the exact number of
# bytes missing, in the notes and in the summary; the exit status is 1.
mkdir "$work/lost"
cp "$examples/session.idx" "$examples/box4.bin" "$work/lost"
head -c -10 "$examples/box0.bin" >"$work/lost/box0.bin"
status=0
"$kqmon" --replay "$work/lost" --format jsonl --no-time >"$work/lost.out" 2>"$work/lost.err" || status=$?
check "lost raw files: exit status 1" test "$status" -eq 1
check "lost raw files: the short one named with its bytes missing" grep -qF \
    "box 0 is replayed as far as its bytes go (10 of the 36 bytes the index lists are missing)" "$work/lost.err"
check "lost raw files: the lost one named with its bytes missing" grep -qF \
    "$work/lost/box1.bin: no such file: box 1 is not replayed (all 25 bytes the index lists are missing)" \
    "$work/lost.err"
"$kqmon" --replay "$examples" --format jsonl --no-time --only box=0 >"$work/whole0.out"
check "lost raw files: the short box's events up to where its bytes end" \
    test "$(wc -l <"$work/lost.out")" -gt 0 -a "$(wc -l <"$work/lost.out")" -lt "$(wc -l <"$work/whole0.out")"
check "lost raw files: ... and as recorded" cmp "$work/lost.out" <(head -n "$(wc -l <"$work/lost.out")" "$work/whole0.out")
"$kqmon" --replay "$work/lost" --no-time --stamps --only box=4 --format jsonl 2>/dev/null >"$work/lost4.out" || true
check "lost raw files: box 4 replays whole" diff -u <("$kqmon" --replay "$examples" --no-time --stamps --only box=4 \
    --format jsonl) "$work/lost4.out"
check "lost raw files: the summary counts the bytes missing" test \
    "$("$kqmon" --replay "$work/lost" --summary --format csv 2>/dev/null | cut -d, -f1,3 | tr '\n' ' ')" = \
    "box,missing_bytes 0,10 1,25 4,0 "

# A damaged chunk length in a session whose raw file is huge (sparse here):
# the replay reads the raw file in bounded pieces, under an address space
# far smaller than the file, names the damage and exits 1 (the reader goes
# away after the first lines, so the replay ends there).
mkdir "$work/huge"
printf 'kqmon session index 2\nstart 1772442000000000\nbox 0 x\nend\n\x00\x00\x80\x80\x80\x80\x80\x80\x01' \
    > "$work/huge/session.idx"
truncate -s 64G "$work/huge/box0.bin"
limit=(prlimit --as=$((1024 * 1024 * 1024)))
[ "$system" = posix ] || limit=()
set +e
"${limit[@]}" "$kqmon" --replay "$work/huge" --format hex --no-time 2>"$work/huge.err" | head -c 1000 >/dev/null
status=${PIPESTATUS[0]}
set -e
check "damaged length over a 64 GB raw file: exit status 1" test "$status" -eq 1
check "damaged length over a 64 GB raw file: named" grep -qF \
    "$work/huge/box0.bin ends before $work/huge/session.idx does (record 1 lists 4398046511104 bytes, the file holds 68719476736 more)" \
    "$work/huge.err"

# A session of version 1 (milliseconds) replays as the kqmon of its time
# replayed it.
check "version-1 session" diff -u "$examples/version-1/expected.jsonl" \
    <("$kqmon" --replay "$examples/version-1" --format jsonl --stamps)

# A start time far in the future but before 9999 is a time like any other.
mkdir "$work/future"
printf 'kqmon session index 1\nstart 99999999999999\nbox 0 x\nend\n\x00\x00\x05' > "$work/future/session.idx"
printf '\xe8\x01\0\0\0' > "$work/future/box0.bin"
check "start in the year 5138" diff -u <(printf '%s\n' \
    '{"time":"5138-11-16T09:46:39.999000Z","box":0,"kind":4,"line":0,"code":1024,"code_hex":"0x400","value":1000,"event":"start"}' \
    '{"time":"5138-11-16T09:46:39.999000Z","box":0,"kind":2,"line":0,"code":512,"code_hex":"0x200","value":1,"event":"event2"}') \
    <("$kqmon" --replay "$work/future" --format jsonl)

# A clock stepped forward by a day during a recording: --max-pause cuts the
# pause (without it this replay would wait a day; the timeout only guards
# against that).
mkdir "$work/stepped"
printf 'kqmon session index 2\nstart 1772442000000000\nbox 0 x\nend\n\x84\x00\x00\x00\x80\x80\xbb\xdd\x83\x05\x05' \
    > "$work/stepped/session.idx"
printf '\xe8\x01\0\0\0\xe8\x02\0\0\0' > "$work/stepped/box0.bin"
check "a day's pause cut by --max-pause" diff -u <(printf '%s\n' \
    '{"time":"2026-03-02T09:00:00.000000Z","box":0,"kind":4,"line":0,"code":1024,"code_hex":"0x400","value":1000,"event":"start"}' \
    '{"time":"2026-03-02T09:00:00.000000Z","box":0,"kind":2,"line":0,"code":512,"code_hex":"0x200","value":1,"event":"event2"}' \
    '{"time":"2026-03-03T09:00:00.000000Z","box":0,"kind":2,"line":0,"code":512,"code_hex":"0x200","value":2,"event":"event2"}') \
    <(timeout 60 "$kqmon" --replay "$work/stepped" --format jsonl --speed realtime --max-pause 0.05 2>/dev/null)

# A recording goes into a folder made for it; replaying the folder prints
# what the run printed, times included, and the raw files are the bytes.
"$kqmon" "${sample[@]}" --record "$work/new/rec" --format jsonl --stamps > "$work/first.jsonl"
for box in 0 1 4; do
    check "recording of box $box" cmp "$examples/box$box.bin" "$work/new/rec/box$box.bin"
done
check "replay of recording" diff -u "$work/first.jsonl" \
    <("$kqmon" --replay "$work/new/rec" --format jsonl --stamps)
check "one box of a recording" diff -u <(grep '"box":1' "$work/first.jsonl" | sed 's/"time":"[^"]*",//') \
    <("$kqmon" --box 1="$work/new/rec/box1.bin" --format jsonl --no-time --stamps)

# A capture or a replayed session cannot overrun: read as fast as a slow
# reader takes the output, it loses no line (live input alone may cost lines
# past --max-pending).
cp "$examples/box0.bin" "$work/long.bin"
for _ in $(seq 15); do cat "$work/long.bin" "$work/long.bin" >"$work/twice" && mv "$work/twice" "$work/long.bin"; done
"$kqmon" --box 0="$work/long.bin" --record "$work/long" --format csv >"$work/long.csv"
"$kqmon" --box 0="$work/long.bin" --format csv --no-time >"$work/long-no-time.csv"
# However small --max-pending is: it bounds what live input may queue, and
# these wait instead.
for case in "long-no-time.csv|--box 0=$work/long.bin --no-time" "long.csv|--replay $work/long"; do
    IFS='|' read -r expected source <<<"$case"
    for pending in 1M 50; do
        # shellcheck disable=SC2086
        "$kqmon" $source --format csv --max-pending $pending 2>"$work/slow.err" | { sleep 1; cat; } >"$work/slow.csv" &&
            status=0 || status=$?
        check "slow reader of $source, --max-pending $pending: exit status 0" test "$status" -eq 0
        [ "$status" -eq 0 ] || cat "$work/slow.err"
        check "slow reader of $source, --max-pending $pending: every line" cmp "$work/$expected" "$work/slow.csv"
    done
done

mkdir "$work/gen"
"$make_sample" "$work/gen"
for f in box0.bin box1.bin box4.bin session.idx expected.jsonl expected.table expected.csv expected-summary.csv \
    expected.hex; do
    check "generated $f matches" cmp "$examples/$f" "$work/gen/$f"
done

[ "$failures" -eq 0 ]
