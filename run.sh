#!/usr/bin/env bash
# Builds kqlib and kqmon, then replays the sample capture of boxes 0, 1 and 4
# through kqmon and prints their events and last time stamps.
set -euo pipefail
cd "$(dirname "$0")"
. tools/require-packages.sh
require_packages cmake:cmake ninja:ninja-build g++:g++ pkg-config:pkg-config \
    /usr/include/gtest/gtest.h:libgtest-dev /usr/src/googletest/CMakeLists.txt:googletest
cmake --preset default >/dev/null
cmake --build --preset default --target kqmon >/dev/null
exec build/default/kqmon --box 0=examples/box0.bin --box 1=examples/box1.bin \
    --box 4=examples/box4.bin --stamps "$@"
