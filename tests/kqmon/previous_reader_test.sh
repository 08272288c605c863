#!/usr/bin/env bash
# A session that holds markers replays in the previous release's kqmon, built
# here from the repository's own history: without an error, and with the
# same events the current kqmon replays from it (the markers skipped, as the
# index's unknown kinds and header keys are).
#   previous_reader_test.sh KQMON SOURCE_DIR
# Exit 77 (skipped) where the source has no git history holding the release.
set -uo pipefail
kqmon=$1 source=$2
release=685ec5f # the last release before markers
source "$(dirname "$0")/check.sh"

if ! git -C "$source" cat-file -e "$release^{commit}" 2>/dev/null; then
    echo "SKIP: $source has no git history holding $release (a source archive?); the previous release's reader is not tried" >&2
    exit 77
fi
mkdir -p "$work/old"
git -C "$source" archive "$release" | tar -x -C "$work/old"
# The previous kqmon alone, as its release built it.
if ! cmake -S "$work/old" -B "$work/old-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQLIB_BUILD_TESTS=OFF \
    >"$work/configure.log" 2>&1 || ! cmake --build "$work/old-build" --target kqmon -j3 >"$work/build.log" 2>&1; then
    tail -30 "$work/configure.log" "$work/build.log" 2>/dev/null
    echo "FAIL the previous release ($release) does not build"
    exit 1
fi
old=$work/old-build/tools/kqmon
[ -x "$old" ] || old=$(find "$work/old-build" -name kqmon -type f -perm -u+x | head -1)

# A live run on a pipe, with markers between its bytes: a plain one, one
# with fields, one with sent_us only (--send-marker always gives it).
mkfifo "$work/line"
"$kqmon" --box "0=$work/line" --markers tcp://127.0.0.1:* --record "$work/session" --quiet >/dev/null \
    2>"$work/record.err" &
recorder=$!
exec 3>"$work/line"
for _ in $(seq 50); do
    grep -q "taking markers on" "$work/record.err" && break
    sleep 0.1
done
endpoint=$(sed -n 's/.*taking markers on \(tcp:[^ ]*\).*/\1/p' "$work/record.err")
frames() { # start value count
    for n in $(seq "$2" $(($2 + $3 - 1))); do
        printf "\\x$1\\x$(printf %02x $((n & 255)))\\x00\\x00\\x00"
    done
}
frames ff 1 1 >&3
frames e8 1 20 >&3
sleep 0.2
"$kqmon" --send-marker "$endpoint" stim_on trial=1 side=left
sleep 0.2
frames e9 1 20 >&3
"$kqmon" --send-marker "$endpoint" block_end
sleep 0.2
frames ea 1 20 >&3
exec 3>&-
wait $recorder
check "the session was recorded with its markers" grep -q "^markers " "$work/session/session.idx"

"$old" --replay "$work/session" --format jsonl >"$work/old.jsonl" 2>"$work/old.err"
status=$?
"$kqmon" --replay "$work/session" --format jsonl >"$work/new.jsonl" 2>"$work/new.err"
cat "$work/old.err"
quiet_success() { [ "$status" -eq 0 ] && [ ! -s "$work/old.err" ]; }
events() { grep '"code":' "$1"; }
same_events() {
    [ "$(events "$work/old.jsonl" | wc -l)" -eq 61 ] && cmp <(events "$work/old.jsonl") <(events "$work/new.jsonl")
}
check "the previous release replays it without an error" quiet_success
check "it replays the 61 events (a start and 60), as the current kqmon does" same_events
check "its summary reads the session whole" "$old" --replay "$work/session" --summary
[ "$failures" -eq 0 ]
