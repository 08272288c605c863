#!/usr/bin/env bash
# Runs an installed kqmon on the sample capture in an empty environment
# (no LD_LIBRARY_PATH, no PATH), so it must find its library by itself, and
# compares its output in every format with the expected one.
#   check_sample.sh KQMON EXAMPLES_DIR
set -euo pipefail
kqmon=$1 examples=$2
for format in table jsonl csv; do
    env -i "$kqmon" --box 0="$examples/box0.bin" --box 1="$examples/box1.bin" \
        --box 4="$examples/box4.bin" --format "$format" --no-time --stamps |
        diff -u "$examples/expected.$format" - ||
        { echo "check_sample: $kqmon: $format output differs" >&2; exit 1; }
done
echo "check_sample: $kqmon runs the sample in an empty environment"
