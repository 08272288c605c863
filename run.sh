#!/usr/bin/env bash
# Builds kqlib, kqmon and the Python package's native part (release preset: no
# test framework needed), then
# replays the sample capture of boxes 0, 1 and 4 through kqmon and prints
# their events and last time stamps. Options are kqmon's: ./run.sh --summary
# sums the sample up instead, ./run.sh --format jsonl prints JSON lines.
set -euo pipefail
cd "$(dirname "$0")"
. tools/require-packages.sh
require_set release

# Quiet while the build goes well; a failing step shows all it printed.
quietly() {
    local output
    output=$("$@" 2>&1) || {
        printf '%s\n' "$output" >&2
        echo "run.sh: the build failed: $*" >&2
        exit 1
    }
}
quietly cmake --preset release
# Everything the preset builds (the library, its archive, kqmon and the
# session library Python uses, nothing more), so that
# `cmake --install build/release` works straight after.
quietly cmake --build --preset release

# The sample's last time stamps, unless the summary (which has them) is asked for.
stamps=--stamps
for arg in "$@"; do
    [ "$arg" = --summary ] && stamps=
done
exec build/release/kqmon --box 0=examples/box0.bin --box 1=examples/box1.bin \
    --box 4=examples/box4.bin $stamps "$@"
