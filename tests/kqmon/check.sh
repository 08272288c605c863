# Sourced by kqmon's shell tests: a scratch folder removed at exit, and
# check NAME COMMAND..., which prints ok or FAIL and counts the failures.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # name, command...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
