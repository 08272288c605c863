#!/usr/bin/env bash
# Runs a 64-bit Windows program under Wine with a throwaway prefix kept in
# the build folder, and passes on its exit status. With KQLIB_WINE_ARCH=win32
# (what cmake/wine32-run.sh sets) it runs a 32-bit program under 32-bit Wine
# in a 32-bit prefix: the machine must be able to execute i386 code.
set -euo pipefail
if [ "${KQLIB_WINE_ARCH:-win64}" = win32 ]; then
    wine=/usr/lib/wine/wine
    [ -x "$wine" ] || { echo "wine-run: 32-bit Wine not found (Debian package wine32:i386)" >&2; exit 127; }
    export WINEARCH=win32
else
    wine=/usr/lib/wine/wine64
    [ -x "$wine" ] || wine=$(command -v wine64 || true)
    [ -n "$wine" ] || { echo "wine-run: wine64 not found (Debian package wine64)" >&2; exit 127; }
fi
wineserver=$(dirname "$wine")/wineserver
export WINEPREFIX=${KQLIB_WINEPREFIX:-$PWD/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# A server that a program starts goes away a moment after the program ends,
# and a program that connects just then fails to start ("wine client error").
# A test run therefore keeps one server, with the prefix's services started
# away from any test's output, for all its programs: --serve before the
# first, --stop after the last. It ends by itself five minutes after its last
# program should --stop never come.
if [ "${1-}" = --stop ]; then # before the prefix: stopping needs none
    "$wineserver" -k 2>/dev/null || true # none left is as good
    exit 0
fi
mkdir -p "$WINEPREFIX"
# The first start builds the prefix; let one program at a time do that.
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
    # Let the set-up's server and services end before the first program
    # starts: one that connects as that server goes away fails to start.
    "$wineserver" -w 2>/dev/null || true
fi
exec 9>&-

if [ "${1-}" = --serve ]; then
    "$wineserver" -p300 </dev/null >/dev/null 2>&1 || true
    exec "$wine" cmd /c exit </dev/null >/dev/null 2>&1
fi
exec "$wine" "$@"
