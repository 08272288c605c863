#!/usr/bin/env bash
# kqmon's bash completion, run as bash runs it: every option of --help
# completes, and so do the arguments the completion knows (formats and the
# other choices, folders, a box's number, serial ports and files).
#   completion_test.sh KQMON COMPLETION_SCRIPT
set -uo pipefail
kqmon=$1 script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# shellcheck disable=SC1090
. "$script" || { echo "FAIL $script does not load"; exit 1; }

# A kqmon that lists one serial port, for --box's completion to offer.
cat >"$work/kqmon" <<'SH'
#!/bin/sh
[ "$1" = --list ] && echo "/dev/ttyFAKE0 (driver fake)"
SH
chmod +x "$work/kqmon"
mkdir "$work/sessions" "$work/sessions/monday"
touch "$work/sample.bin" "$work/sessions/notes.txt"

# completions LINE: what bash offers with the cursor at the end of LINE, one
# per line, sorted.
completions() {
    COMP_LINE=$1 COMP_POINT=${#1}
    read -ra COMP_WORDS <<<"$1"
    COMP_WORDS[0]=$work/kqmon
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kqmon 2>/dev/null # compopt works only inside a real completion
    [ "${#COMPREPLY[@]}" -gt 0 ] || return 0
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() { # LINE, then the completions expected
    local line=$1; shift
    local want got
    want=$(printf '%s\n' "$@" | sort)
    got=$(cd "$work" && completions "$line")
    if [ "$got" = "$want" ]; then
        echo "ok   '$line'"
    else
        echo "FAIL '$line' completes to [$(echo $got)], not [$(echo $want)]"
        failures=$((failures + 1))
    fi
}

help_options=$("$kqmon" --help | grep -oE -- '(^|[^[:alnum:]-])-(h|-[a-z][a-z-]*)' |
    grep -oE -- '-(h|-[a-z][a-z-]*)$' | sort -u)
[ -n "$help_options" ] || { echo "FAIL found no options in kqmon --help"; exit 1; }
offered=$(cd "$work" && completions "kqmon -")
for option in $help_options; do
    grep -qxF -- "$option" <<<"$offered" ||
        { echo "FAIL kqmon --help offers $option, which does not complete"; failures=$((failures + 1)); }
done
for option in $offered; do
    grep -qxF -- "$option" <<<"$help_options" ||
        { echo "FAIL $option completes but is not in kqmon --help"; failures=$((failures + 1)); }
done

help_formats=$("$kqmon" --help | awk '/^  --format /{on=1; next} on && /^                      [a-z]/{print $1; next} {on=0}')
# shellcheck disable=SC2086
expect "kqmon --format " $help_formats
expect "kqmon --format=j" jsonl
expect "kqmon --box 0=x --time r" relative
expect "kqmon --color " auto always never
expect "kqmon --baud 11" 115200
expect "kqmon --baud a" auto
expect "kqmon --replay " sessions
expect "kqmon --replay sessions/" sessions/monday
expect "kqmon --record=ses" sessions
expect "kqmon --box " 0= 1= 2= 3= 4=
expect "kqmon --box 1=/dev/ttyF" /dev/ttyFAKE0
expect "kqmon --box 2=sam" sample.bin
expect "kqmon --box=3=sam" sample.bin
expect "kqmon --labels sam" sample.bin
expect "kqmon --labels sessions/n" sessions/notes.txt
expect "kqmon --publisher-key sam" sample.bin
expect "kqmon --labels=sessions/" sessions/monday sessions/notes.txt
expect "kqmon --label "
# Every option whose argument --help names a file or a folder completes
# file names or folder names: read off --help, so a new one is tried here
# unasked.
while read -r option arg; do
    case $arg in
    FILE | FILE.*) expect "kqmon $option sam" sample.bin ;;
    DIR) expect "kqmon $option ses" sessions ;;
    esac
done < <("$kqmon" --help | sed -nE 's/^  (-h, )?(--[a-z-]+) ([A-Z][^ ]*).*/\2 \3/p')
expect "kqmon --no-time --sho" --show-stamps
expect "kqmon --summary --format csv --s" --send-key --send-marker --send-server-key --session --show-stamps --speed --split --stamps --subject --subscribe-key --summary

[ "$failures" -eq 0 ]
