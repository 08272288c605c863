#!/usr/bin/env bash
# Builds the 32-bit kqlib.dll and the emulator's cost program, and prints the
# instructions the DLL executes per received byte and per Get_Event.
set -euo pipefail
cd "$(dirname "$0")/../.."
for preset in win32 default; do
    cmake --preset "$preset" >/dev/null
done
cmake --build --preset win32 --target kqlib >/dev/null
cmake --build --preset default --target dll32_costs >/dev/null
exec build/default/dll32_costs build/win32/kqlib.dll
