#!/usr/bin/env bash
# A differential run long enough that the emulator's translated code, which
# grows by some 300 bytes a call on one engine, would hold several hundred
# MiB: moving the DLL to a fresh engine now and then must keep memory flat.
#   long_run.sh DLL32_DIFFERENTIAL DLL
set -euo pipefail
out=$("$1" "$2" 1000000 7)
echo "$out"
peak=$(sed -nE 's/.*peak memory ([0-9]+) MiB.*/\1/p' <<<"$out")
[ -n "$peak" ] && [ "$peak" -le 128 ] || { echo "long_run: peak memory ${peak:-unknown} MiB, above 128" >&2; exit 1; }
