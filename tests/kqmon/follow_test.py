#!/usr/bin/python3
"""A recording still going, told apart from one cut short, and followed.

kqmon records two pseudo-terminals standing in for boxes. While it records:
a replay of the folder says it is still being recorded, lacks nothing and
exits 0; Python's open_session says the same; a second kqmon with
--overwrite is kept out. A follower (--replay DIR --follow) prints each event
written to a pseudo-terminal soon after (how soon is printed), opens no file
of the session for writing, ends by itself when the recorder stops, and has
then printed what a replay of the finished session prints. The recording
holds the same bytes with a follower as without one. A recorder killed with
SIGKILL leaves a session that reads as cut short, and its follower ends.

    follow_test.py KQMON PYTHON_PACKAGE_DIR"""
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

kqmon = sys.argv[1]
sys.path.insert(0, sys.argv[2])
import kqlib  # noqa: E402

failures = 0
TIMEOUT = 20


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), flush=True)
    failures += 0 if ok else 1


def wait_for(what, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if what():
            return True
        time.sleep(0.01)
    return False


class Reader(threading.Thread):
    """Collects a process's standard output line by line, with when each came."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.lines, self.times = stream, [], []

    def run(self):
        for line in self.stream:
            if '"event":"event2"' in line:
                self.times.append(time.monotonic())
            self.lines.append(line)

    def events(self):
        return len(self.times)


def frame(n, line=0):
    """An event frame of kind 2 on `line` carrying the value `n`."""
    return struct.pack("<BI", 0xE8 + line, n)


def ptys(count):
    masters, paths = [], []
    for _ in range(count):
        m, s = os.openpty()
        tty.setraw(m)
        tty.setraw(s)
        masters.append(m)
        paths.append(os.ttyname(s))
        # kqmon opens the line by name; the slave end stays open here so
        # the line does not hang up between writes.
    return masters, paths


def record(folder, paths, *extra):
    command = [kqmon, "--no-time", "--record", folder] + [f"--box={b}={p}" for b, p in enumerate(paths)] + list(extra)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    index = os.path.join(folder, "session.idx")
    wait_for(lambda: os.path.exists(index) and os.path.getsize(index) > 0 or proc.poll() is not None)
    return proc


def replay(folder, *extra):
    return subprocess.run([kqmon, "--replay", folder] + list(extra), capture_output=True, text=True, timeout=60)


def raw_holds(folder, box, size):
    path = os.path.join(folder, f"box{box}.bin")
    return os.path.exists(path) and os.path.getsize(path) >= size


def events_in(text):
    return text.count('"event":"event2"')


def index_lists(folder, count):
    """The replay of the folder prints `count` events (besides the start notices)."""
    return lambda: events_in(replay(folder, "--format", "jsonl").stdout) >= count


def writable_session_files(pid, folder):
    """The files of `folder` process `pid` has open for writing."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                flags = int(next(line for line in info if line.startswith("flags:")).split()[1], 8)
        except (OSError, StopIteration):
            continue
        if target.startswith(os.path.realpath(folder)) and flags & (os.O_WRONLY | os.O_RDWR):
            found.append(target)
    return found


def still_recorded(work):
    folder = os.path.join(work, "live")
    masters, paths = ptys(2)
    recorder = record(folder, paths)
    for n in range(20):
        os.write(masters[n % 2], frame(n, n % 4))
    check("the recorder lists all it was sent", wait_for(index_lists(folder, 20)))

    r = replay(folder, "--no-time")
    check("a replay of a recording still going exits 0", r.returncode == 0, r.stderr)
    check("it says the recording is still being recorded", "still being recorded" in r.stderr, r.stderr)
    for wrong in ("missing", "no end record", "cut short", "beyond the index"):
        check(f"it does not say '{wrong}'", wrong not in r.stderr, r.stderr)
    check("it prints the 20 events", events_in(replay(folder, "--format", "jsonl").stdout) == 20, r.stdout)
    summary = replay(folder, "--summary", "--format", "jsonl")
    check("the summary counts no byte missing", '"missing_bytes":0' in summary.stdout and
          '"missing_bytes":0' in summary.stdout.splitlines()[1], summary.stdout)

    session = kqlib.open_session(folder)
    check("open_session: still recorded", session.still_recorded, session.notes)
    check("open_session: no end yet", session.end is None, session.end)
    check("open_session: its notes say so and nothing else",
          len(session.notes) == 1 and "still being recorded" in session.notes[0], session.notes)
    check("open_session: the 20 events", sum(1 for k in session.events.kind if k == 2) == 20, len(session.events))
    check("open_session: no byte missing", all(s["missing_bytes"] == 0 for s in session.summary.values()),
          session.summary)

    before = {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}
    capture = os.path.join(work, "capture.bin")
    with open(capture, "wb") as f:
        f.write(frame(1))
    second = subprocess.run([kqmon, "--overwrite", "--record", folder, f"--box=0={capture}"],
                            capture_output=True, text=True, timeout=60)
    check("a second recorder into the same folder is refused", second.returncode == 1 and
          "another kqmon is recording into it" in second.stderr, (second.returncode, second.stderr))
    after = {name: open(os.path.join(folder, name), "rb").read()[:len(before[name])] for name in os.listdir(folder)}
    check("and changes nothing", before == after)

    recorder.send_signal(signal.SIGTERM)
    recorder.communicate(timeout=TIMEOUT)
    r = replay(folder, "--no-time")
    check("once stopped, the replay says nothing and exits 0", r.returncode == 0 and r.stderr == "", r.stderr)
    session = kqlib.open_session(folder)
    check("once stopped, open_session: ended, not still recorded",
          not session.still_recorded and session.end is not None and session.notes == [], session.notes)

    # Killed, the recorder's lock goes with it: cut short, not live.
    folder = os.path.join(work, "killed")
    recorder = record(folder, paths)
    for n in range(6):
        os.write(masters[0], frame(n))
    wait_for(index_lists(folder, 6))
    follower = subprocess.Popen([kqmon, "--replay", folder, "--follow", "--no-time"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    recorder.kill()
    recorder.wait()
    try:
        out, err = follower.communicate(timeout=TIMEOUT)
        check("a follower of a recorder killed ends by itself", True)
        check("and says the recording was cut short", "no end record" in err, err)
    except subprocess.TimeoutExpired:
        follower.kill()
        check("a follower of a recorder killed ends by itself", False)
    r = replay(folder, "--no-time")
    check("a killed recording reads as cut short, not as still recorded",
          "no end record" in r.stderr and "still being recorded" not in r.stderr, r.stderr)
    for m in masters:
        os.close(m)


def follow(work, with_follower, sent):
    folder = os.path.join(work, "with" if with_follower else "without")
    masters, paths = ptys(2)
    recorder = record(folder, paths)
    # Some recorded before the follower starts: it shows them first.
    for n in range(10):
        os.write(masters[n % 2], frame(n, n % 4))
        sent[n % 2] += frame(n, n % 4)
    wait_for(index_lists(folder, 10))
    follower = reader = None
    delays = []
    if with_follower:
        follower = subprocess.Popen([kqmon, "--replay", folder, "--follow", "--format", "jsonl"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        reader = Reader(follower.stdout)
        reader.start()
        check("the follower shows what was recorded before it started",
              wait_for(lambda: reader.events() >= 10), reader.lines)
    for n in range(10, 40):
        box = n % 2
        os.write(masters[box], frame(n, n % 4))
        sent[box] += frame(n, n % 4)
        written = time.monotonic()
        if follower:
            if not wait_for(lambda: reader.events() >= n + 1):
                check(f"event {n} reaches the follower", False, reader.lines[-3:])
                break
            delays.append(reader.times[n] - written)
        else:
            time.sleep(0.05)
    if follower:
        check("each event reaches the follower", len(delays) == 30)
        check("the follower opens no file of the session for writing",
              writable_session_files(follower.pid, folder) == [], writable_session_files(follower.pid, folder))
        delays.sort()
        print(f"     from the pseudo-terminal to the follower's output: median {delays[len(delays) // 2]:.3f} s, "
              f"most {delays[-1]:.3f} s", flush=True)
    recorder.send_signal(signal.SIGTERM)
    _, recorder_errors = recorder.communicate(timeout=TIMEOUT)
    check("the recorder ends cleanly", recorder.returncode == 0, recorder_errors)
    if follower:
        try:
            follower.wait(timeout=TIMEOUT)
            reader.join(timeout=TIMEOUT)
            errors = follower.stderr.read()
            check("the follower ends by itself when the recorder stops, exit 0",
                  follower.returncode == 0 and errors == "", (follower.returncode, errors))
        except subprocess.TimeoutExpired:
            follower.kill()
            check("the follower ends by itself when the recorder stops", False)
        r = replay(folder, "--format", "jsonl")
        check("the follower printed what a replay of the session prints", "".join(reader.lines) == r.stdout,
              ("".join(reader.lines)[-300:], r.stdout[-300:]))
    for m in masters:
        os.close(m)
    return folder


def header_written_late(work):
    """The lock as any program may hold it: a folder whose index is locked
    but still empty (a recorder that has only just begun) is waited for by a
    follower, which ends once the lock is let go after the end record."""
    folder = os.path.join(work, "late")
    os.mkdir(folder)
    with open(os.path.join(folder, "box0.bin"), "wb") as f:
        f.write(frame(7))
    fd = os.open(os.path.join(folder, "session.idx"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
    follower = subprocess.Popen([kqmon, "--replay", folder, "--follow", "--no-time"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    check("a follower of a locked index with no header yet waits for it", follower.poll() is None)
    # The header, a chunk of 5 bytes 1 ms after the start, the end record.
    os.write(fd, b"kqmon session index 2\nkqmon 1.0.0\nkqlib 1.0.0\nbaud 9600\n"
                 b"start 1772442000000000 2026-03-02T09:00:00.000000Z\nbox 0 x\nend\n"
                 b"\x00\xd0\x0f\x05" b"\x0f\x01\x00")
    os.close(fd)
    try:
        out, err = follower.communicate(timeout=TIMEOUT)
        check("then prints the session and ends with its lock, exit 0",
              follower.returncode == 0 and err == "" and "0x200  0x00000007 7" in out, (follower.returncode, out, err))
    except subprocess.TimeoutExpired:
        follower.kill()
        check("then prints the session and ends with its lock", False)


def main():
    work = tempfile.mkdtemp(prefix="kqmon-follow-")
    try:
        still_recorded(work)
        header_written_late(work)
        sent_with, sent_without = [b"", b""], [b"", b""]
        with_folder = follow(work, True, sent_with)
        without_folder = follow(work, False, sent_without)
        for box in (0, 1):
            a = open(os.path.join(with_folder, f"box{box}.bin"), "rb").read()
            b = open(os.path.join(without_folder, f"box{box}.bin"), "rb").read()
            check(f"box{box}.bin: the same bytes with and without a follower, those sent",
                  a == b == sent_with[box] == sent_without[box], (len(a), len(b)))
        # The order across boxes of the first events, sent at once, is the
        # lines' to choose.
        a, b = replay(with_folder, "--no-time"), replay(without_folder, "--no-time")
        check("both sessions replay alike, cleanly",
              sorted(a.stdout.splitlines()) == sorted(b.stdout.splitlines()) and a.stderr == b.stderr == "",
              (a.stdout, b.stdout, a.stderr, b.stderr))
        bad = subprocess.run([kqmon, "--box=0=/dev/null", "--follow"], capture_output=True, text=True)
        check("--follow without --replay is refused", bad.returncode == 2 and "--follow" in bad.stderr, bad.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("follow_test: " + ("all passed" if failures == 0 else f"{failures} failed"))
    sys.exit(1 if failures else 0)


main()
