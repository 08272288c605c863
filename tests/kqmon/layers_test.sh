#!/usr/bin/env bash
# kqmon's layers are kept by its libraries' include folders (each exports
# only its own), which only holds while includes name bare files: a path
# ("../loop/Monitor.h", "output/Printer.h") would reach any layer.
#   layers_test.sh SOURCE_DIR
set -euo pipefail
cd "$1/tools/kqmon"
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' --include='*.h' --include='*.cpp' .; then
    echo "layers_test: the includes above name a path; name the file alone and link its layer" >&2
    exit 1
fi
