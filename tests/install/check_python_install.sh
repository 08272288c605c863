#!/usr/bin/env bash
# Installs the built library into a scratch prefix and the Python package
# into a fresh virtual environment, both as the README says, then runs the
# README's Python example against them and compares with the output the
# README shows.
#   check_python_install.sh BUILD_DIR SOURCE_DIR PYTHON
set -euo pipefail
build=$1 source=$2 python=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# pip builds in the folder it is given; a copy keeps the source tree clean.
cp -r "$source/python" "$work/package"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation "$work/package"

# The README's Python section: its python block, and the text block it prints.
section=$(sed -n '/^## Python/,/^## /p' "$source/README.md")
block() { sed -n "/^\`\`\`$1\$/,/^\`\`\`\$/p" <<<"$section" | sed '1d;$d'; }
block python > "$work/example.py"
block text > "$work/expected.txt"
[ -s "$work/example.py" ] && [ -s "$work/expected.txt" ] || { echo "check_python_install: no example in README" >&2; exit 1; }

# From the source root, where the example finds its capture; the package
# imported is the installed one (the source tree's is under python/).
cd "$source"
KQLIB_LIBRARY=$work/prefix/lib/libkqlib.so "$work/venv/bin/python" "$work/example.py" > "$work/output.txt"
diff -u "$work/expected.txt" "$work/output.txt"
"$work/venv/bin/python" -c 'import kqlib, sys; sys.exit(not kqlib.__file__.startswith(sys.prefix))' ||
    { echo "check_python_install: kqlib was not imported from the virtual environment" >&2; exit 1; }
echo "check_python_install: README example ran on the installed package and library"
