#!/usr/bin/env bash
# kqmon --help and the manual page offer the same options: each option of
# --help is described under OPTIONS in kqmon.1, and each option described
# there is one kqmon takes. The page is also checked for troff warnings.
#   manual_test.sh KQMON PAGE
set -euo pipefail
kqmon=$1 page=$2
fail=0

# Options the page describes ahead of the kqmon changes that add them. When
# one lands in --help, take it off this list.
ahead=()

help_options=$("$kqmon" --help | grep -oE -- '(^|[^[:alnum:]-])-(h|-[a-z][a-z-]*)' |
    grep -oE -- '-(h|-[a-z][a-z-]*)$' | sort -u)
# Under OPTIONS, each option's tag is the line after .TP, e.g.
# ".BI \-\-baud " RATE"" or ".BR \-h ", " \-\-help".
page_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed -n '/^\.TP/{n;p;}' |
    sed 's/\\-/-/g' | grep -oE -- '(^|[^[:alnum:]-])-(h|-[a-z][a-z-]*)' |
    grep -oE -- '-(h|-[a-z][a-z-]*)$' | sort -u)
[ -n "$help_options" ] && [ -n "$page_options" ] || { echo "manual_test: found no options" >&2; exit 1; }

for option in $help_options; do
    grep -qxF -- "$option" <<<"$page_options" ||
        { echo "FAIL kqmon --help offers $option, which $page does not describe under OPTIONS"; fail=1; }
done
for option in $page_options; do
    grep -qxF -- "$option" <<<"$help_options" && continue
    [[ " ${ahead[*]} " == *" $option "* ]] && continue
    echo "FAIL $page describes $option, which kqmon --help does not offer"; fail=1
done
for option in "${ahead[@]}"; do
    grep -qxF -- "$option" <<<"$help_options" &&
        { echo "FAIL $option is in kqmon --help now: take it off the list 'ahead' in $0"; fail=1; }
done

# The sections: --help lists each once, in the order of the page's sections
# under OPTIONS, and each option in the section the page describes it in.
help_sections=$("$kqmon" --help | sed -nE 's/^([A-Z][A-Za-z ]*):$/\1/p')
page_sections=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed -n 's/^\.SS //p')
[ "$help_sections" = "$page_sections" ] || {
    echo "FAIL the sections of kqmon --help ($(echo $help_sections)) are not those of OPTIONS in $page, in order ($(echo $page_sections))"
    fail=1
}
help_placed=$("$kqmon" --help | awk '/^[A-Z][A-Za-z ]*:$/ { section = substr($0, 1, length($0) - 1); next }
    /^  (-h, )?--[a-z]/ { sub(/^  (-h, )?/, ""); print $1, section }' | sort -u)
page_placed=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed 's/\\-/-/g' |
    awk '/^\.SS / { section = substr($0, 5); next } /^\.TP/ { tag = 1; next }
        tag { tag = 0; if (match($0, /--[a-z][a-z-]*/)) print substr($0, RSTART, RLENGTH), section }' | sort -u)
while read -r option section; do
    placed=$(awk -v o="$option" '$1 == o { print $2 }' <<<"$page_placed")
    [ -z "$placed" ] || [ "$placed" = "$section" ] ||
        { echo "FAIL kqmon --help lists $option under $section, $page under $placed"; fail=1; }
done <<<"$help_placed"

# The formats --help lists under --format (kqmon's table of formats) are the
# ones described under OUTPUT FORMATS.
help_formats=$("$kqmon" --help | awk '/^  --format /{on=1; next} on && /^                      [a-z]/{print $1; next} {on=0}' | sort)
page_formats=$(sed -n '/^\.SH OUTPUT FORMATS/,/^\.SH /p' "$page" | sed -n '/^\.TP/{n;p;}' | awk '{print $2}' | sort)
[ -n "$help_formats" ] || { echo "FAIL found no formats in kqmon --help"; fail=1; }
[ "$help_formats" = "$page_formats" ] || {
    echo "FAIL the formats of kqmon --help ($(echo $help_formats)) and of OUTPUT FORMATS ($(echo $page_formats)) differ"
    fail=1
}

if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || { echo "FAIL troff warnings in $page:"; echo "$warnings"; fail=1; }
fi
[ "$fail" = 0 ] && echo "manual_test: kqmon --help and $page offer the same options and formats"
exit "$fail"
