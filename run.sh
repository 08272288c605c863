#!/usr/bin/env bash
# Builds kqlib and kqmon (release preset: no test framework needed), then
# replays the sample capture of boxes 0, 1 and 4 through kqmon and prints
# their events and last time stamps.
set -euo pipefail
cd "$(dirname "$0")"
. tools/require-packages.sh
require_packages cmake:cmake ninja:ninja-build g++:g++
cmake --preset release >/dev/null
cmake --build --preset release --target kqmon >/dev/null
exec build/release/kqmon --box 0=examples/box0.bin --box 1=examples/box1.bin \
    --box 4=examples/box4.bin --stamps "$@"
