#!/usr/bin/env bash
# Installs the built library into a scratch prefix, checks the files a host
# needs are there, then builds and runs a C host against them.
set -euo pipefail
build=$1
here=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/kqlib.h lib/libkqlib.so lib/cmake/kqlib/kqlibConfig.cmake lib/pkgconfig/kqlib.pc; do
    [ -e "$prefix/$f" ] || { echo "check_install: missing $f" >&2; exit 1; }
done
ls "$prefix"/lib/libkqlib.so.1* >/dev/null

cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DHOST_SOURCE="$here/../c_host.c" >/dev/null
cmake --build "$work/build" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$work/build/host_cmake"
LD_LIBRARY_PATH=$prefix/lib "$work/build/host_pkgconfig"
echo "check_install: find_package and pkg-config hosts ran"
