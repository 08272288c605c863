#!/usr/bin/env bash
# ./run.sh, the README's first command, in a copy of the source tree: it
# prints the sample's events, takes kqmon's options (--summary included),
# leaves a build that `cmake --install` installs whole, and when the build
# fails it shows the compiler's errors.
#   run_sh_test.sh SOURCE_DIR KQMON
set -euo pipefail
source=$1 kqmon=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "run_sh_test: $*" >&2; exit 1; }

# The source's files as they are now, without its builds: what .gitignore
# names is left out, read here rather than by git, so that a tree unpacked
# from a source tarball (no .git) is copied the same way as a checkout.
copy=(--anchored --exclude=./.git)
while read -r pattern; do
    case $pattern in '' | '#'*) continue ;; esac
    pattern=${pattern%/}
    case $pattern in
        /*) copy+=(--anchored "--exclude=.$pattern") ;;
        *) copy+=(--no-anchored "--exclude=$pattern") ;;
    esac
done <"$source/.gitignore"
tar -C "$source" "${copy[@]}" -cf - . | tar -xf - -C "$work"
cd "$work"

./run.sh --no-time | diff -u examples/expected.table - || fail "./run.sh prints other events than the sample's"
# What docs/python.md points at after ./run.sh.
for built in build/release/libkqlib.so build/release/libkqsession.so; do
    [ -f "$built" ] || fail "./run.sh did not build $built"
done
sample=(--box 0=examples/box0.bin --box 1=examples/box1.bin --box 4=examples/box4.bin)
"$kqmon" "${sample[@]}" --summary --no-time >expected-summary
./run.sh --summary --no-time | diff -u expected-summary - || fail "./run.sh --summary differs from kqmon's summary"

# The README's install works straight after ./run.sh: the build holds
# everything it installs, and the manual page names the sample where it went.
cmake --install build/release --prefix "$work/opt/kqlib" >install.log 2>&1 ||
    fail "cmake --install after ./run.sh fails:
$(cat install.log)"
for f in bin/kqmon lib/libkqlib.so.1 lib/libkqlib.a include/kqlib.h share/man/man1/kqmon.1.gz \
    share/doc/kqlib/examples/session.idx share/bash-completion/completions/kqmon; do
    [ -e "$work/opt/kqlib/$f" ] || fail "the install after ./run.sh lacks $f"
done
zcat "$work/opt/kqlib/share/man/man1/kqmon.1.gz" | grep -qF "$work/opt/kqlib/share/doc/kqlib/examples" ||
    fail "the installed manual page does not name $work/opt/kqlib/share/doc/kqlib/examples"

echo 'int deliberately_broken = ;' >>interface/kqlib.cpp
if ./run.sh >out 2>err; then
    fail "./run.sh succeeded with a broken source"
fi
grep -q 'kqlib\.cpp.*error' err || fail "./run.sh does not show the compile error; it printed:
$(cat err)"
[ ! -s out ] || fail "./run.sh printed events from a failed build"
echo "run_sh_test: ./run.sh prints the sample, takes --summary, leaves a build that installs, shows a compile error"
