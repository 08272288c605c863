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

# One scheme: each kind's colour on the terminal is the hue the plot gives
# it (the terminal's colour as xterm draws it), time stamps grey in both.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$kqmon" --replay "$examples" --color always --show-stamps >"$work/table"
"$kqmon" --replay "$examples" --plot "$work/plot.svg" >/dev/null
if python3 - "$work/table" "$work/plot.svg" <<'PY'; then
import colorsys, re, sys
table, svg = open(sys.argv[1]).read(), open(sys.argv[2]).read()
# xterm's colours for the sequences kqmon may write.
xterm = {"31": (205, 0, 0), "32": (0, 205, 0), "33": (205, 205, 0), "34": (0, 0, 238), "35": (205, 0, 205),
         "36": (0, 205, 205), "90": (127, 127, 127), "38;5;208": (255, 135, 0)}
def hsv(rgb):
    return colorsys.rgb_to_hsv(*(c / 255 for c in rgb))
terminal = {}
for line in table.splitlines()[1:]:
    m = re.search(r"\033\[(?:1;)?([0-9;]+)m", line)
    kind = {"2": "kind 2", "3": "kind 3", "4": "start notice", "stamp": "time stamp"}[line.split()[2]]
    terminal.setdefault(kind, m.group(1))
plot = dict((label, fill) for fill, label in re.findall(r'fill="(#[0-9a-f]{6})"/><text[^>]*>([^<]+)<', svg))
bad = []
for kind in ("kind 2", "kind 3", "start notice", "time stamp"):
    t, p = hsv(xterm[terminal[kind]]), hsv(tuple(int(plot[kind][i:i + 2], 16) for i in (1, 3, 5)))
    if kind == "time stamp":
        same = t[1] < 0.15 and p[1] < 0.15
    else:
        same = t[1] > 0.5 and p[1] > 0.5 and min(abs(t[0] - p[0]), 1 - abs(t[0] - p[0])) * 360 < 25
    if not same:
        bad.append(f"{kind}: terminal {terminal[kind]}, plot {plot[kind]}")
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
    echo "ok   one colour scheme on the terminal and in the plot"
else
    echo "FAIL one colour scheme on the terminal and in the plot"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
