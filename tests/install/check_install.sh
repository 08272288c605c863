#!/usr/bin/env bash
# Installs the build into a scratch prefix (stripped, as packages are), checks
# the files a host needs are there, moves the tree elsewhere and runs the
# installed kqmon and C hosts built against the moved tree, all in an empty
# environment.
#   check_install.sh BUILD_DIR TESTS_DIR EXAMPLES_DIR
set -euo pipefail
build=$1 tests=$2 examples=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/installed" --strip >/dev/null
# The manual page names the sample where this install put it.
bash "$tests/install/check_man_example.sh" "$work/installed/share/man/man1/kqmon.1.gz" \
    "$work/installed/bin" "$examples"
mv "$work/installed" "$work/moved"
prefix=$work/moved

for f in include/kqlib.h lib/libkqlib.so lib/libkqlib.so.1 lib/libkqlib.a lib/cmake/kqlib/kqlibConfig.cmake \
    lib/pkgconfig/kqlib.pc bin/kqmon share/man/man1/kqmon.1.gz \
    share/doc/kqlib/README.md share/doc/kqlib/docs/abi.md share/doc/kqlib/LICENSE \
    share/doc/kqlib/examples/session.idx share/bash-completion/completions/kqmon; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
for f in "$prefix/lib/libkqlib.so.1" "$prefix/bin/kqmon"; do
    ! readelf -S --wide "$f" | grep -q '\.debug_' || fail "$f carries debug sections"
done
bash "$tests/check_exports.sh" "$prefix/lib/libkqlib.so.1"
bash "$tests/install/check_sample.sh" "$prefix/bin/kqmon" "$examples"

# Hosts built against the moved tree: with CMake, and with the README's
# pkg-config line plus a RUNPATH of their own.
cmake -S "$tests/install" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DHOST_SOURCE="$tests/c_host.c" >/dev/null
cmake --build "$work/build" >/dev/null
env -i "$work/build/host_cmake"
env -i "$work/build/host_cmake_static"
! readelf -d "$work/build/host_cmake_static" | grep -q 'NEEDED.*libkqlib' || fail "kqlib::kqlib_static links libkqlib.so"
env -i "$work/build/host_pkgconfig"
cc -o "$work/host_cc" "$tests/c_host.c" \
    $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs kqlib) -Wl,-rpath,"$prefix/lib"
env -i "$work/host_cc"
cc -static -o "$work/host_static" "$tests/c_host.c" \
    $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --static --cflags --libs kqlib)
! readelf -d "$work/host_static" | grep -q NEEDED || fail "the --static host needs shared libraries"
env -i "$work/host_static"
echo "check_install: a moved install runs kqmon and find_package, pkg-config, cc and static hosts"
