#!/bin/bash
# The official BIDS validator (npm's bids-validator, the version pinned
# below, which runs on Debian 12's Node 18 and on later ones) on the BIDS
# datasets Session.to_bids and kqmon --bids write: every one must give 0
# errors, and a
# dataset broken on purpose must give some, so a validator that checks
# nothing is not taken for a pass.
#
#   validator_test.sh BUILD_DIR SOURCE_DIR PYTHON KQMON
#
# The validator is installed from npm once, into BUILD_DIR/bids-validator-VERSION.
set -euo pipefail
build=$1 source=$2 python=$3 kqmon=$4
version=1.15.0
cache=$build/bids-validator-$version
validator=$cache/node_modules/.bin/bids-validator
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "FAIL: the BIDS validator needs Node and npm (Debian: nodejs, npm; ./test.sh installs them)"
    exit 1
fi
if [ ! -x "$validator" ]; then
    rm -rf "$cache.partial"
    if ! npm install --no-audit --no-fund --loglevel=error --prefix "$cache.partial" "bids-validator@$version" \
        >"$build/bids-validator-install.log" 2>&1; then
        cat "$build/bids-validator-install.log"
        # A registry that cannot be reached (no network, a proxy whose
        # certificate this machine does not trust) is no fault of what is
        # tested: skipped, and said so loudly. Any other failure fails.
        if grep -q -E 'code (E(CONNREFUSED|CONNRESET|NOTFOUND|TIMEDOUT|AI_AGAIN|NETUNREACH)|SELF_SIGNED_CERT_IN_CHAIN|UNABLE_TO_GET_ISSUER_CERT_LOCALLY|UNABLE_TO_VERIFY_LEAF_SIGNATURE|CERT_[A-Z_]+)' \
            "$build/bids-validator-install.log"; then
            echo "!!!!!!!! SKIPPED: the BIDS validator could not be installed from npm's registry (above); nothing was validated"
            exit 77
        fi
        exit 1
    fi
    rm -rf "$cache" && mv "$cache.partial" "$cache"
fi
export KQSESSION_LIBRARY=${KQSESSION_LIBRARY:-$build/libkqsession.so}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Datasets from the sample session: labels and a trigger zero, every
# entity; a time zero and two runs of two subjects in one dataset; none but
# subject and task.
PYTHONPATH=$source/python "$python" - "$source/examples" "$work" <<'PY'
import datetime, sys
import kqlib
examples, work = sys.argv[1], sys.argv[2]
session = kqlib.open_session(examples, {0: 1000.0})
labels = {(0, 2, 0): "trigger", (0, 3, 1): "button_left", (1, 4, 0): "start"}
session.to_bids(f"{work}/labelled", labels, (0, 2, 0), subject="01", session="1", task="press", acquisition="a",
                run=1)
zero = datetime.datetime(2026, 3, 2, 9, 0, 0, 250000, datetime.timezone.utc)
for subject in ("01", "02"):
    for run in (1, 2):
        session.to_bids(f"{work}/runs", labels, zero, subject=subject, task="press", run=run)
session.to_bids(f"{work}/plain", subject="control7", task="rest")
PY
# kqmon's own: a replay with labels, a trigger zero and every entity, and a
# live run from a pipe, in one dataset; and a run of a third subject added
# to the dataset Python wrote.
labels=(--label 0:2:0=trigger --label 0:3:1=button_left --label 1:4:0=start)
"$kqmon" --replay "$source/examples" --quiet "${labels[@]}" --zero 0:2:0 --bids "$work/kqmon" \
    --subject 01 --session 1 --task press --acquisition a --run 1 >/dev/null
"$kqmon" --box 0=- --quiet "${labels[@]}" --bids "$work/kqmon" --subject 01 --session 1 --task press \
    --acquisition a --run 2 <"$source/examples/box0.bin" >/dev/null
"$kqmon" --replay "$source/examples" --quiet "${labels[@]}" --bids "$work/runs" --subject 03 --task press \
    --run 1 >/dev/null
# Markers an experiment sent, as rows among the events: kqmon's and
# Python's, two subjects of one dataset.
"$build/make_marker_session" "$work/marker-session"
"$kqmon" --replay "$work/marker-session" --quiet --bids "$work/markers" --subject 01 --task cue >/dev/null
PYTHONPATH=$source/python "$python" -c 'import sys, kqlib; kqlib.open_session(sys.argv[1]).to_bids(sys.argv[2], subject="02", task="cue")' \
    "$work/marker-session" "$work/markers"
grep -q 'marker' "$work/markers/sub-01/beh/sub-01_task-cue_events.tsv"
# Each: no error, every column described by the sidecar, and the subjects
# and sessions the validator reads off the folders. (This validator reads
# no task off an events file alone, and takes one whose entities are out of
# order without a word: the names are held to kqmon's in the Python tests.)
check() {
    local dataset=$1 expected=$2
    echo "a dataset of kqlib's test" >"$work/$dataset/README"
    "$validator" "$work/$dataset" --json >"$work/$dataset.json" 2>"$work/$dataset.err" || true
    if ! "$python" - "$work/$dataset.json" "$expected" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
errors = report["issues"]["errors"]
warnings = [w["key"] for w in report["issues"]["warnings"]]
summary = report["summary"]
read = {"subjects": sorted(summary["subjects"]), "sessions": sorted(summary["sessions"])}
print(json.dumps(read, sort_keys=True))
sys.exit(0 if not errors and "CUSTOM_COLUMN_WITHOUT_DESCRIPTION" not in warnings and read == json.loads(sys.argv[2]) else 1)
PY
    then
        echo "FAIL: bids-validator on $dataset (expected $expected):"
        cat "$work/$dataset.json" "$work/$dataset.err"
        exit 1
    fi
    echo "ok: $dataset: 0 errors from bids-validator $version, every column described"
}
check labelled '{"sessions": ["1"], "subjects": ["01"]}'
check runs '{"sessions": [], "subjects": ["01", "02", "03"]}'
check plain '{"sessions": [], "subjects": ["control7"]}'
check kqmon '{"sessions": ["1"], "subjects": ["01"]}'
check markers '{"sessions": [], "subjects": ["01", "02"]}'
# A cell left empty, as the events file must never have one.
broken=$(find "$work/plain" -name '*_events.tsv')
sed -i '2s/\tn\/a\t/\t\t/' "$broken"
if "$validator" "$work/plain" --json >/dev/null 2>&1; then
    echo "FAIL: the validator took an events file with an empty cell"
    exit 1
fi
echo "ok: an empty cell is an error to it"
