#!/usr/bin/env bash
# Checks the release packages that cpack made (see docs/packaging.md):
#   kqlib_<version>_amd64.deb  its file list, lintian (no errors), and, unpacked
#                              into a scratch root, the library's exports and
#                              kqmon on the sample capture in an empty
#                              environment
#   kqlib-<version>-win32.zip, -win64.zip
#                              their file lists (bin/kqmon.exe when the build
#                              made one) and the DLL's export checks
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

# --- Debian package
deb=$packages/kqlib_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"
lib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expected=$(sort <<EOT
usr/bin/kqmon
usr/include/kqlib.h
$lib/cmake/kqlib/kqlibConfig.cmake
$lib/cmake/kqlib/kqlibConfigVersion.cmake
$lib/cmake/kqlib/kqlibTargets-release.cmake
$lib/cmake/kqlib/kqlibTargets.cmake
$lib/libkqlib.so -> libkqlib.so.1
$lib/libkqlib.so.1 -> libkqlib.so.$version
$lib/libkqlib.so.$version
$lib/pkgconfig/kqlib.pc
usr/share/bash-completion/completions/kqmon
usr/share/doc/kqlib/LICENSE
usr/share/doc/kqlib/README.md
usr/share/doc/kqlib/changelog.gz
usr/share/doc/kqlib/copyright
usr/share/man/man1/kqmon.1.gz
EOT
)
# Rows read "-rw-r--r-- root/root 5976 2026-12-14 19:19 ./usr/include/kqlib.h".
actual=$(dpkg-deb --contents "$deb" | grep -v '^d' |
    awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ *\.\//, ""); print }' | sort)
same_list "$deb" "$expected" "$actual"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "$deb: Depends derived by shlibdeps names no libc6: '$depends'"

# Lintian's warnings that stay, and why (see docs/packaging.md): the package holds
# the library and its development files together, as one download, so it is
# named kqlib and carries the libkqlib.so link
# (package-name-doesnt-match-sonames, link-to-shared-library-in-wrong-package);
# the library needs nothing from any other library, not even libc
# (shared-library-lacks-prerequisites); cpack's own postinst and postrm run
# ldconfig beside the package's ldconfig trigger (maintscript-calls-ldconfig).
known='link-to-shared-library-in-wrong-package|maintscript-calls-ldconfig|package-name-doesnt-match-sonames|shared-library-lacks-prerequisites'
report=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian reports errors on $deb:
$report"
unknown=$(grep -E '^[EW]: ' <<<"$report" | grep -vE ": ($known)( |$)" || true)
[ -z "$unknown" ] || fail "lintian warns of something new on $deb:
$unknown"
echo "check_packages: lintian, no errors; known warnings: $(grep -cE '^W: ' <<<"$report" || true)"

dpkg-deb -x "$deb" "$work/root"
no_debug_sections objdump "$work/root/$lib/libkqlib.so.$version"
no_debug_sections objdump "$work/root/usr/bin/kqmon"
bash "$tests/check_exports.sh" "$work/root/$lib/libkqlib.so.1"
bash "$tests/install/check_sample.sh" "$work/root/usr/bin/kqmon" "$examples"
cmp "$root/LICENSE" "$work/root/usr/share/doc/kqlib/LICENSE"
gzip -t "$work/root/usr/share/man/man1/kqmon.1.gz"
echo "check_packages: $deb"

# --- Windows zips
for flavour in win32 win64; do
    zip=$packages/kqlib-$version-$flavour.zip
    [ -f "$zip" ] || fail "no $zip"
    top=kqlib-$version-$flavour
    expected=$(sort <<EOT
$top/LICENSE
$top/README.md
$top/bin/kqlib.dll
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
    echo "check_packages: $zip"
done
