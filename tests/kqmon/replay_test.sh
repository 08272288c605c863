#!/usr/bin/env bash
# Replays the sample capture through kqmon in every format and compares with
# the expected events; records a replay and replays the recording; checks
# the sample is what its generator makes.
#   replay_test.sh KQMON MAKE_SAMPLE EXAMPLES_DIR
set -euo pipefail
kqmon=$1 make_sample=$2 examples=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # name, command...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
sample=(--box 0="$examples/box0.bin" --box 1="$examples/box1.bin" --box 4="$examples/box4.bin")

for format in table jsonl csv; do
    check "replay $format" diff -u "$examples/expected.$format" \
        <("$kqmon" "${sample[@]}" --format "$format" --no-time --stamps)
done

# Standard input as a source, beside a file.
check "stdin source" diff -u "$examples/expected.jsonl" \
    <("$kqmon" --box 0="$examples/box0.bin" --box 1=- --box 4="$examples/box4.bin" \
        --format jsonl --no-time --stamps < "$examples/box1.bin")

mkdir "$work/rec"
"$kqmon" "${sample[@]}" --record "$work/rec" --format jsonl --no-time > "$work/first.jsonl"
for box in 0 1 4; do
    check "recording of box $box" cmp "$examples/box$box.bin" "$work/rec/box$box.bin"
done
check "replay of recording" diff -u "$work/first.jsonl" \
    <("$kqmon" --box 0="$work/rec/box0.bin" --box 1="$work/rec/box1.bin" --box 4="$work/rec/box4.bin" \
        --format jsonl --no-time)

mkdir "$work/gen"
"$make_sample" "$work/gen"
for f in box0.bin box1.bin box4.bin expected.jsonl; do
    check "generated $f matches" cmp "$examples/$f" "$work/gen/$f"
done

[ "$failures" -eq 0 ]
