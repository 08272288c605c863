#!/usr/bin/env bash
# Bad command lines and unusable sources: each gets its message on standard
# error, its exit status, nothing on standard output and no recording left.
#   errors_test.sh KQMON EXAMPLES_DIR [windows]
# With "windows", KQMON is a Windows build (run through Wine): the system's
# own cases differ and its words for an error are not compared.
set -uo pipefail
kqmon=$1 examples=$2 system=${3:-posix}
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
mkdir "$work/rec" "$work/readonly" "$work/partial" "$work/partial/box1.bin"
chmod 555 "$work/readonly"
touch "$work/unreadable" && chmod 000 "$work/unreadable"
cp "$examples/box0.bin" "$work/rec/box0.bin"
mkdir "$work/badindex" "$work/withindex" "$work/session"
cp "$examples"/session.idx "$examples"/box*.bin "$work/session/"
echo "yesterday's index" > "$work/withindex/session.idx"
cp -r "$examples" "$work/sample"
echo "a session index of some other program" > "$work/badindex/session.idx"
mkdir "$work/v3" && printf 'kqmon session index 3\nstart 0\nbox 0 x\nend\n' > "$work/v3/session.idx"
good="$examples/box0.bin" good2="$examples/box1.bin"
failures=0

# status | message fragment | arguments (one string, split on spaces)
cases=(
    "2|unknown option '--bogus'|--box 0=$good --bogus"
    "2|box number 5 is outside 0 to 4|--box 5=$good"
    "2|box number must be a number|--box x=$good"
    "2|--box takes N=SOURCE|--box 0"
    "2|box 1 is given twice|--box 1=$good --box 1=$good"
    "2|standard input is given for two boxes|--box 0=- --box 1=-"
    "2|give at least one --box N=SOURCE, or --replay DIR|--stamps"
    "2|unexpected argument 'box0.bin' (sources are given with --box N=SOURCE)|--box 0=$good box0.bin"
    "2|unexpected argument '-' (sources are given with --box N=SOURCE)|-"
    "2|unexpected argument 'box0.bin' after -- (kqmon takes options only; sources are given with --box N=SOURCE)|--box 0=$good -- box0.bin"
    "2|unexpected argument '--stamps' after --|--box 0=$good -- --stamps"
    "2|unexpected argument '--' after --|--box 0=$good -- --"
    "2|--replay takes its boxes from the recording; give no --box|--replay $examples --box 0=$good"
    "2|--from and --to apply to --replay only|--box 0=$good --from +1s"
    "2|--split splits a recording: give --record DIR|--box 0=$good --split daily"
    "2|--split takes hourly, daily or a SIZE (such as 100M), got 'weekly'|--box 0=$good --record $work/split --split weekly"
    "2|--split must be a number: '1X'|--box 0=$good --record $work/split --split 1X"
    "2|--to must come after --from|--replay $examples --from +2s --to +1s"
    "2|--to +1s (2026-03-02T09:00:01.000000Z) is not after --from 0:3:1 (2026-03-02T09:01:02.000000Z)|--replay $examples --from 0:3:1 --to +1s"
    "2|--from takes a UTC time (2026-03-02T09:00:00Z), +OFFSET from the session's start|--replay $examples --from 1h"
    "2|--from takes a UTC time (2026-03-02T09:00:00Z), +OFFSET from the session's start|--replay $examples --from +1h2"
    "2|--from takes a UTC time (2026-03-02T09:00:00Z), +OFFSET from the session's start|--replay $examples --from +5s1m"
    "2|--from takes a UTC time (2026-03-02T09:00:00Z), +OFFSET from the session's start|--replay $examples --from 0:2:0#0"
    "2|--to 2026-02-30T00:00:00Z is not a time of the calendar|--replay $examples --to 2026-02-30T00:00:00Z"
    "2|--from 4:2:0: box 4's events are never handed out|--replay $examples --from 4:2:0"
    "1|--to 0:2:3#99: the session $examples has only 1 such event|--replay $examples --to 0:2:3#99"
    "1|--from 1:2:3: the session $examples has no such event|--replay $examples --from 1:2:3"
    "1|cannot record into $work/sample/session.idx: it is a file of the session being replayed|--replay $work/sample --record $work/sample --overwrite"
    "2|--speed applies to --replay only|--box 0=$good --speed realtime"
    "2|--speed takes realtime or a factor from 0.001 to 1000, got '0'|--replay $examples --speed 0"
    "2|--speed takes realtime or a factor from 0.001 to 1000, got '-2'|--replay $examples --speed -2"
    "2|--speed takes realtime or a factor from 0.001 to 1000, got 'fast'|--replay $examples --speed fast"
    "2|--speed takes realtime or a factor from 0.001 to 1000, got '0.0000000001'|--replay $examples --speed 0.0000000001"
    "2|--speed takes realtime or a factor from 0.001 to 1000, got '1000.5'|--replay $examples --speed 1000.5"
    "2|--max-pause applies to --replay with --speed only|--replay $examples --max-pause 5"
    "2|--max-pause takes seconds from 0 to 31622400 (a year), got '1e3'|--replay $examples --speed 1 --max-pause 1e3"
    "1|$work/v3/session.idx: session index version 3 is newer than this kqmon reads|--replay $work/v3"
    "2|--summary already shows the time stamps|--box 0=$good --summary --stamps"
    "2|--summary takes no value|--box 0=$good --summary=yes"
    "2|--replay needs a value|--replay"
    "1|cannot replay $work/rec: no session.idx|--replay $work/rec"
    "1|cannot record into $work/withindex/session.idx: the file exists|--box 0=$good --record $work/withindex"
    "1|cannot record into $work/withindex/session.idx: it is the source of box 1|--box 1=$work/withindex/session.idx --record $work/withindex --overwrite"
    "1|cannot replay $work/missing: no such folder|--replay $work/missing"
    "1|$work/badindex/session.idx: not a kqmon session index|--replay $work/badindex"
    "2|unsupported baud rate 9601; kqmon sets 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600|--box 0=$good --baud 9601"
    "1|cannot replay $examples/session.idx: --replay takes the session's folder ($examples), not a file in it|--replay $examples/session.idx"
    "2|unknown format 'xml'|--box 0=$good --format xml"
    "2|--record needs a value|--box 0=$good --record"
    "2|unknown time 'gmt' (utc, local, relative, epoch or box)|--box 0=$good --time gmt"
    "2|--no-time leaves out the time that --time sets|--box 0=$good --no-time --time epoch"
    "2|--time box needs the box clock's rate: give --box-clock N=HZ|--box 0=$good --time box"
    "2|--box-clock takes N=HZ or HZ, ticks per second from 1 to 1000000000, got '0=0'|--box 0=$good --box-clock 0=0"
    "2|--box-clock: box number 5 is outside 0 to 4|--box 0=$good --box-clock 5=1000"
    "2|--box-clock: box 0's clock is given twice|--box 0=$good --box-clock 1000 --box-clock 0=1000"
    "2|--box-clock: box 3's clock is given twice|--box 0=$good --box-clock 3=1000 --box-clock 3=1000"
    "2|--format bids takes its onset from the arrival times|--box 0=$good --format bids --no-time"
    "2|--plot needs a file name|--box 0=$good --plot="
    "1|cannot write $work/missing/plot.svg|--box 0=$good --plot $work/missing/plot.svg"
    "2|cannot write the plot $work/session/session.idx: it is a file of the session being replayed|--replay $work/session --plot $work/session/session.idx"
    "2|cannot write the plot $work/session/box1.bin: it is a file of the session being replayed|--replay $work/session --plot $work/session/box1.bin --overwrite"
    "2|cannot write the plot $work/rec/box0.bin: it is the source of box 0|--box 0=$work/rec/box0.bin --plot $work/rec/box0.bin --overwrite"
    "2|cannot write the plot $work/rec: it is a folder|--box 0=$good --plot $work/rec --overwrite"
    "2|cannot write the plot $work/withindex/session.idx: the file exists (--overwrite replaces it)|--box 0=$good --plot $work/withindex/session.idx"
    "2|--only box=7: a box is 0 to 4|--box 0=$good --only box=7"
    "2|--only kind=1: a kind is 2 to 4|--box 0=$good --only kind=1"
    "2|--only line must be a number: ''|--box 0=$good --only line=1,"
    "2|--only takes box=, kind= or line= with values, got 'foo=1'|--box 0=$good --only foo=1"
    "2|--only box= needs values|--box 0=$good --only box"
    "2|--only box= is given twice|--box 0=$good --only box=1 --only box=2"
    "2|'tcp://rig3' is not tcp://HOST:PORT: the port is missing|--box 0=tcp://rig3"
    "2|'rfc2217://rig3:99999' is not rfc2217://HOST:PORT: the port must be a number from 1 to 65535|--box 0=rfc2217://rig3:99999"
    "2|--summary prints no lines while the run goes on; leave out --show-stamps|--box 0=$good --summary --show-stamps"
    "2|--duration takes seconds from 0.001 to 31622400 (a year), got '0'|--box 0=$good --duration 0"
    "2|--count takes a number of events from 1, got '-1'|--box 0=$good --count -1"
    "2|'telnet://' is not an address kqmon knows: rfc2217://HOST:PORT (a serial server), tcp://HOST:PORT (a raw TCP port) or zmq+tcp://HOST:PORT/BOX|--box 0=telnet://rig3:23"
)
if [ "$system" = windows ]; then
    cases+=(
        "1|cannot open $work/missing: |--box 0=$work/missing"
        "1|cannot read $work/rec: it is a folder|--box 0=$work/rec"
        "1|cannot open COM42: no such port|--box 0=COM42"
        "1|cannot record into $work/unreadable/sub: |--box 0=$good --record $work/unreadable/sub"
        "1|cannot record into $work/unreadable: not a folder|--box 0=$good --record $work/unreadable"
        "1|cannot record into $work/partial/box1.bin: it is a folder|--box 0=$good --box 1=$examples/box1.bin --record $work/partial"
        "1|cannot record into $work/rec/box0.bin: it is the source of box 0|--box 1=$good --box 0=$work/rec/box0.bin --record $work/rec"
    )
else
    cases+=(
        "1|cannot open $work/missing: No such file or directory|--box 0=$work/missing"
        "1|cannot read $work/rec: it is a folder|--box 0=$work/rec"
        "1|cannot configure /dev/null as a serial line|--box 0=/dev/null"
        "1|cannot record into $work/unreadable/sub: Not a directory|--box 0=$good --record $work/unreadable/sub"
        "1|cannot record into $work/unreadable: not a folder|--box 0=$good --record $work/unreadable"
        "1|cannot record into /proc|--box 0=$good --record /proc"
        "1|cannot record into $work/partial/box1.bin: Is a directory|--box 0=$good --box 1=$examples/box1.bin --record $work/partial"
        "1|cannot record into $work/rec/box0.bin: it is the source of box 0|--box 1=$good --box 0=$work/rec/box0.bin --record $work/rec"
    )
fi
if [ "$system" = posix ]; then
    # Session files are regular files: a named pipe would block forever, a
    # device swallows what is written. Refused before an earlier session's
    # files are touched.
    mkdir "$work/fifo" "$work/fifobox" "$work/fiforec" "$work/devnull"
    mkfifo "$work/fifo/session.idx" "$work/fifobox/box0.bin" "$work/fiforec/box0.bin"
    printf 'kqmon session index 2\nstart 0\nbox 0 x\nend\n' > "$work/fifobox/session.idx"
    ln -s /dev/null "$work/devnull/box1.bin"
    echo "yesterday's index" > "$work/fiforec/session.idx"
    echo "yesterday's index" > "$work/devnull/session.idx"
    # An index that is there but cannot be opened is named with the reason.
    mkdir "$work/looped" "$work/unreadableidx"
    ln -s session.idx "$work/looped/session.idx"
    cp "$examples/session.idx" "$work/unreadableidx/session.idx" && chmod 000 "$work/unreadableidx/session.idx"
    cases+=(
        "1|cannot replay $work/looped: cannot open $work/looped/session.idx: Too many levels of symbolic links|--replay $work/looped"
        "1|cannot replay $work/fifo: $work/fifo/session.idx is not a regular file|--replay $work/fifo"
        "1|cannot replay $work/fifobox: $work/fifobox/box0.bin is not a regular file|--replay $work/fifobox"
        "1|cannot record into $work/fiforec/box0.bin: it is not a regular file|--box 0=$good --record $work/fiforec --overwrite"
        "1|cannot record into $work/fifo/session.idx: it is not a regular file|--box 0=$good --record $work/fifo --overwrite"
        "1|cannot record into $work/devnull/box1.bin: it is a symbolic link (kqmon records into no link; remove it)|--box 0=$good --box 1=$good2 --record $work/devnull --overwrite"
    )
    # A link where a file kqmon writes belongs is refused, --overwrite or
    # not: written through, its target (any file of the user's) would hold
    # the capture; replaced, the link's name and its target would disagree.
    mkdir "$work/linkraw" "$work/linkidx"
    echo "precious" > "$work/precious"
    ln -s ../precious "$work/linkraw/box0.bin"
    ln -s ../precious "$work/linkidx/session.idx"
    ln -s precious "$work/link.svg"
    ln -s nothing-there "$work/dangling.svg"
    mkdir "$work/linkbids" && ln -s ../precious "$work/linkbids/events.json"
    cases+=(
        "1|cannot record into $work/linkraw/box0.bin: it is a symbolic link|--box 0=$good --record $work/linkraw --overwrite"
        "1|cannot record into $work/linkidx/session.idx: it is a symbolic link|--box 0=$good --record $work/linkidx --overwrite"
        "1|cannot record into $work/linkidx/session.idx: it is a symbolic link|--box 0=$good --record $work/linkidx"
        "2|cannot write the plot $work/link.svg: it is a symbolic link|--box 0=$good --plot $work/link.svg --overwrite"
        "2|cannot write the plot $work/dangling.svg: it is a symbolic link|--box 0=$good --plot $work/dangling.svg"
        "2|$work/linkbids/events.json: it is a symbolic link|--box 0=$good --record $work/linkbids --format bids --overwrite"
    )
    links=(linkraw/box0.bin linkidx/session.idx link.svg linkbids/events.json)
    linked=precious
fi
if [ "$system" = posix ] && [ "$(id -u)" -ne 0 ]; then # root reads and writes anything
    cases+=("1|cannot open $work/unreadable: Permission denied|--box 0=$work/unreadable"
            "1|cannot replay $work/unreadableidx: cannot open $work/unreadableidx/session.idx: Permission denied|--replay $work/unreadableidx"
            "1|cannot record into $work/readonly|--box 0=$good --record $work/readonly")
fi

for case in "${cases[@]}"; do
    IFS='|' read -r want message args <<<"$case"
    # shellcheck disable=SC2086
    timeout -k 5 60 "$kqmon" $args </dev/null >"$work/out" 2>"$work/err"
    status=$?
    problem=""
    [ "$status" = "$want" ] || problem="exit status $status, not $want"
    grep -qF -- "$message" "$work/err" || problem="$problem; stderr lacks '$message': $(cat "$work/err")"
    [ ! -s "$work/out" ] || problem="$problem; wrote to stdout"
    if [ -n "$problem" ]; then
        echo "FAIL kqmon $args: $problem"
        failures=$((failures + 1))
    else
        echo "ok   kqmon $args"
    fi
done

# "--" at the end of the options is taken, and changes nothing.
"$kqmon" --box "0=$good" --no-time </dev/null >"$work/plain" 2>&1
"$kqmon" --box "0=$good" --no-time -- </dev/null >"$work/out" 2>"$work/err"
status=$?
if [ "$status" = 0 ] && [ ! -s "$work/err" ] && [ -s "$work/out" ] && cmp -s "$work/plain" "$work/out"; then
    echo "ok   kqmon --box 0=$good --no-time --"
else
    echo "FAIL kqmon --box 0=$good --no-time --: exit status $status, $(cat "$work/err")"
    failures=$((failures + 1))
fi

# Four descriptors: the loader's one at a time, and no room for the pipe a
# stop is told through, made before anything else. Said, not a silent exit.
# (What the test runner left open is closed first.)
if [ "$system" = posix ] && command -v prlimit >/dev/null; then
    (
        for fd in /proc/$BASHPID/fd/*; do
            fd=${fd##*/}
            [ "$fd" -gt 2 ] && eval "exec $fd>&-"
        done
        exec prlimit --nofile=4 -- "$kqmon" --box "0=$good" </dev/null >"$work/out" 2>"$work/err"
    )
    status=$?
    if [ "$status" = 1 ] && [ "$(cat "$work/err")" = "kqmon: cannot make the pipe that tells a stop: Too many open files" ] &&
        [ ! -s "$work/out" ]; then
        echo "ok   kqmon with four descriptors"
    else
        echo "FAIL kqmon with four descriptors: exit status $status, stderr: $(cat "$work/err")"
        failures=$((failures + 1))
    fi
fi

# A serial device a user may not open names its group and how to join it
# (root opens anything: the run drops to nobody).
if [ "$system" = posix ] && [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    shown=$(/usr/bin/python3 - "$kqmon" <<'EOF'
import grp, os, subprocess, sys
master, slave = os.openpty()
path = os.ttyname(slave)
os.chown(path, 0, grp.getgrnam("dialout").gr_gid)
os.chmod(path, 0o660)
r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.argv[1], "--box", "0=" + path],
                   capture_output=True, text=True, timeout=30)
print(r.returncode, r.stderr.replace(path, "PTY"), end="")
EOF
)
    want="1 kqmon: cannot open PTY: Permission denied; the device belongs to the group dialout: join it with 'sudo usermod -aG dialout \$USER' and log in again"
    if [ "$shown" = "$want" ]; then
        echo "ok   a serial device of the group dialout, opened by another user"
    else
        echo "FAIL a serial device of the group dialout, opened by another user: $shown"
        failures=$((failures + 1))
    fi
fi

# On Windows only COMn and \\.\COMn are ports: another device path (a named
# pipe here) is opened as what it is, and its error is no port's.
if [ "$system" = windows ]; then
    pipe='\\.\pipe\kqmon-absent'
    "$kqmon" --box "0=$pipe" </dev/null >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" = 1 ] && grep -qF "cannot open $pipe: " "$work/err" && ! grep -q "port" "$work/err"; then
        echo "ok   a named pipe is no port"
    else
        echo "FAIL a named pipe is no port: status $status, $(cat "$work/err")"
        failures=$((failures + 1))
    fi
fi

# A failed start leaves no recording behind and keeps the source intact.
[ ! -e "$work/partial/box0.bin" ] && [ -z "$(ls "$work/readonly")" ] || { echo "FAIL a failed start left recordings behind"; failures=$((failures + 1)); }
cmp -s "$good" "$work/rec/box0.bin" || { echo "FAIL a source was overwritten"; failures=$((failures + 1)); }
[ "$(ls "$work/withindex")" = session.idx ] && [ "$(cat "$work/withindex/session.idx")" = "yesterday's index" ] ||
    { echo "FAIL a refused start touched an earlier session"; failures=$((failures + 1)); }

if [ "$system" = posix ]; then
    for dir in fiforec devnull; do
        [ "$(cat "$work/$dir/session.idx")" = "yesterday's index" ] ||
            { echo "FAIL a start refused at a file that is not regular changed $dir/session.idx"; failures=$((failures + 1)); }
    done
    [ ! -e "$work/fifo/box0.bin" ] && [ ! -e "$work/devnull/box0.bin" ] ||
        { echo "FAIL a refused start left a new recording behind"; failures=$((failures + 1)); }
    [ "$(cat "$work/$linked")" = precious ] ||
        { echo "FAIL a file was written through a link to it"; failures=$((failures + 1)); }
    for link in "${links[@]}"; do
        [ -L "$work/$link" ] || { echo "FAIL the link $link was replaced"; failures=$((failures + 1)); }
    done
    [ ! -e "$work/linkidx/box0.bin" ] && [ ! -e "$work/linkraw/session.idx" ] && [ ! -e "$work/linkbids/box0.bin" ] ||
        { echo "FAIL a start refused at a link left a new recording behind"; failures=$((failures + 1)); }
fi

# Each option of --help given twice. One --help calls repeatable is taken
# again (with other values); any other takes one value, and a second is
# refused naming it, so a forgotten duplicate never silently replaces the
# first. The options are read off --help: a new one is tried here unasked.
# --help, --list, --version and --make-keys end the parse where they stand.
declare -A value=([RATE]=9600 [DIR]=$work/twice [SPEED]=2 [SECONDS]=1 [FORMAT]=csv [FORM]=epoch [WHEN]=never
    [FILE.svg]=$work/twice.svg [SIZE]=1M [N]=5 [TEXT]=run [FILE]=$work/labels ["TIME|BOX:KIND:LINE"]=0:2:0
    [ENDPOINT]=tcp://127.0.0.1:* [MESSAGES]=1000 [T]=+1s
    [RULE]=hourly [LABEL]=a1 [NUMBER]=1)
printf '0:2:0=left\n' > "$work/labels"
declare -A again=([--box]="--box 0=$good --box 1=$good2" [--only]="--box 0=$good --only box=0 --only kind=2"
    [--box-clock]="--box 0=$good --box-clock 0=1000 --box-clock 1=1024"
    [--label]="--box 0=$good --label 0:2:0=left --label 0:2:1=right")
options=$("$kqmon" --help | tr -d '\r' | awk '
    function flush() { if (name != "") print name, arg, (text ~ /Repeatable,/ ? "repeatable" : "once") }
    /^  (-h, )?--[a-z]/ { flush(); sub(/^  (-h, )?/, ""); name = $1; arg = ($2 ~ /^[A-Z[]/) ? $2 : "-"; text = $0; next }
    /^    / && name != "" { text = text " " $0; next }
    { flush(); name = "" }
    END { flush() }')
[ "$(wc -l <<<"$options")" -ge 20 ] || { echo "FAIL found too few options in --help: $options"; failures=$((failures + 1)); }
while read -r option arg repeats; do
    case $option in --help | --list | --version | --make-keys) continue ;; esac
    problem=""
    if [ "$repeats" = repeatable ]; then
        if [ -z "${again[$option]:-}" ]; then
            problem="repeatable, with no case here: add one to 'again'"
        else
            # shellcheck disable=SC2086
            timeout -k 5 60 "$kqmon" ${again[$option]} --summary </dev/null >"$work/out" 2>"$work/err"
            status=$?
            [ "$status" = 0 ] || problem="given again: exit status $status, $(cat "$work/err")"
        fi
    else
        given=("$option")
        if [ "$arg" != - ]; then
            [ -n "${value[$arg]:-}" ] || { echo "FAIL $option $arg: no value for $arg here: add one to 'value'"
                failures=$((failures + 1)); continue; }
            given+=("${value[$arg]}")
        fi
        timeout -k 5 60 "$kqmon" --box "0=$good" "${given[@]}" "${given[@]}" </dev/null >"$work/out" 2>"$work/err"
        status=$?
        [ "$status" = 2 ] || problem="given twice: exit status $status, not 2"
        # A build without the option's feature refuses it where it first stands.
        grep -qF -e "kqmon: $option is given twice" -e "kqmon: $option: this kqmon was built without" "$work/err" ||
            problem="$problem; stderr does not name it: $(cat "$work/err")"
        [ ! -s "$work/out" ] || problem="$problem; wrote to stdout"
    fi
    if [ -n "$problem" ]; then
        echo "FAIL $option ($repeats): $problem"
        failures=$((failures + 1))
    else
        echo "ok   $option given twice ($repeats)"
    fi
done <<<"$options"
[ ! -e "$work/twice" ] && [ ! -e "$work/twice.svg" ] || { echo "FAIL an option given twice left a file"; failures=$((failures + 1)); }

# Text a session holds reaches the terminal written out: a note and an end
# record whose text would retitle and colour the terminal, a carriage
# return that would hide the line's start. The session is made by hand:
# one chunk of box 0's bytes, then an end record naming a failure.
if [ "$system" = posix ]; then
    mkdir "$work/hostile"
    cp "$examples/box0.bin" "$work/hostile/box0.bin"
    {
        printf 'kqmon session index 2\nkqmon 1.0.0\nkqlib 1.0.0\nbaud 9600\n'
        printf 'start 1772442000000000 2026-03-02T09:00:00.000000Z\nbox 0 x\n'
        printf 'note n\033]0;TITLE-CHANGED\007\033[31mred\nend\n'
        printf '\000\000\044'                                    # a chunk of box 0: 36 bytes, at the start
        printf '\017\034\000cannot write \033]0;END\007\033[33m\r'  # the end record: 28 bytes follow
    } >"$work/hostile/session.idx"
    "$kqmon" --replay "$work/hostile" >/dev/null 2>"$work/hostile.err"
    status=$?
    if [ $status -ne 1 ] || grep -q $'[\x01-\x09\x0b-\x1f\x7f]' "$work/hostile.err" ||
        ! grep -qF 'session note: n\x1b]0;TITLE-CHANGED\x07\x1b[31mred' "$work/hostile.err" ||
        ! grep -qF 'the recording ended early: cannot write \x1b]0;END\x07\x1b[33m\r' "$work/hostile.err"; then
        echo "FAIL a session's text reached the terminal raw (exit status $status): $(cat -v "$work/hostile.err")"
        failures=$((failures + 1))
    else
        echo "ok   a session's text reaches the terminal written out"
    fi
fi

[ "$failures" -eq 0 ]
