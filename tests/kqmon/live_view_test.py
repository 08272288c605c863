#!/usr/bin/python3
"""kqmon's live view in a real terminal: tmux runs kqmon on pseudo-terminals
standing in for boxes that send 100 events a second each, and its screen is
read with capture-pane while the events scroll by and after Ctrl-C. Every
row must be a whole row of its own: the table's header or an event, a
message, or the one status line, which never wraps and never exceeds the
terminal's width. On a terminal wider than 80 columns, the banner and the
account after a stop keep to 80, and the command that replays a recording
runs as copied off the screen.

    live_view_test.py KQMON"""
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

kqmon = sys.argv[1]
failures = 0

HEADER = re.compile(r"^time +box +kind +line +code +value$")
EVENT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z [0-3] +[234] +[0-3] +0x[0-9A-F]{3} +0x[0-9A-F]{8} \d+$")
MESSAGE = re.compile(r"^kqmon: ")
STATUS = re.compile(r"^(box \d: .*|b\d .*|\d:\S+.*)$")


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)))
    failures += 0 if ok else 1


def send_events(masters, seconds, stop):
    """Each box: a time stamp, then an event every 10 ms on lines 0 to 3."""
    n = 0
    start = time.monotonic()
    while not stop.is_set() and time.monotonic() - start < seconds:
        for m in masters:
            frame = struct.pack("<BI", 0xE8 + n % 4, n)
            if n % 50 == 0:
                frame = struct.pack("<BI", 0xFF, n) + frame
            os.write(m, frame)
        n += 1
        time.sleep(0.01)


def bad_rows(screen, columns):
    """The rows of a captured screen (wrapped rows joined) that are not
    whole rows of their own, and status lines that would not fit."""
    bad = []
    for i, row in enumerate(screen.splitlines()):
        row = row.rstrip()
        # The top row may be the end of a row that wrapped above the screen.
        if i == 0:
            continue
        if not row or row.startswith("Pane is dead") or HEADER.match(row) or EVENT.match(row) or MESSAGE.match(row):
            continue
        if STATUS.match(row) and len(row) < columns:
            continue
        bad.append(row)
    return bad


def run(tmux, columns, boxes, seconds):
    name = f"{boxes} boxes on {columns} columns"
    masters, slaves = [], []
    for _ in range(boxes):
        m, s = os.openpty()
        tty.setraw(m)
        masters.append(m)
        slaves.append(s)
    paths = [os.ttyname(s) for s in slaves]
    command = [kqmon, "--format", "table"]
    for box, path in enumerate(paths):
        command += ["--box", f"{box}={path}"]
    tmux("new-session", "-d", "-x", str(columns), "-y", "30", "-s", "view", " ".join(command))
    tmux("set-option", "-t", "view", "remain-on-exit", "on")
    time.sleep(1)  # kqmon up, its lines claimed
    stop = threading.Event()
    writer = threading.Thread(target=send_events, args=(masters, seconds, stop))
    writer.start()
    bad, shots, statuses = [], 0, 0
    while writer.is_alive():
        time.sleep(0.37)
        screen = tmux("capture-pane", "-p", "-J", "-t", "view")
        shots += 1
        bad += bad_rows(screen, columns)
        statuses += any(STATUS.match(r) for r in screen.splitlines())
    writer.join()
    time.sleep(1.2)  # the status line is redrawn once more
    screen = tmux("capture-pane", "-p", "-J", "-t", "view")
    bad += bad_rows(screen, columns)
    last = [r for r in screen.splitlines() if r.strip()][-1]
    tmux("send-keys", "-t", "view", "C-c")
    time.sleep(1)
    after = tmux("capture-pane", "-p", "-J", "-t", "view")
    # Ctrl-C is echoed by the terminal itself where the cursor stood.
    bad += bad_rows(re.sub(r"\^C?$", "", after, flags=re.M), columns)
    tmux("kill-session", "-t", "view")
    for fd in masters + slaves:
        os.close(fd)
    check(f"{name}: every row whole ({shots} screens read)", not bad, bad[:5])
    check(f"{name}: the status line shows at the bottom", statuses > 0 and STATUS.match(last.rstrip()), last)
    check(f"{name}: the status line fits", len(last.rstrip()) < columns, len(last.rstrip()))
    if boxes == 2 or columns >= 80:
        check(f"{name}: the status line tells every box",
              all(re.search(rf"(\bbox |\bb|(^|\|)){b}\b", last) for b in range(boxes)), last)


def lines_within_80(tmux, tmp):
    """On a terminal wider than 80 columns, what kqmon says at the start and
    after a stop keeps to 80, breaking only between its parts; the command
    that replays a recording has a line of its own and runs as copied."""
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
    # Folders that fit a line, but not beside the rest of the banner.
    long_replay = os.path.join(tmp, "lab recordings", "subject 0042, morning")
    shutil.copytree(examples, long_replay, ignore=shutil.ignore_patterns("*.py", "*.cpp", "expected*", "version-1"))
    record = os.path.join(tmp, "lab sessions", "subject 42's run")
    masters, paths = [], []
    for _ in range(5):
        m, s = os.openpty()
        tty.setraw(m)
        masters.append(m)
        paths.append(os.ttyname(s))
        os.close(s)  # kqmon would say that this program has the line open too
    boxes = [arg for box, path in enumerate(paths) for arg in ("--box", f"{box}={path}")]
    runs = [  # name, arguments, live boxes (stopped with Ctrl-C), recorded into
        ("two boxes recorded into a long folder", boxes[:4] + ["--record", record], 2, record),
        ("five boxes", boxes, 5, None),
        ("a replay of a long folder", ["--replay", long_replay, "--speed", "1000"], 0, None),
    ]
    for name, args, live, recorded in runs:
        command = " ".join(shlex.quote(a) for a in [kqmon, *args, "--format", "csv"]) + " >/dev/null"
        # The pane is kept before kqmon starts in it: a run that ends at once
        # (a fast replay on a busy machine) must not take its session along.
        tmux("new-session", "-d", "-x", "200", "-y", "40", "-s", "wide")
        tmux("set-option", "-t", "wide", "remain-on-exit", "on")
        tmux("respawn-pane", "-k", "-t", "wide", command)
        time.sleep(1)
        if live:
            for m in masters[:live]:
                os.write(m, struct.pack("<BI", 0xFF, 7) + struct.pack("<BI", 0xE9, 1))
            time.sleep(1.5)
            tmux("send-keys", "-t", "wide", "C-c")
        time.sleep(1.5)
        # From the top of the history: the pane may have scrolled.
        rows = [r.rstrip() for r in tmux("capture-pane", "-p", "-S", "-", "-t", "wide").splitlines()]
        tmux("kill-session", "-t", "wide")
        said = [r for r in rows if r and not r.startswith("Pane is dead") and not STATUS.match(r)
                and not r.startswith("replay ")]
        check(f"{name}: every line said within 80 columns", said and all(len(r) <= 80 for r in said),
              [r for r in said if len(r) > 80])
        check(f"{name}: the banner says Ctrl-C ends", any(r.endswith("Ctrl-C ends") for r in said), said)
        if live:
            told = "\n".join(said)
            check(f"{name}: every box's account said", all(re.search(rf"\bbox {b}: 10 bytes, " +
                                                                     ("1 event frames" if b == 4 else "1 event\\b"), told)
                                                           for b in range(live)), said)
        if recorded:
            check(f"{name}: the folder is whole on a line of the banner",
                  any(f"recording into {record};" in r for r in said), said)
            at = next((i for i, r in enumerate(said) if r.startswith("kqmon: recorded in ")), None)
            copied = said[at + 1] if at is not None and at + 1 < len(said) else ""
            check(f"{name}: the replay command on a line of its own", copied.startswith("  kqmon --replay "), said)
            replayed = subprocess.run(["sh", "-c", copied.replace("kqmon", shlex.quote(kqmon), 1) +
                                       " --summary --format csv"], capture_output=True, text=True, timeout=60)
            check(f"{name}: the command, copied, replays the recording",
                  replayed.returncode == 0 and len(replayed.stdout.splitlines()) == 3, (copied, replayed))
    for fd in masters:
        os.close(fd)


def main():
    if not shutil.which("tmux"):
        print("FAIL tmux is missing (Debian's tmux)")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        socket = os.path.join(tmp, "tmux")

        def tmux(*args):
            return subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", *args], check=True,
                                  capture_output=True, text=True, timeout=30,
                                  env={**os.environ, "TERM": "xterm", "NO_COLOR": "1"}).stdout

        try:
            run(tmux, 80, 2, 10)
            run(tmux, 40, 2, 4)
            run(tmux, 80, 5, 4)
            run(tmux, 40, 5, 4)
            lines_within_80(tmux, tmp)
        finally:
            subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


sys.exit(main())
