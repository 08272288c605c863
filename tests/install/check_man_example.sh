#!/usr/bin/env bash
# Runs the first example of an installed kqmon manual page as written (the
# sample: its captures, then the recorded session summed up), with the
# installed kqmon first on PATH, and compares the summary it ends with.
#   check_man_example.sh MANPAGE.gz BIN_DIR EXAMPLES_SOURCE_DIR
set -euo pipefail
page=$1 bin=$2 examples=$3
fail() { echo "check_man_example: $*" >&2; exit 1; }
example=$(zcat "$page" |
    awk '/^\.SH EXAMPLES/ { s = 1 } s && /^\.EX/ { e = 1; next } e && /^\.EE/ { exit } e' |
    sed 's/\\-/-/g; s/\\e/\\/g')
[ "$(grep -c '^kqmon ' <<<"$example")" -ge 2 ] || fail "no sample example in $page:
$example"
out=$(cd / && PATH=$bin:$PATH bash -euo pipefail -c "$example") || fail "the example of $page fails:
$example"
tail -n "$(wc -l <"$examples/expected-summary.table")" <<<"$out" |
    diff -u "$examples/expected-summary.table" - || fail "the example's replay summary differs"
echo "check_man_example: $page's example runs as written"
