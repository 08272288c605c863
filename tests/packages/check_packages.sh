#!/usr/bin/env bash
# Checks the release packages that cpack made (see docs/packaging.md):
#   libkqlib1, libkqlib-dev, kqmon, python3-kqlib (.deb)
#       each one's file list and dependencies, lintian (no errors, no
#       warnings; each override with its reason), and, unpacked into a
#       scratch root, the library's exports, kqmon on the sample capture
#       and the Python package on the sample session in an empty
#       environment; installing them is install_packages.sh's
#   kqlib-<version>-win32.zip, -win64.zip
#       their file lists (bin/kqmon.exe when the build made one; kqlib.lib,
#       kqlib.def, the Python package with its DLL, docs/hosts.md), the
#       DLL's export checks against it and its kqlib.def, kqlib.lib's symbols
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
kqmon_docs="docs/kqmon.md docs/timing.md docs/session-format.md docs/sample-session.svg"
expected[kqmon]="usr/bin/kqmon
etc/kqmon/example.conf
lib/systemd/system/kqmon@.service
usr/share/bash-completion/completions/kqmon
usr/share/man/man1/kqmon.1.gz
usr/share/doc/kqmon/README.md
$(printf 'usr/share/doc/kqmon/%s\n' $kqmon_docs)
usr/share/doc/kqmon/examples/box0.bin
usr/share/doc/kqmon/examples/box1.bin
usr/share/doc/kqmon/examples/box4.bin
usr/share/doc/kqmon/examples/send_marker.c
usr/share/doc/kqmon/examples/session.idx
usr/share/doc/kqmon/examples/subscribe.py
$(doc kqmon)"
python_examples="live_box.py reaction_times.py replay_capture.py session_intervals.py"
expected[python3-kqlib]="usr/lib/python3/dist-packages/kqlib/__init__.py
usr/lib/python3/dist-packages/kqlib/_library.py
usr/lib/python3/dist-packages/kqlib/_native.py
usr/lib/python3/dist-packages/kqlib/live.py
usr/lib/python3/dist-packages/kqlib/marker.py
usr/lib/python3/dist-packages/kqlib/session.py
usr/lib/python3/dist-packages/kqlib/py.typed
usr/lib/python3/dist-packages/kqlib/libkqsession.so
$(printf 'usr/share/doc/python3-kqlib/examples/%s\n' $python_examples)
$(doc python3-kqlib)"

debs=()
for package in libkqlib1 libkqlib-dev kqmon python3-kqlib; do
    deb=$packages/${package}_${version}_$arch.deb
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
depends_on "$packages/kqmon_${version}_$arch.deb" "adduser" # its postinst makes the service's user
[ "$(dpkg-deb --ctrl-tarfile "$packages/kqmon_${version}_$arch.deb" | tar -xO ./conffiles)" = /etc/kqmon/example.conf ] ||
    fail "kqmon's conffiles does not list /etc/kqmon/example.conf alone"
depends_on "$packages/python3-kqlib_${version}_$arch.deb" "python3:any"
depends_on "$packages/python3-kqlib_${version}_$arch.deb" "libkqlib1 (>= $version)"
depends_on "$packages/python3-kqlib_${version}_$arch.deb" "libstdc++6" # libkqsession's; derived by shlibdeps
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
no_debug_sections objdump "$work/root/usr/lib/python3/dist-packages/kqlib/libkqsession.so"
# The unpacked Python package opens the sample session with its own native
# part, and with nothing set.
got=$(cd / && env -i PYTHONPATH="$work/root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, kqlib
session = kqlib.open_session(sys.argv[1])
print(len(session.events), session.summary[0]["bytes"])' "$work/root/usr/share/doc/kqmon/examples") ||
    fail "the unpacked python3-kqlib cannot open the sample session"
[ "$got" = "9 36" ] || fail "the unpacked python3-kqlib read the sample as '$got', not 9 events and 36 bytes of box 0"
bash "$tests/check_exports.sh" "$work/root/$lib/libkqlib.so.1"
bash "$tests/install/check_sample.sh" "$work/root/usr/bin/kqmon" "$examples"
for f in box0.bin box1.bin box4.bin session.idx; do
    cmp "$examples/$f" "$work/root/usr/share/doc/kqmon/examples/$f"
done
gzip -t "$work/root/usr/share/man/man1/kqmon.1.gz"
# kqmon alone comes with its user documentation, as dpkg -L shows it.
kqmon_list=$(dpkg-deb --contents "$packages/kqmon_${version}_$arch.deb")
for page in kqmon.md timing.md; do
    grep -q "/usr/share/doc/kqmon/docs/$page\$" <<<"$kqmon_list" || fail "the kqmon package lacks $page"
done
for f in README.md $kqmon_docs; do
    cmp "$root/$f" "$work/root/usr/share/doc/kqmon/$f"
done
cmp "$examples/subscribe.py" "$work/root/usr/share/doc/kqmon/examples/subscribe.py"
for f in $python_examples; do
    cmp "$examples/$f" "$work/root/usr/share/doc/python3-kqlib/examples/$f"
done
# The manual page names the sample where the package puts it.
zcat "$work/root/usr/share/man/man1/kqmon.1.gz" | grep -q '/usr/share/doc/kqmon/examples' ||
    fail "kqmon's manual page does not name /usr/share/doc/kqmon/examples"
! zcat "$work/root/usr/share/man/man1/kqmon.1.gz" | grep -q '/usr/share/doc/kqlib' ||
    fail "kqmon's manual page names /usr/share/doc/kqlib, which the packages do not have"
# ...and every file of the sample folder it names is in it.
for named in $(zcat "$work/root/usr/share/man/man1/kqmon.1.gz" | grep -o '/usr/share/doc/kqmon/examples/[A-Za-z0-9_.]*' | sort -u); do
    [ -e "$work/root$named" ] || fail "kqmon's manual page names $named, which the package does not hold"
done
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
$top/lib/kqlib.lib
$top/lib/kqlib.def
$top/lib/pkgconfig/kqlib.pc
$top/examples/Kqlib.cs
$top/python/kqlib/__init__.py
$top/python/kqlib/_library.py
$top/python/kqlib/_native.py
$top/python/kqlib/live.py
$top/python/kqlib/marker.py
$top/python/kqlib/session.py
$top/python/kqlib/py.typed
$top/python/kqlib/kqlib.dll
EOT
)
    [ -e "$builds/$flavour/kqmon.exe" ] && expected=$(printf '%s\n%s\n' "$expected" "$top/bin/kqmon.exe" | sort)
    actual=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
    same_list "$zip" "$expected" "$actual"
    unzip -q "$zip" -d "$work/$flavour"
    triple=$([ $flavour = win32 ] && echo i686 || echo x86_64)-w64-mingw32
    no_debug_sections "$triple-objdump" "$work/$flavour/$top/bin/kqlib.dll"
    bash "$tests/check_exports.sh" "$work/$flavour/$top/bin/kqlib.dll" "$work/$flavour/$top/lib/kqlib.def"
    # The Python package's DLL is the one in bin/; kqlib.lib names it and
    # its nine functions (decorated on 32 bits, plain on 64), as a linker sees them.
    cmp "$work/$flavour/$top/bin/kqlib.dll" "$work/$flavour/$top/python/kqlib/kqlib.dll"
    for f in __init__.py _library.py _native.py live.py marker.py session.py py.typed; do cmp "$root/python/kqlib/$f" "$work/$flavour/$top/python/kqlib/$f"; done
    cmp "$root/examples/Kqlib.cs" "$work/$flavour/$top/examples/Kqlib.cs"
    cmp "$root/docs/hosts.md" "$work/$flavour/$top/docs/hosts.md"
    lib_symbols=$(nm "$work/$flavour/$top/lib/kqlib.lib" 2>/dev/null | awk '$2 == "T" && $3 !~ /^(__imp_|\.)/ {print $3}' | LC_ALL=C sort | paste -sd' ')
    if [ $flavour = win32 ]; then
        want="_Get_Event@4 _Get_TStamp@4 _Get_TXDat@4 _InitBoxes@0 _KQLongAdd@8 _KQLongSub@8 _OpenBox@8 _RX_data@8 _Timeout_Check@0"
    else
        want="Get_Event Get_TStamp Get_TXDat InitBoxes KQLongAdd KQLongSub OpenBox RX_data Timeout_Check _Get_Event@4 _Get_TStamp@4 _Get_TXDat@4 _InitBoxes@0 _KQLongAdd@8 _KQLongSub@8 _OpenBox@8 _RX_data@8 _Timeout_Check@0"
    fi
    [ "$lib_symbols" = "$want" ] || fail "$zip: kqlib.lib's symbols are not the DLL's: $lib_symbols"
    cmp "$root/LICENSE" "$work/$flavour/$top/LICENSE"
    cmp "$examples/session.idx" "$work/$flavour/$top/examples/session.idx"
    echo "check_packages: $zip"
done
