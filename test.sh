#!/usr/bin/env bash
# Builds and runs every test: the native library and kqmon, the 32- and
# 64-bit Windows DLLs (64-bit programs run under Wine; the 32-bit DLL's code
# runs on a CPU emulator in the native suite), the sanitizer build with a
# bounded fuzzing run, the Python package (with Debian's /usr/bin/python3,
# which may not be the first python3 on PATH), a brief run of the
# benchmarks with the check of the library's instruction counts against
# their ceilings, and the release packages (built and checked).
# Installs what it needs from Debian's packages when run as root.
set -euo pipefail
cd "$(dirname "$0")"
. tools/require-packages.sh

require_packages cmake:cmake ninja:ninja-build g++:g++ clang++:clang pkg-config:pkg-config \
    /usr/src/googletest/CMakeLists.txt:googletest /usr/include/gtest/gtest.h:libgtest-dev \
    /usr/include/benchmark/benchmark.h:libbenchmark-dev \
    i686-w64-mingw32-g++-posix:g++-mingw-w64-i686 x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64 \
    /usr/lib/wine/wine64:wine64 flock:util-linux prlimit:util-linux valgrind:valgrind \
    /usr/bin/python3:python3 /usr/lib/python3/dist-packages/pytest/__init__.py:python3-pytest \
    /usr/lib/python3/dist-packages/setuptools/__init__.py:python3-setuptools \
    /usr/lib/python3/dist-packages/wheel/__init__.py:python3-wheel \
    /usr/lib/python3/dist-packages/serial/__init__.py:python3-serial \
    /usr/lib/python3.11/ensurepip/__init__.py:python3-venv \
    dpkg-shlibdeps:dpkg-dev file:file lintian:lintian unzip:unzip abidw:abigail-tools groff:groff-base \
    /usr/sbin/ser2net:ser2net \
    /usr/include/unicorn/unicorn.h:libunicorn-dev chromium:chromium
# libFuzzer's runtime, wherever this clang keeps it.
require_packages "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a):libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"

# The benchmarks are built optimised and run once, briefly, to prove they work;
# their times are not checked. The instruction counts are exact, and are (the
# library's, and kqmon's printing against a printf host).
echo "== bench"
cmake --preset bench
cmake --build --preset bench
build/bench/kqlib_bench --benchmark_min_time=0.01 >/dev/null
bench/instructions.sh
# kqmon's printing against a host that printfs the same fields.
bench/output.sh

# The Windows workflows build the DLLs, their tests and their zips. The
# native suite below runs the 32-bit build/win32/kqlib.dll built here on the
# emulator (without it those tests fail).
for preset in win32 win64; do
    echo "== $preset"
    cmake --workflow --preset "$preset"
    ctest --preset "$preset"
done

echo "== asan"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan

echo "== packages"
cmake --workflow --preset deb
bash tests/packages/check_packages.sh build/packages build

# Native last, so the run ends in the summary of the main suite.
echo "== default"
cmake --preset default
cmake --build --preset default
ctest --preset default
