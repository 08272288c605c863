#!/usr/bin/env bash
# Colour: on a terminal unless NO_COLOR is set, never into a pipe, and as
# --color says when it is given. The terminal is a pseudo-terminal made by
# script(1).
#   color_test.sh KQMON EXAMPLES_DIR
set -uo pipefail
kqmon=$1 examples=$2
failures=0
escape=$'\033['

# case: name | environment | where the output goes (pipe or terminal) |
# options | coloured (yes or no)
cases=(
    "a pipe||pipe||no"
    "a terminal|TERM=xterm|terminal||yes"
    "a terminal with NO_COLOR|TERM=xterm NO_COLOR=1|terminal||no"
    "a terminal with NO_COLOR empty|TERM=xterm NO_COLOR=|terminal||yes"
    "a terminal with TERM=dumb|TERM=dumb|terminal||no"
    "--color always into a pipe||pipe|--color always|yes"
    "--color always with NO_COLOR|NO_COLOR=1|pipe|--color always|yes"
    "--color never on a terminal|TERM=xterm|terminal|--color never|no"
    "--format hex on a terminal|TERM=xterm|terminal|--format hex|yes"
    "--format csv on a terminal|TERM=xterm|terminal|--format csv|no"
)
for case in "${cases[@]}"; do
    IFS='|' read -r name environment where options want <<<"$case"
    # shellcheck disable=SC2086
    command=(env $environment "$kqmon" --replay "$examples" $options)
    if [ "$where" = terminal ]; then
        # Standard error (banner, status line) is not what is coloured.
        out=$(script -qec "$(printf '%q ' "${command[@]}") 2>/dev/null" /dev/null)
    else
        out=$("${command[@]}")
    fi
    got=no
    [[ $out == *"$escape"* ]] && got=yes
    if [ "$got" = "$want" ]; then
        echo "ok   $name"
    else
        echo "FAIL $name: coloured $got, expected $want"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
