#!/usr/bin/env bash
# Builds and runs every test: the native library, the 32- and 64-bit Windows
# DLLs (64-bit under Wine), the sanitizer build with a bounded fuzzing run,
# the Python package (with Debian's /usr/bin/python3, which may not be the
# first python3 on PATH) and a brief run of the benchmarks.
# Installs what it needs from Debian's packages when run as root.
set -euo pipefail
cd "$(dirname "$0")"
. tools/require-packages.sh

require_packages cmake:cmake ninja:ninja-build g++:g++ clang++:clang pkg-config:pkg-config \
    /usr/src/googletest/CMakeLists.txt:googletest /usr/include/gtest/gtest.h:libgtest-dev \
    /usr/include/benchmark/benchmark.h:libbenchmark-dev \
    /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev \
    i686-w64-mingw32-g++-posix:g++-mingw-w64-i686 x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64 \
    /usr/lib/wine/wine64:wine64 flock:util-linux \
    /usr/bin/python3:python3 /usr/lib/python3/dist-packages/pytest/__init__.py:python3-pytest \
    /usr/lib/python3/dist-packages/setuptools/__init__.py:python3-setuptools \
    /usr/lib/python3/dist-packages/serial/__init__.py:python3-serial \
    /usr/lib/python3.11/ensurepip/__init__.py:python3-venv

# The benchmarks are built optimised and run once, briefly, to prove they work;
# their figures are not checked.
echo "== bench"
cmake --preset bench
cmake --build --preset bench
build/bench/kqlib_bench --benchmark_min_time=0.01 >/dev/null

# Native last, so the run ends in the summary of the main suite.
for preset in win32 win64 asan default; do
    echo "== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
