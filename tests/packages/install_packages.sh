#!/usr/bin/env bash
# Installs the four Debian packages on this machine with dpkg -i, as a user
# would, and uses them as the README says: a C host built with pkg-config
# (and linked statically with --static) and with CMake's find_package, kqmon
# and its manual page, the manual's examples as written, Debian's Python
# importing kqlib. Then removes and purges them, and checks that none of
# their files is left. Needs root; one run at a time on a machine, and it
# refuses to touch packages of these names that it did not install.
#   install_packages.sh PACKAGE_DIR BUILD_ROOT
set -euo pipefail
packages=$(cd "$1" && pwd) builds=$2
tests=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$tests/.." && pwd)
version=$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.*)$/\1/p' "$builds/deb/CMakeCache.txt")
arch=$(dpkg --print-architecture)
names=(libkqlib1 libkqlib-dev kqmon python3-kqlib)
debs=("$packages/libkqlib1_${version}_$arch.deb" "$packages/libkqlib-dev_${version}_$arch.deb"
    "$packages/kqmon_${version}_$arch.deb" "$packages/python3-kqlib_${version}_all.deb")
fail() { echo "install_packages: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root, to install the packages with dpkg -i"

exec 8>/tmp/kqlib-install-packages.lock
flock 8
installed() { dpkg-query -W -f '${db:Status-Status} ${Package}\n' "${names[@]}" 2>/dev/null | grep -v '^not-installed' || true; }
# The package makes a system user, which Debian leaves on purge; one this
# test made goes with the test.
user_before=$(getent passwd kqmon || true)
[ -z "$(installed)" ] || fail "already on this machine, not installed by this test:
$(installed)
(remove them with: dpkg --purge ${names[*]})"

# dpkg does not wait for another package manager's lock; this does.
dpkg_waiting() {
    local tries=0 out
    until out=$(dpkg "$@" 2>&1); do
        grep -q 'lock' <<<"$out" && [ $((tries += 1)) -lt 120 ] || { echo "$out" >&2; return 1; }
        sleep 5
    done
}

work=$(mktemp -d)
files=$work/files
cleanup() {
    [ -z "$(installed)" ] || dpkg_waiting --purge "${names[@]}" || true
    if [ -z "$user_before" ] && getent passwd kqmon >/dev/null; then
        deluser --system kqmon >/dev/null 2>&1 || true
        delgroup --system kqmon >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# What the packages put on the machine, folders aside.
for deb in "${debs[@]}"; do
    dpkg-deb --contents "$deb" | grep -v '^d' |
        awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ *\./, ""); sub(/ -> .*/, ""); print }'
done >"$files"

dpkg_waiting -i "${debs[@]}"
echo "install_packages: installed ${names[*]}"

# A C host: pkg-config names no folder of the system's, and the static link
# takes libkqlib.a and needs no shared library at all.
flags=$(pkg-config --cflags --libs kqlib | sed "s/ *$//") # it ends in a space
[ "$flags" = -lkqlib ] || fail "pkg-config --cflags --libs kqlib prints '$flags', not -lkqlib"
cc -o "$work/host" "$tests/c_host.c" $flags
env -i "$work/host"
cc -static -o "$work/host_static" "$tests/c_host.c" $(pkg-config --static --cflags --libs kqlib)
! readelf -d "$work/host_static" | grep -q NEEDED || fail "the --static host needs shared libraries"
env -i "$work/host_static"
# ...and with CMake, the shared library and the archive.
cmake -S "$tests/install" -B "$work/cmake" -G Ninja -DHOST_SOURCE="$tests/c_host.c" >/dev/null
cmake --build "$work/cmake" >/dev/null
env -i "$work/cmake/host_cmake"
! readelf -d "$work/cmake/host_cmake_static" | grep -q 'NEEDED.*libkqlib' ||
    fail "the host linked with kqlib::kqlib_static needs libkqlib.so"
env -i "$work/cmake/host_cmake_static"

# kqmon, its manual page, and the manual's first example as written (the
# sample: the captures, then the recorded session summed up).
kqmon --help >/dev/null
[ "$(kqmon --version | head -1)" = "kqmon $version" ] || fail "kqmon --version: $(kqmon --version)"
MANPAGER=cat man kqmon 2>/dev/null | grep -q '^NAME' || fail "man kqmon shows no page"
for page in kqmon.md timing.md; do
    dpkg -L kqmon | grep -q "/$page\$" || fail "dpkg -L kqmon does not list $page"
done
bash "$tests/install/check_man_example.sh" /usr/share/man/man1/kqmon.1.gz /usr/bin "$root/examples"

# Debian's Python finds the package and, through the loader's cache, the
# library, with nothing set.
got=$(cd / && env -i /usr/bin/python3 -c '
import kqlib
kqlib.open_box(1)
kqlib.feed(1, bytes([0xE9, 1, 0, 0, 0]))
print(kqlib.__version__, [(e.box, e.kind, e.line, e.value) for e in kqlib.events()])')
[ "$got" = "$version [(1, 4, 0, 1000), (1, 2, 1, 1)]" ] || fail "python3 with kqlib printed '$got'"
echo "install_packages: pkg-config ($flags), --static, find_package, kqmon, man, the manual's example, python3"

# kqmon as a service: the unit as installed passes systemd's checks, the
# package made its user, and the unit's command records a rig as that user.
systemd-analyze verify /lib/systemd/system/kqmon@.service ||
    fail "systemd-analyze verify finds fault with kqmon@.service"
id -nG kqmon | tr ' ' '\n' | grep -qx dialout || fail "the package's user kqmon is not in dialout"
[ "$(dpkg-query -W -f '${Conffiles}' kqmon | awk 'NF {print $1}')" = /etc/kqmon/example.conf ] ||
    fail "/etc/kqmon/example.conf is not kqmon's conffile"
/usr/bin/python3 "$tests/packages/check_service.py"
echo "install_packages: kqmon@.service verified, its command run as kqmon"

# Removed, then purged: nothing of theirs is left.
dpkg_waiting --remove "${names[@]}"
dpkg_waiting --purge "${names[@]}"
[ -z "$(installed)" ] || fail "still known to dpkg after purging:
$(installed)"
left=$(while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <"$files")
[ -z "$left" ] || fail "left on the machine after purging:
$left"
for name in "${names[@]}"; do
    [ ! -e "/usr/share/doc/$name" ] || fail "/usr/share/doc/$name is left after purging"
done
! ldconfig -p | grep -q libkqlib || fail "the loader's cache still lists libkqlib"
echo "install_packages: removed and purged, nothing left"
