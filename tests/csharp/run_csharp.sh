#!/usr/bin/env bash
# Compiles examples/Kqlib.cs with the walk-through using Debian's mono
# (mono-mcs) and runs it against the library just built: DllImport("kqlib")
# finds libkqlib.so through LD_LIBRARY_PATH, as on a lab's Linux machine.
#   run_csharp.sh LIBRARY_FILE SOURCE_DIR WORK_DIR
set -euo pipefail
library=$1 source=$2 work=$3
for tool in mcs:mono-mcs mono:mono-runtime; do
    command -v "${tool%%:*}" >/dev/null ||
        { echo "run_csharp: ${tool%%:*} not found (Debian package ${tool#*:})" >&2; exit 1; }
done
mkdir -p "$work"
mcs -nologo -warnaserror -out:"$work/walk_through.exe" "$source/examples/Kqlib.cs" \
    "$source/tests/csharp/WalkThrough.cs"
LD_LIBRARY_PATH=$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} mono "$work/walk_through.exe"
