#!/usr/bin/python3
"""kqmon's live view in a real terminal: tmux runs kqmon on pseudo-terminals
standing in for boxes that send 100 events a second each, and its screen is
read with capture-pane while the events scroll by and after Ctrl-C. Every
row must be a whole row of its own: the table's header or an event, a
message, or the one status line, which never wraps and never exceeds the
terminal's width.

    live_view_test.py KQMON"""
import os
import re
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
        finally:
            subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


sys.exit(main())
