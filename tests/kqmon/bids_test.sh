#!/usr/bin/env bash
# --bids DIR: the command lines refused before anything is written; a
# replay's dataset byte for byte the one Python's Session.to_bids writes;
# a live run's events file the bytes --format bids prints, standard output
# left in its own format; the files a dataset already holds.
#   bids_test.sh KQMON EXAMPLES_DIR PYTHON_PACKAGE_DIR
# (KQSESSION_LIBRARY names the session library Python loads.)
set -uo pipefail
kqmon=$1 examples=$2 package=$3
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"
ds=$work/ds

# Refused at parse time: exit 2, a message naming what is wrong, nothing
# on standard output and no folder made.
# message fragment | arguments after --replay EXAMPLES (split on spaces)
refused=(
    "--subject takes ASCII letters and digits only (a BIDS label), got 'a_b'|--bids $ds --subject a_b --task t"
    "--subject takes ASCII letters and digits only (a BIDS label), got 'sé'|--bids $ds --subject sé --task t"
    "--session takes ASCII letters and digits only (a BIDS label), got 'a-1'|--bids $ds --subject 1 --session a-1 --task t"
    "--task takes ASCII letters and digits only (a BIDS label), got 'a.b'|--bids $ds --subject 1 --task a.b"
    "--acquisition takes ASCII letters and digits only (a BIDS label), got 'x/y'|--bids $ds --subject 1 --task t --acquisition x/y"
    "--run takes a number (a BIDS label), got '1a'|--bids $ds --subject 1 --task t --run 1a"
    "--run takes a number (a BIDS label), got '-1'|--bids $ds --subject 1 --task t --run -1"
    "--bids DIR needs --subject LABEL and --task LABEL|--bids $ds --task t"
    "--bids DIR needs --subject LABEL and --task LABEL|--bids $ds --subject 1"
    "--subject names the files of a BIDS dataset: give --bids DIR|--subject 1 --task t"
    "--run names the files of a BIDS dataset: give --bids DIR|--run 1"
    "--bids writes one events file for the run, --split many sessions|--bids $ds --subject 1 --task t --record $work/rec --split hourly"
    "--bids is given twice|--bids $ds --bids $ds --subject 1 --task t"
)
for case in "${refused[@]}"; do
    message=${case%%|*} args=${case#*|}
    # shellcheck disable=SC2086
    "$kqmon" --replay "$examples" $args >"$work/out" 2>"$work/err"
    status=$?
    check "refused: $args" test "$status" = 2 -a ! -s "$work/out" -a ! -e "$ds" -a ! -e "$work/rec"
    grep -qF -- "$message" "$work/err" || { echo "FAIL     says: $(cat "$work/err")"; failures=$((failures + 1)); }
done
# An empty value is refused too (split on spaces above, it cannot be a case).
"$kqmon" --replay "$examples" --bids "$ds" --subject "" --task t >"$work/out" 2>"$work/err"
check "refused: an empty --subject" test $? = 2 -a ! -e "$ds"

# A replay against Python's to_bids, with the same labels, zero and
# entities: every file the same bytes. The folder's name goes into
# dataset_description.json, so one that JSON must escape is tried too.
labels_py='{(0, 2, 0): "trigger", (0, 3, 1): "button_left", (1, 4, 0): "start"}'
labels=(--label 0:2:0=trigger --label 0:3:1=button_left --label 1:4:0=start)
# name | to_bids arguments after labels | kqmon arguments
pairs=(
    "every entity|$labels_py, (0, 2, 0), subject='01', session='1', task='press', acquisition='a', run=1|${labels[*]} --zero 0:2:0 --subject 01 --session 1 --task press --acquisition a --run 1"
    "a time zero|$labels_py, '2026-03-02T09:00:00.25Z', subject='02', task='press', run='03'|${labels[*]} --zero 2026-03-02T09:00:00.25Z --subject 02 --task press --run 03"
    "subject and task alone|None, None, subject='control7', task='rest'|--subject control7 --task rest"
)
n=0
for pair in "${pairs[@]}"; do
    IFS='|' read -r name python_args kqmon_args <<<"$pair"
    n=$((n + 1))
    for side in python kqmon; do mkdir -p "$work/$side$n"; done
    folder="data \"set\" é$n"
    # A zero given as text is kqmon's form; Python takes a datetime.
    python_args=${python_args//\'2026-03-02T09:00:00.25Z\'/datetime.datetime(2026, 3, 2, 9, 0, 0, 250000, datetime.timezone.utc)}
    PYTHONPATH=$package /usr/bin/python3 -c "import datetime, sys, kqlib
kqlib.open_session(sys.argv[1]).to_bids(sys.argv[2], $python_args)" "$examples" "$work/python$n/$folder" ||
        { echo "FAIL $name: to_bids failed"; failures=$((failures + 1)); continue; }
    # shellcheck disable=SC2086
    "$kqmon" --replay "$examples" --quiet $kqmon_args --bids "$work/kqmon$n/$folder" >/dev/null 2>"$work/err"
    check "$name: kqmon exits 0" test $? = 0
    check "$name: the same files, byte for byte" diff -r "$work/python$n" "$work/kqmon$n"
    check "$name: three files" test "$(find "$work/kqmon$n" -type f | wc -l)" = 3
done

# Live, from a pipe: the events file holds what --format bids printed in
# the same run; with standard output left at its table, the table is what
# a run without --bids prints.
live=$work/live
"$kqmon" --box 0=- "${labels[@]}" --format bids --bids "$live" --subject 01 --task live <"$examples/box0.bin" \
    >"$work/printed.tsv" 2>"$work/err"
check "live: exits 0" test $? = 0
check "live: the events file is what was printed" cmp "$work/printed.tsv" "$live/sub-01/beh/sub-01_task-live_events.tsv"
check "live: it has the events" test "$(wc -l <"$work/printed.tsv")" -gt 3
"$kqmon" --box 0=- "${labels[@]}" --no-time --bids "$work/live2" --subject 01 --task live <"$examples/box0.bin" \
    >"$work/table.with" 2>/dev/null
"$kqmon" --box 0=- "${labels[@]}" --no-time <"$examples/box0.bin" >"$work/table.without" 2>/dev/null
check "live: standard output keeps its table" cmp "$work/table.with" "$work/table.without"

# An events file there already is kept (exit 2) unless --overwrite; a
# dataset's own description is never replaced; a link is refused.
events=$live/sub-01/beh/sub-01_task-live_events.tsv
echo "the user's description" >"$live/dataset_description.json"
cp "$events" "$work/before"
"$kqmon" --replay "$examples" --bids "$live" --subject 01 --task live >/dev/null 2>"$work/err"
check "an existing events file: exit 2" test $? = 2
check "an existing events file: untouched" cmp "$events" "$work/before"
grep -qF "$events" "$work/err" || { echo "FAIL     does not name it: $(cat "$work/err")"; failures=$((failures + 1)); }
"$kqmon" --replay "$examples" --bids "$live" --subject 01 --task live --overwrite >/dev/null 2>"$work/err"
status=$?
cmp -s "$events" "$work/before"
check "--overwrite: replaced" test "$status" = 0 -a $? != 0
check "a dataset's description is kept" test "$(cat "$live/dataset_description.json")" = "the user's description"
ln -s "$work/before" "$live/sub-01/beh/sub-01_task-link_events.tsv"
"$kqmon" --replay "$examples" --bids "$live" --subject 01 --task link --overwrite >/dev/null 2>"$work/err"
check "a link where the events file goes: exit 2" test $? = 2 -a "$(readlink "$live/sub-01/beh/sub-01_task-link_events.tsv")" = "$work/before"

# A run that writes no whole events file leaves no file and no folder it
# made: a trigger that never came (exit 1), a start refused after the
# dataset's place was checked (the plot's place is a folder: exit 2).
"$kqmon" --replay "$examples" --zero 0:3:3 --bids "$work/none/ds" --subject 1 --task t >/dev/null 2>"$work/err"
check "no trigger: exit 1, nothing left" test $? = 1 -a ! -e "$work/none"
"$kqmon" --replay "$examples" --bids "$work/none/ds" --subject 1 --task t --plot "$work" >/dev/null 2>"$work/err"
check "a refused start: exit 2, nothing left" test $? = 2 -a ! -e "$work/none"

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
