#!/usr/bin/env bash
# Installs the four Debian packages on this machine with dpkg -i, as a user
# would, and uses them as the README says. First the library and the Python
# package alone, as a lab PC that only runs scripts has them: Debian's
# Python opens a session and runs the packaged examples, and a C# host runs
# with the documented mono mapping to libkqlib.so.1 (without it, it cannot
# find the library: libkqlib.so is the development package's). Then the
# others: a C host built with pkg-config (and linked statically with
# --static) and with CMake's find_package, the C# host as it is, kqmon and
# its manual page, the manual's examples as written. Then removes and purges
# them, and checks that none of their files is left. Needs root; one run at a time on a machine, and it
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
    "$packages/kqmon_${version}_$arch.deb" "$packages/python3-kqlib_${version}_$arch.deb")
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

# The library and the Python package alone.
dpkg_waiting -i "${debs[0]}" "${debs[3]}"
echo "install_packages: installed libkqlib1 python3-kqlib"

# Debian's Python finds the package and, through the loader's cache, the
# library, with nothing set; and its native part, for sessions and decode.
got=$(cd / && env -i /usr/bin/python3 -c '
import sys, kqlib
kqlib.open_box(1)
kqlib.feed(1, bytes([0xE9, 1, 0, 0, 0]))
print(kqlib.__version__, [(e.box, e.kind, e.line, e.value) for e in kqlib.events()])
session = kqlib.open_session(sys.argv[1])
print(len(session.events), session.summary[0]["bytes"])
print([int(code) for code in kqlib.decode(1, bytes([0xE9, 1, 0, 0, 0])).code])' "$root/examples")
[ "$got" = "$version [(1, 4, 0, 1000), (1, 2, 1, 1)]
9 36
[1028, 517]" ] || fail "python3 with kqlib printed '$got'"
# The examples as the package holds them.
got=$(cd /usr/share/doc/python3-kqlib/examples && env -i /usr/bin/python3 replay_capture.py \
    --box 0="$root/examples/box0.bin" --box 1="$root/examples/box1.bin" --box 4="$root/examples/box4.bin" --stamps)
[ "$got" = "$(cat "$root/examples/expected.jsonl")" ] ||
    fail "the packaged replay_capture.py does not print examples/expected.jsonl"
echo "install_packages: python3 with libkqlib1 and python3-kqlib alone: the library, a session, decode, the examples"

# A C# host on the runtime package alone: DllImport("kqlib") looks for
# libkqlib.so, which libkqlib-dev holds; mono's mapping of kqlib to
# libkqlib.so.1 (docs/hosts.md) needs nothing more.
mcs -nologo -warnaserror -out:"$work/walk_through.exe" "$root/examples/Kqlib.cs" "$tests/csharp/WalkThrough.cs"
if out=$(cd / && env -i HOME="$work" mono "$work/walk_through.exe" 2>&1); then
    fail "the C# host found a libkqlib.so that libkqlib1 does not hold"
fi
grep -q DllNotFoundException <<<"$out" || fail "the C# host without libkqlib-dev failed otherwise than expected:
$out"
cat >"$work/walk_through.exe.config" <<'CONFIG'
<configuration>
  <dllmap dll="kqlib" os="linux" target="libkqlib.so.1"/>
</configuration>
CONFIG
(cd / && env -i HOME="$work" mono "$work/walk_through.exe") || fail "the C# host with the mapping to libkqlib.so.1 failed"
rm "$work/walk_through.exe.config"

dpkg_waiting -i "${debs[1]}" "${debs[2]}"
echo "install_packages: installed libkqlib-dev kqmon"
(cd / && env -i HOME="$work" mono "$work/walk_through.exe") || fail "the C# host with libkqlib-dev installed failed"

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

# The installed sample session, through the installed Python package.
got=$(cd / && env -i /usr/bin/python3 -c '
import kqlib
session = kqlib.open_session("/usr/share/doc/kqmon/examples")
print(len(session.events), session.summary[0]["bytes"])')
[ "$got" = "9 36" ] || fail "python3 read the installed sample session as '$got'"
echo "install_packages: pkg-config ($flags), --static, find_package, C#, kqmon, man, the manual's example, python3 on the installed sample"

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
