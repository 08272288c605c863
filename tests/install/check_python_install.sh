#!/usr/bin/env bash
# Installs the Python package into fresh virtual environments without system
# site packages, as the README says (offline, with pip's build isolation:
# the package builds with its own backend and nothing else), from a copy of
# the source tree whose build/release holds the built libraries, as after
# ./run.sh: with nothing set, the README's Python example prints what the
# README shows and the sample session opens, both through the libraries the
# wheel carried. From a tree with no build, the pure wheel finds them in an
# install prefix through KQLIB_LIBRARY. Each interpreter given, and every
# pyenv interpreter of 3.9 or later found under ~/.pyenv, is tried: none of
# them has numpy, pip's wheel or setuptools to lean on. Last, the README's
# steps as written with the first interpreter (a virtual environment with
# system site packages): where that Python has pandas, to_dataframe() works.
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

# A copy of the source tree's Python folder, and of build/release as
# ./run.sh leaves it (libkqlib.so a link to the versioned file), or none.
tree() { # tree FOLDER WITH_BUILD
    rm -rf "$1" && mkdir -p "$1" && cp -r "$source/python" "$1/python"
    if [ "$2" = yes ]; then
        mkdir -p "$1/build/release"
        cp "$work/prefix/lib/libkqsession.so" "$work/prefix/lib/libkqlib.so.1" "$1/build/release/"
        ln -s libkqlib.so.1 "$1/build/release/libkqlib.so"
    fi
}
# Run from the source root, where the example finds its capture, with
# nothing set; the package imported is the installed one.
bare() { (cd "$source" && env -u KQLIB_LIBRARY -u KQSESSION_LIBRARY -u PYTHONPATH "$@"); }
check_session='
import sys, kqlib, kqlib._native
assert kqlib.__file__.startswith(sys.prefix), "kqlib was not imported from the virtual environment"
for name, path in (("libkqlib", kqlib.load().path), ("libkqsession", kqlib._native.native()._name)):
    assert path.startswith(sys.prefix) == (sys.argv[1] == "carried"), f"{name} loaded from {path}"
session = kqlib.open_session("examples")
assert len(session.events) == 9 and session.summary[0]["bytes"] == 36, session
'

for python in "${interpreters[@]}"; do
    venv=$work/venv-$(basename "$(dirname "$(dirname "$python")")")-$RANDOM
    tree "$work/tree" yes
    "$python" -m venv "$venv"
    listing() { find "$work/tree" ! -path '*/__pycache__*' | sort; }
    before=$(listing)
    "$venv/bin/python" -m pip install --quiet --no-index "$work/tree/python"
    [ "$(listing)" = "$before" ] || { echo "check_python_install: pip wrote into the source tree:
$(diff <(echo "$before") <(listing))" >&2; exit 1; }
    bare "$venv/bin/python" "$work/example.py" >"$work/output.txt"
    diff -u "$work/expected.txt" "$work/output.txt"
    bare "$venv/bin/python" -c "$check_session" carried
    # Without system site packages, where this Python has pandas, the venv
    # does not: to_dataframe() says how to get it there.
    if "$python" -c 'import pandas' 2>/dev/null; then
        said=$(bare "$venv/bin/python" -c 'import kqlib; kqlib.open_session("examples").to_dataframe()' 2>&1) &&
            { echo "check_python_install: to_dataframe() worked in a venv without pandas" >&2; exit 1; }
        grep -q -- '--system-site-packages' <<<"$said" ||
            { echo "check_python_install: to_dataframe() without pandas in a venv said: $said" >&2; exit 1; }
    fi

    tree "$work/tree" no
    rm -rf "$venv" && "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --no-index "$work/tree/python"
    ! ls "$venv"/lib/python*/site-packages/kqlib/*.so >/dev/null 2>&1 ||
        { echo "check_python_install: a tree with no build gave a wheel with libraries" >&2; exit 1; }
    bare env KQLIB_LIBRARY="$work/prefix/lib/libkqlib.so" "$venv/bin/python" -c "$check_session" prefix
    echo "check_python_install: $python: README example and a session ran on the installed package, with the libraries carried and from a prefix"
done

# The README's steps as written, in a copy of the tree after ./run.sh.
python=${interpreters[0]}
tree "$work/readme" yes
steps=$(sed -n '/^```sh$/,/^```$/p' <<<"$section" | sed '1d;$d' | grep -v '^\./run\.sh')
grep -q -- '--system-site-packages' <<<"$steps" || { echo "check_python_install: the README's venv has no system site packages" >&2; exit 1; }
cp -r "$source/examples" "$work/readme/examples"
(cd "$work/readme" && env -u KQLIB_LIBRARY -u KQSESSION_LIBRARY PATH="$(dirname "$python"):$PATH" bash -euc "$steps
python -c '$check_session' carried
if '$python' -c 'import pandas' 2>/dev/null; then
    python -c 'import kqlib; frame = kqlib.open_session(\"examples\").to_dataframe(); assert len(frame) == 9, frame'
    echo \"check_python_install: the README's steps: to_dataframe() with the system's pandas\"
fi")
