#!/usr/bin/env bash
# Checks the release packages that cpack made (see docs/packaging.md):
#   libkqlib1, libkqlib-dev, kqmon, python3-kqlib (.deb)
#       each one's file list and dependencies, lintian (no errors, no
#       warnings; each override with its reason), and, unpacked into a
#       scratch root, the library's exports and kqmon on the sample capture
#       in an empty environment; installing them is install_packages.sh's
#   kqlib-<version>-win32.zip, -win64.zip
#       their file lists (bin/kqmon.exe when the build made one) and the
#       DLL's export checks
#   check_packages.sh PACKAGE_DIR BUILD_ROOT
set -euo pipefail
packages=$1 builds=$2
tests=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$tests/.." && pwd)
examples=$root/examples
version=$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.*)$/\1/p' "$builds/deb/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_packages: $*" >&2; exit 1; }
same_list() { # what, expected, actual
    [ "$2" = "$3" ] || fail "$1 holds other files than expected:
$(diff <(echo "$2") <(echo "$3") || true)"
}
no_debug_sections() { # objdump, file
    ! "$1" -h "$2" | grep -q '\.debug_' || fail "$2 carries debug sections"
}
# Rows read "-rw-r--r-- root/root 5976 2026-12-14 19:19 ./usr/include/kqlib.h".
deb_files() {
    dpkg-deb --contents "$1" | grep -v '^d' |
        awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ *\.\//, ""); print }' | sort
}
depends_on() { # deb, what the Depends field must hold
    local depends
    depends=$(dpkg-deb -f "$1" Depends)
    [[ $depends == *"$2"* ]] || fail "$1: Depends '$depends' lacks '$2'"
}

# --- Debian packages
arch=$(dpkg --print-architecture)
lib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
doc() { printf 'usr/share/doc/%s/changelog.gz\nusr/share/doc/%s/copyright\n' "$1" "$1"; }
declare -A expected
expected[libkqlib1]="$lib/libkqlib.so.1 -> libkqlib.so.$version
$lib/libkqlib.so.$version
usr/share/lintian/overrides/libkqlib1
$(doc libkqlib1)"
expected[libkqlib-dev]="usr/include/kqlib.h
$lib/cmake/kqlib/kqlibConfig.cmake
$lib/cmake/kqlib/kqlibConfigVersion.cmake
$lib/cmake/kqlib/kqlibTargets-release.cmake
$lib/cmake/kqlib/kqlibTargets.cmake
$lib/libkqlib.a
$lib/libkqlib.so -> libkqlib.so.1
$lib/pkgconfig/kqlib.pc
usr/share/doc/libkqlib-dev/README.md
$(cd "$root" && find docs -type f | sed 's|^|usr/share/doc/libkqlib-dev/|')
$(doc libkqlib-dev)"
expected[kqmon]="usr/bin/kqmon
usr/share/bash-completion/completions/kqmon
usr/share/man/man1/kqmon.1.gz
usr/share/doc/kqmon/examples/box0.bin
usr/share/doc/kqmon/examples/box1.bin
usr/share/doc/kqmon/examples/box4.bin
usr/share/doc/kqmon/examples/session.idx
$(doc kqmon)"
expected[python3-kqlib]="usr/lib/python3/dist-packages/kqlib/__init__.py
usr/lib/python3/dist-packages/kqlib/_library.py
usr/lib/python3/dist-packages/kqlib/py.typed
$(doc python3-kqlib)"

debs=()
for package in libkqlib1 libkqlib-dev kqmon python3-kqlib; do
    deb=$packages/${package}_${version}_$([ $package = python3-kqlib ] && echo all || echo "$arch").deb
    [ -f "$deb" ] || fail "no $deb"
    same_list "$deb" "$(sort <<<"${expected[$package]}")" "$(deb_files "$deb")"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: version is not $version"
    debs+=("$deb")
    dpkg-deb -x "$deb" "$work/root"
done
depends_on "$packages/libkqlib-dev_${version}_$arch.deb" "libkqlib1 (= $version)"
depends_on "$packages/kqmon_${version}_$arch.deb" "libkqlib1 (= $version)"
depends_on "$packages/kqmon_${version}_$arch.deb" "libc6" # derived by shlibdeps
depends_on "$packages/kqmon_${version}_$arch.deb" "libzmq5" # --publish; derived by shlibdeps
depends_on "$packages/python3-kqlib_${version}_all.deb" "python3:any"
depends_on "$packages/python3-kqlib_${version}_all.deb" "libkqlib1 (>= $version)"
dpkg-deb --ctrl-tarfile "$packages/libkqlib1_${version}_$arch.deb" | tar -xO ./shlibs |
    grep -qx "libkqlib 1 libkqlib1 (>= $version)" || fail "libkqlib1's shlibs does not name libkqlib1"

report=$(lintian --fail-on error,warning "${debs[@]}" 2>&1) || fail "lintian reports errors or warnings:
$report"
# Every tag overridden is there for a reason, written on the line above it.
for overrides in "$root"/cmake/debian/*.lintian-overrides; do
    awk -v file="$overrides" '!/^#/ && NF && prev !~ /^# ./ { print file ": no reason above: " $0; bad = 1 }
        { prev = $0 } END { exit bad }' "$overrides" >&2 || fail "an override without its reason"
done
echo "check_packages: lintian, no errors or warnings on ${#debs[@]} packages"

no_debug_sections objdump "$work/root/$lib/libkqlib.so.$version"
no_debug_sections objdump "$work/root/usr/bin/kqmon"
bash "$tests/check_exports.sh" "$work/root/$lib/libkqlib.so.1"
bash "$tests/install/check_sample.sh" "$work/root/usr/bin/kqmon" "$examples"
for f in box0.bin box1.bin box4.bin session.idx; do
    cmp "$examples/$f" "$work/root/usr/share/doc/kqmon/examples/$f"
done
gzip -t "$work/root/usr/share/man/man1/kqmon.1.gz"
echo "check_packages: ${debs[*]}"

# --- Windows zips
for flavour in win32 win64; do
    zip=$packages/kqlib-$version-$flavour.zip
    [ -f "$zip" ] || fail "no $zip"
    top=kqlib-$version-$flavour
    expected=$(sort <<EOT
$top/LICENSE
$top/README.md
$(cd "$root" && find docs -type f | sed "s|^|$top/|")
$top/bin/kqlib.dll
$top/examples/box0.bin
$top/examples/box1.bin
$top/examples/box4.bin
$top/examples/session.idx
$top/include/kqlib.h
$top/lib/cmake/kqlib/kqlibConfig.cmake
$top/lib/cmake/kqlib/kqlibConfigVersion.cmake
$top/lib/cmake/kqlib/kqlibTargets-release.cmake
$top/lib/cmake/kqlib/kqlibTargets.cmake
$top/lib/libkqlib.dll.a
$top/lib/pkgconfig/kqlib.pc
EOT
)
    [ -e "$builds/$flavour/kqmon.exe" ] && expected=$(printf '%s\n%s\n' "$expected" "$top/bin/kqmon.exe" | sort)
    actual=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
    same_list "$zip" "$expected" "$actual"
    unzip -q "$zip" -d "$work/$flavour"
    triple=$([ $flavour = win32 ] && echo i686 || echo x86_64)-w64-mingw32
    no_debug_sections "$triple-objdump" "$work/$flavour/$top/bin/kqlib.dll"
    bash "$tests/check_exports.sh" "$work/$flavour/$top/bin/kqlib.dll"
    cmp "$root/LICENSE" "$work/$flavour/$top/LICENSE"
    cmp "$examples/session.idx" "$work/$flavour/$top/examples/session.idx"
    echo "check_packages: $zip"
done
