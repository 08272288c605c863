#!/usr/bin/env bash
# Runs a 64-bit Windows program under Wine with a throwaway prefix kept in
# the build folder, and passes on its exit status.
set -euo pipefail
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || true)
[ -n "$wine" ] || { echo "wine-run: wine64 not found (Debian package wine64)" >&2; exit 127; }
export WINEPREFIX=${KQLIB_WINEPREFIX:-$PWD/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# The first start builds the prefix; let one program at a time do that.
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
    # Let the set-up's server and services end before the first program
    # starts: one that connects as that server goes away fails to start.
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
fi
exec 9>&-
exec "$wine" "$@"
