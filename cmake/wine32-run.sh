#!/usr/bin/env bash
# cmake/wine-run.sh for 32-bit Windows programs: 32-bit Wine, a 32-bit prefix.
KQLIB_WINE_ARCH=win32 exec "$(dirname "$0")/wine-run.sh" "$@"
