#!/usr/bin/env bash
# Names for events (--label, --labels) in every format that prints events,
# and the BIDS time zero (--zero) given as a time and as a trigger event, on
# the sample session; then the command lines that are refused.
#   labels_test.sh KQMON EXAMPLES_DIR
set -uo pipefail
kqmon=$1 examples=$2
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"
sample=(--box 0="$examples/box0.bin" --box 1="$examples/box1.bin" --box 4="$examples/box4.bin")
# Comments, blank lines and blanks around a label are skipped.
cat > "$work/labels" <<'EOF'
# the rig of room 3
0:2:0=left   # the left key

	1:3:3=right
  0:4:0=start
EOF
labels=(--labels "$work/labels" --label 1:3:0=trigger)

# Labelled lines get their name, the others an empty one; time stamps have
# none.
check "labels in table" diff -u - <("$kqmon" "${sample[@]}" --no-time --stamps "${labels[@]}" 2>/dev/null) <<'EOF'
box  kind  line  code   value                  label
0    4     0     0x400  0x00001388 5000        start
0    2     0     0x200  0x00000001 1           left
0    3     2     0x302  0xDEADBEEF 3735928559
0    2     3     0x203  0x0000012C 300
0    3     1     0x301  0x00FFE8FF 16771327
1    4     0     0x404  0x000003E8 1000
1    3     0     0x304  0x0000002A 42          trigger
1    2     1     0x205  0x00000007 7
1    3     3     0x307  0xFFFFFFFF 4294967295  right
box 0 last time stamp 0x00001482 5250
box 1 last time stamp 0x00ABCDEF 11259375
box 4 last time stamp 0x0001E240 123456
EOF
check "labels in csv" diff -u - <("$kqmon" "${sample[@]}" --no-time --stamps --format csv "${labels[@]}" 2>/dev/null) <<'EOF'
box,kind,line,code,code_hex,value,event,label
0,4,0,1024,0x400,5000,start,start
0,2,0,512,0x200,1,event2,left
0,3,2,770,0x302,3735928559,event3,
0,2,3,515,0x203,300,event2,
0,3,1,769,0x301,16771327,event3,
1,4,0,1028,0x404,1000,start,
1,3,0,772,0x304,42,event3,trigger
1,2,1,517,0x205,7,event2,
1,3,3,775,0x307,4294967295,event3,right
0,,,,,5250,stamp,
1,,,,,11259375,stamp,
4,,,,,123456,stamp,
EOF
check "labels in jsonl" diff -u - <("$kqmon" "${sample[@]}" --no-time --stamps --format jsonl "${labels[@]}" 2>/dev/null) <<'EOF'
{"box":0,"kind":4,"line":0,"code":1024,"code_hex":"0x400","value":5000,"event":"start","label":"start"}
{"box":0,"kind":2,"line":0,"code":512,"code_hex":"0x200","value":1,"event":"event2","label":"left"}
{"box":0,"kind":3,"line":2,"code":770,"code_hex":"0x302","value":3735928559,"event":"event3","label":""}
{"box":0,"kind":2,"line":3,"code":515,"code_hex":"0x203","value":300,"event":"event2","label":""}
{"box":0,"kind":3,"line":1,"code":769,"code_hex":"0x301","value":16771327,"event":"event3","label":""}
{"box":1,"kind":4,"line":0,"code":1028,"code_hex":"0x404","value":1000,"event":"start","label":""}
{"box":1,"kind":3,"line":0,"code":772,"code_hex":"0x304","value":42,"event":"event3","label":"trigger"}
{"box":1,"kind":2,"line":1,"code":517,"code_hex":"0x205","value":7,"event":"event2","label":""}
{"box":1,"kind":3,"line":3,"code":775,"code_hex":"0x307","value":4294967295,"event":"event3","label":"right"}
{"box":0,"value":5250,"event":"stamp"}
{"box":1,"value":11259375,"event":"stamp"}
{"box":4,"value":123456,"event":"stamp"}
EOF
# BIDS: trial_type, n/a where there is no name; onsets from the first byte.
check "labels in bids" diff -u - <("$kqmon" --replay "$examples" --format bids --box-clock 1000 "${labels[@]}") <<'EOF'
onset	duration	trial_type	value	box	kind	line	box_time	data
0.120250	n/a	start	1024	0	4	n/a	5.000000	5000
0.120250	n/a	left	512	0	2	0	5.000000	1
0.125000	n/a	n/a	1028	1	4	n/a	n/a	1000
0.125000	n/a	trigger	772	1	3	0	n/a	42
0.383001	n/a	n/a	770	0	3	2	5.000000	3735928559
2.751000	n/a	n/a	517	1	2	1	11259.375000	7
2.751000	n/a	right	775	1	3	3	11259.375000	4294967295
2.752004	n/a	n/a	515	0	2	3	5.250000	300
62.000000	n/a	n/a	769	0	3	1	5.250000	16771327
EOF
# The zero as a time, between events: the earlier ones are negative.
check "bids --zero TIME" diff -u - <("$kqmon" --replay "$examples" --format bids --box-clock 1000 \
    --zero 2026-03-02T09:00:01Z) <<'EOF'
onset	duration	value	box	kind	line	box_time	data
-0.879750	n/a	1024	0	4	n/a	5.000000	5000
-0.879750	n/a	512	0	2	0	5.000000	1
-0.875000	n/a	1028	1	4	n/a	n/a	1000
-0.875000	n/a	772	1	3	0	n/a	42
-0.616999	n/a	770	0	3	2	5.000000	3735928559
1.751000	n/a	517	1	2	1	11259.375000	7
1.751000	n/a	775	1	3	3	11259.375000	4294967295
1.752004	n/a	515	0	2	3	5.250000	300
61.000000	n/a	769	0	3	1	5.250000	16771327
EOF
check "bids --zero TIME with a fraction" test "$("$kqmon" --replay "$examples" --format bids \
    --zero 2026-03-02T09:00:00.38300Z | sed -n 6p | cut -f1)" = 0.000001
# The zero as the first event of a line: the events before it are held and
# come out when it does, with the box times they had when they arrived.
check "bids --zero BOX:KIND:LINE" diff -u - <("$kqmon" --replay "$examples" --format bids --box-clock 1000 \
    --zero 0:3:2 "${labels[@]}") <<'EOF'
onset	duration	trial_type	value	box	kind	line	box_time	data
-0.262751	n/a	start	1024	0	4	n/a	5.000000	5000
-0.262751	n/a	left	512	0	2	0	5.000000	1
-0.258001	n/a	n/a	1028	1	4	n/a	n/a	1000
-0.258001	n/a	trigger	772	1	3	0	n/a	42
0.000000	n/a	n/a	770	0	3	2	5.000000	3735928559
2.367999	n/a	n/a	517	1	2	1	11259.375000	7
2.367999	n/a	right	775	1	3	3	11259.375000	4294967295
2.369003	n/a	n/a	515	0	2	3	5.250000	300
61.616999	n/a	n/a	769	0	3	1	5.250000	16771327
EOF
# A trigger that never comes: nothing is written with an onset it does not
# have, and the run says so.
"$kqmon" --replay "$examples" --format bids --zero 3:2:0 >"$work/out" 2>"$work/err"
status=$?
check "a trigger that never comes: exit 1" test "$status" = 1
check "a trigger that never comes: only the header" test "$(wc -l <"$work/out")" = 1
check "a trigger that never comes: said" grep -qF "kqmon: --zero 3:2:0: no such event came, so the onsets of the 9 events held for it are unknown" "$work/err"

# The sidecar of a recording says what the zero is and what each name means.
"$kqmon" --box 0="$examples/box0.bin" --record "$work/rec" --format bids --zero 0:3:2 "${labels[@]}" >/dev/null
check "sidecar" diff -u - <(/usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["onset"]["Description"])
header = "onset duration trial_type value box kind line box_time data".split()
print(all(d[c]["Description"] for c in header))
print(json.dumps(d["trial_type"]["Levels"], sort_keys=True))' "$work/rec/events.json") <<'EOF'
When the bytes that completed the event reached the host, in seconds from the arrival of the first event of box 0, kind 3, line 2 (--zero 0:3:2, the run's trigger); negative before it.
True
{"left": "box 0, kind 2, line 0", "right": "box 1, kind 3, line 3", "start": "box 0, start notice", "trigger": "box 1, kind 3, line 0"}
EOF
"$kqmon" --box 0="$examples/box0.bin" --record "$work/rec2" --format bids --zero 2026-03-02T09:00:00.25Z >/dev/null
check "sidecar of a zero time" grep -qF '"Description": "When the bytes that completed the event reached the host, in seconds from 2026-03-02T09:00:00.250000Z (--zero); negative before it."' "$work/rec2/events.json"

# Held rows are bounded: 300000 events before the trigger keep the last
# 100000 (the oldest dropped, counted), and twice as many take no more
# memory (compared with each other, so that a sanitizer's overhead does not
# matter; AddressSanitizer's quarantine of freed memory would grow with the
# rows dropped, so it is turned off for these runs).
/usr/bin/python3 - "$work" <<'EOF'
import struct, sys
frame = lambda start, value: bytes([start]) + struct.pack("<I", value)
for name, count in (("many.bin", 300000), ("more.bin", 600000)):
    with open(sys.argv[1] + "/" + name, "wb") as f:
        f.write(b"".join(frame(0xE8, i) for i in range(count)) + frame(0xEC, 7) + frame(0xE9, 1))
EOF
held() { # capture: exit status, rows, the first row's data, peak memory in MB, standard error
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0 /usr/bin/python3 - "$kqmon" "$1" <<'EOF'
import resource, subprocess, sys
r = subprocess.run([sys.argv[1], "--box", "0=" + sys.argv[2], "--format", "bids", "--zero", "0:3:0"],
                   capture_output=True, text=True, timeout=300)
rows = r.stdout.splitlines()
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
print(r.returncode, len(rows), rows[1].split("\t")[-1] if len(rows) > 1 else "-", peak, r.stderr.strip())
EOF
}
read -r status rows first peak message <<<"$(held "$work/many.bin")"
check "held rows bounded: the last 100000 and the trigger's chunk" test "$status $rows $first $message" = \
    "1 100003 200000 kqmon: --zero 0:3:0: 200001 events before it were more than kqmon holds (100000) and are not written"
read -r status rows first peak2 message <<<"$(held "$work/more.bin")"
check "held rows bounded: twice the events, the same rows ($rows) and memory ($peak MB, $peak2 MB)" \
    test "$rows $first" = "100003 500000" -a "$peak2" -lt $((peak + 8))

# Refusals: status 2, the message, nothing on standard output.
printf '0:2:0=a\n0:2:9=b\n' > "$work/badline"
printf '# ok\n1:2:0=a\n' > "$work/one"
good="$examples/box0.bin"
# message fragment | arguments (one string, split on spaces)
cases=(
    "--label 0:2:1: a label is BOX:KIND:LINE=NAME, such as 0:2:1=button_left|--label 0:2:1"
    "--label 0:2=x: BOX:KIND:LINE is three numbers between colons|--label 0:2=x"
    "--label 0:2:1:0=x: BOX:KIND:LINE is three numbers between colons|--label 0:2:1:0=x"
    "--label 0:a:1=x: the kind must be a number: 'a'|--label 0:a:1=x"
    "--label :2:1=x: the box must be a number: ''|--label :2:1=x"
    "--label 5:2:1=x: a box is 0 to 4|--label 5:2:1=x"
    "--label 0:1:1=x: a kind is 2, 3 or 4 (a start notice)|--label 0:1:1=x"
    "--label 0:5:1=x: a kind is 2, 3 or 4|--label 0:5:1=x"
    "--label 0:2:4=x: a line is 0 to 3|--label 0:2:4=x"
    "--label 0:4:1=x: a start notice (kind 4) has line 0|--label 0:4:1=x"
    "--label 0:2:1=: a name is 1 to 64 letters, digits, '_', '-' or '.'|--label 0:2:1="
    "--label 0:2:1=a,b: a name is 1 to 64|--label 0:2:1=a,b"
    "--label 0:2:1=\"x\": a name is 1 to 64|--label 0:2:1=\"x\""
    "--label 0:2:1=$(printf 'x%.0s' {1..65}): a name is 1 to 64|--label 0:2:1=$(printf 'x%.0s' {1..65})"
    "--label 0:2:1=b: 0:2:1 is named twice ('a' and 'b')|--label 0:2:1=a --label 0:2:1=b"
    "--label 1:2:0=b: 1:2:0 is named twice ('a' and 'b')|--labels $work/one --label 1:2:0=b"
    "$work/badline:2: 0:2:9=b: a line is 0 to 3|--labels $work/badline"
    "cannot read --labels $work/missing: No such file or directory|--labels $work/missing"
    "--labels is given twice|--labels $work/one --labels $work/one"
    "--format hex shows bytes, not events to name|--format hex --label 0:2:0=x"
    "--zero sets the onset of --format bids and --bids; give --format bids or --bids DIR|--zero 0:2:0"
    "--zero sets the onset of --format bids|--format csv --zero 2026-03-02T09:00:00Z"
    "--summary prints no events, so --zero has no onset to set|--format bids --summary --zero 0:2:0"
    "--zero 4:2:0: box 4's events are never handed out|--format bids --zero 4:2:0"
    "--zero 0:2:0 is an event --only leaves out|--format bids --only box=1 --zero 0:2:0"
    "--zero 0:2:7: a line is 0 to 3|--format bids --zero 0:2:7"
    "--zero takes a UTC time (2026-03-02T09:00:00Z, with a fraction|--format bids --zero 2026-03-02T09:00:00"
    "--zero takes a UTC time|--format bids --zero 2026-03-02T09:00Z"
    "--zero takes a UTC time|--format bids --zero 2026-03-02T09:00:00.1234567Z"
    "--zero takes a UTC time|--format bids --zero 2026-03-02T09:00:00.Z"
    "--zero takes a UTC time|--format bids --zero 2026-03-02T09:00:00+01:00"
    "--zero 2026-02-30T09:00:00Z is not a time of the calendar|--format bids --zero 2026-02-30T09:00:00Z"
    "--zero 2026-03-02T24:00:00Z is not a time of the calendar|--format bids --zero 2026-03-02T24:00:00Z"
)
for case in "${cases[@]}"; do
    IFS='|' read -r message args <<<"$case"
    # shellcheck disable=SC2086
    timeout -k 5 60 "$kqmon" --box 0="$good" $args </dev/null >"$work/out" 2>"$work/err"
    status=$?
    problem=""
    [ "$status" = 2 ] || problem="exit status $status, not 2"
    grep -qF -- "kqmon: $message" "$work/err" || problem="$problem; stderr lacks '$message': $(cat "$work/err")"
    [ ! -s "$work/out" ] || problem="$problem; wrote to stdout"
    if [ -n "$problem" ]; then
        echo "FAIL kqmon $args: $problem"
        failures=$((failures + 1))
    else
        echo "ok   kqmon $args"
    fi
done

[ "$failures" -eq 0 ]
