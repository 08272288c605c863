#!/usr/bin/env bash
# Builds kqlib inside another project (add_subdirectory) and installs that
# project: none of kqlib's files may come along unless the parent asks for
# them with KQLIB_INSTALL=ON.
#   check_subproject.sh SOURCE_DIR TESTS_DIR
set -euo pipefail
source=$1 tests=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_subproject: $*" >&2; exit 1; }

cmake -S "$tests/install/parent" -B "$work/build" -G Ninja -DKQLIB_SOURCE="$source" \
    -DHOST_SOURCE="$tests/c_host.c" >/dev/null
cmake --build "$work/build" >/dev/null
cmake --install "$work/build" --prefix "$work/default" >/dev/null
installed=$(cd "$work/default" && find . -type f -o -type l | sort)
[ "$installed" = ./bin/parent_host ] || fail "the parent's install holds more than its program:
$installed"

cmake "$work/build" -DKQLIB_INSTALL=ON >/dev/null
cmake --install "$work/build" --prefix "$work/asked" >/dev/null
[ -e "$work/asked/include/kqlib.h" ] || fail "KQLIB_INSTALL=ON installs no header"
echo "check_subproject: kqlib inside a parent installs nothing unless asked"
