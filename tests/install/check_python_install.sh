#!/usr/bin/env bash
# Installs the built library into a scratch prefix and the Python package
# into fresh virtual environments without system site packages, both as the
# README says (offline, with pip's build isolation: the package builds with
# its own backend and nothing else), then runs the README's Python example
# against them and compares with the output the README shows, and opens the
# sample session through the installed native part. Each interpreter given,
# and every pyenv interpreter of 3.9 or later found under ~/.pyenv, is
# tried: none of them has numpy, pip's wheel or setuptools to lean on.
#   check_python_install.sh BUILD_DIR SOURCE_DIR PYTHON...
set -euo pipefail
build=$1 source=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -f "$work/prefix/lib/libkqsession.so" ] || { echo "check_python_install: the install has no libkqsession.so" >&2; exit 1; }

# The README's Python section: its python block, and the text block it prints.
section=$(sed -n '/^## Python/,/^## /p' "$source/README.md")
block() { sed -n "/^\`\`\`$1\$/,/^\`\`\`\$/p" <<<"$section" | sed '1d;$d'; }
block python > "$work/example.py"
block text > "$work/expected.txt"
[ -s "$work/example.py" ] && [ -s "$work/expected.txt" ] || { echo "check_python_install: no example in README" >&2; exit 1; }

interpreters=("$@")
for found in "$HOME"/.pyenv/versions/3.*/bin/python3; do
    [ -x "$found" ] && "$found" -c 'import sys; sys.exit(sys.version_info < (3, 9))' && interpreters+=("$found")
done

for python in "${interpreters[@]}"; do
    venv=$work/venv-$(basename "$(dirname "$(dirname "$python")")")-$RANDOM
    # pip builds in the folder it is given; a copy keeps the source tree clean.
    rm -rf "$work/package" && cp -r "$source/python" "$work/package"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --no-index "$work/package"
    # From the source root, where the example finds its capture; the package
    # imported is the installed one (the source tree's is under python/).
    (cd "$source" && KQLIB_LIBRARY=$work/prefix/lib/libkqlib.so "$venv/bin/python" "$work/example.py") > "$work/output.txt"
    diff -u "$work/expected.txt" "$work/output.txt"
    (cd "$source" && KQLIB_LIBRARY=$work/prefix/lib/libkqlib.so "$venv/bin/python" -c '
import sys, kqlib
assert kqlib.__file__.startswith(sys.prefix), "kqlib was not imported from the virtual environment"
session = kqlib.open_session("examples")
assert len(session.events) == 9 and session.summary[0]["bytes"] == 36, session
')
    echo "check_python_install: $python: README example and a session ran on the installed package and library"
done
