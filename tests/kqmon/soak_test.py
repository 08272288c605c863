#!/usr/bin/python3
"""kqmon's memory does not depend on how long it runs. kqmon is run as a
process on long generated streams (make_soak_stream: time stamps, events
and framing slips; a recorded session adds gaps in its source) with every
analysis that keeps state asked for, and its resident memory is read from
/proc while it runs:

  - live: 50 million time stamps through a pipe with --summary --plot
    --record: peak resident memory at most 64 MiB, and no growth from the
    first quarter of the input to the last;
  - stopped: the same stream, SIGINT once half of it is read: the recording
    ends with its end record, and the summary printed live equals that of
    --replay of the recording; the time from the signal to the exit is
    printed, not checked;
  - replay: a recorded session of 10 million time stamps and 10 million
    events, with gaps, replayed with --summary --plot: the same bounds, and
    a picture of at most 2 MB;
  - noisy: 40 million frames with 0 to 2 noise bytes after each (a framing
    slip every few frames) through a pipe, printed as csv with --plot and
    --publish: the same bounds.

A run whose memory passes four times the bound is stopped there and fails,
so that a kqmon that keeps its history fails quickly.

    soak_test.py KQMON MAKE_SOAK_STREAM
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

PEAK_KIB = 64 * 1024
GROWTH_KIB = 8 * 1024  # room for bounded buffers that fill late; a byte per stamp is 24 MiB
GIVE_UP_KIB = 4 * PEAK_KIB
LIVE_STAMPS, LIVE_EVENTS = 50_000_000, 12_500_000
REPLAY_STAMPS, REPLAY_EVENTS = 10_000_000, 10_000_000
NOISY_STAMPS, NOISY_EVENTS = 10_000_000, 30_000_000  # about 240 MB
SVG_BYTES = 2_000_000

failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), flush=True)
    if not ok:
        failures += 1


def proc_field(pid, file, field):
    try:
        with open(f"/proc/{pid}/{file}") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


class Watched:
    """A kqmon process, its memory sampled every 20 ms against how much of
    its input (`total` bytes) it has read."""

    def __init__(self, args, total, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
        self.total = total
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        self.samples = []  # (fraction of the input read, VmRSS KiB)
        self.given_up = False
        self.signalled = None

    def run(self, interrupt_at=None):
        """Samples until kqmon exits; with `interrupt_at` (a fraction of the
        input), SIGINT once it has read that much. Returns (stdout, stderr,
        status, peak KiB)."""
        out, err = [] if self.proc.stdout else [b""], []
        readers = [threading.Thread(target=lambda s=s, d=d: d.append(s.read()))
                   for s, d in ((self.proc.stdout, out), (self.proc.stderr, err)) if s]
        for r in readers:
            r.start()
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            rss = proc_field(self.proc.pid, "status", "VmRSS")
            read = proc_field(self.proc.pid, "io", "rchar")
            if rss is not None and read is not None:
                self.samples.append((read / self.total, rss))
                if rss > GIVE_UP_KIB and not self.given_up:
                    self.given_up = True
                    self.proc.kill()
                if interrupt_at is not None and self.signalled is None and read >= interrupt_at * self.total:
                    self.proc.send_signal(signal.SIGINT)
                    self.signalled = time.monotonic()
            time.sleep(0.02)
        self.ended = time.monotonic()
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        for r in readers:
            r.join()
        return out[0].decode(), err[0].decode(), self.proc.returncode, usage.ru_maxrss

    def growth(self):
        """The largest resident memory while the last quarter of what was
        read was read, less the largest while the first quarter was. The
        work after the last byte (or the signal) is the peak's to bound."""
        end = max((part for part, _ in self.samples), default=0)
        first = [rss for part, rss in self.samples if part <= 0.25 * end]
        last = [rss for part, rss in self.samples if 0.75 * end <= part < end]
        if not first or not last:
            return None
        return max(last) - max(first)


def check_memory(name, watched, peak, status):
    if watched.given_up:
        check(f"{name}: resident memory stays under {GIVE_UP_KIB} KiB", False,
              f"stopped at {max(rss for _, rss in watched.samples)} KiB after "
              f"{max(part for part, _ in watched.samples):.1%} of the input")
        return
    print(f"     {name}: peak {peak} KiB, growth from the first to the last quarter {watched.growth()} KiB",
          flush=True)
    check(f"{name}: peak resident memory at most {PEAK_KIB} KiB", peak <= PEAK_KIB, f"{peak} KiB")
    growth = watched.growth()
    check(f"{name}: resident memory flat from the first quarter to the last",
          growth is not None and growth <= GROWTH_KIB, f"{growth} KiB more ({len(watched.samples)} samples)")
    check(f"{name}: exit status 0", status == 0, status)


def summary_of(text):
    return [json.loads(line) for line in text.splitlines() if '"event":"summary"' in line]


def live(kqmon, generator, work, interrupt):
    name = "stopped" if interrupt else "live"
    record = os.path.join(work, name)
    svg = os.path.join(work, name + ".svg")
    writer = subprocess.Popen([generator, str(LIVE_STAMPS), str(LIVE_EVENTS)], stdout=subprocess.PIPE)
    watched = Watched([kqmon, "--box", "0=-", "--summary", "--format", "jsonl", "--plot", svg, "--record", record],
                      (LIVE_STAMPS + LIVE_EVENTS) * 5, stdin=writer.stdout)
    writer.stdout.close()
    out, err, status, peak = watched.run(interrupt_at=0.5 if interrupt else None)
    writer.kill()
    writer.wait()
    check_memory(name, watched, peak, status)
    if watched.given_up:
        return
    check(f"{name}: the picture is written", os.path.getsize(svg) > 0)
    if not interrupt:
        return
    print(f"     stopped: exit {watched.ended - watched.signalled:.3f} s after SIGINT", flush=True)
    replay = subprocess.run([kqmon, "--replay", record, "--summary", "--format", "jsonl"], capture_output=True,
                            text=True, timeout=600)
    check("stopped: the recording replays whole, its end record written",
          replay.returncode == 0 and record not in replay.stderr, replay.stderr)
    live_summary, replayed = summary_of(out), summary_of(replay.stdout)
    check("stopped: the live summary equals the replay's", live_summary and live_summary == replayed,
          f"{live_summary} != {replayed}")


def noisy(kqmon, generator, work):
    """A noisy line (0 to 2 noise bytes after each frame, a framing slip
    every few frames) printed with every observer of slips asked for."""
    svg = os.path.join(work, "noisy.svg")
    writer = subprocess.Popen([generator, "--noisy", str(NOISY_STAMPS), str(NOISY_EVENTS)], stdout=subprocess.PIPE)
    watched = Watched([kqmon, "--box", "0=-", "--format", "csv", "--plot", svg, "--publish", "tcp://127.0.0.1:*",
                       "--quiet"], (NOISY_STAMPS + NOISY_EVENTS) * 6, stdin=writer.stdout, stdout=subprocess.DEVNULL)
    writer.stdout.close()
    _, _, status, peak = watched.run()
    writer.kill()
    writer.wait()
    check_memory("noisy", watched, peak, status)


def replayed(kqmon, generator, work):
    session = os.path.join(work, "session")
    os.mkdir(session)
    subprocess.run([generator, str(REPLAY_STAMPS), str(REPLAY_EVENTS), session], check=True)
    total = sum(os.path.getsize(os.path.join(session, f)) for f in os.listdir(session))
    svg = os.path.join(work, "replay.svg")
    watched = Watched([kqmon, "--replay", session, "--summary", "--format", "jsonl", "--plot", svg], total)
    out, err, status, peak = watched.run()
    check_memory("replay", watched, peak, status)
    if watched.given_up:
        return
    summary = summary_of(out)
    check("replay: the summary counts the gaps", summary and summary[0].get("gaps") == REPLAY_STAMPS // 1_000_000,
          summary)
    size = os.path.getsize(svg)
    print(f"     replay: picture of {size} bytes", flush=True)
    check(f"replay: the picture of {REPLAY_EVENTS} events is at most {SVG_BYTES} bytes", size <= SVG_BYTES, size)
    try:
        ET.parse(svg)
        check("replay: the picture is whole", True)
    except ET.ParseError as e:
        check("replay: the picture is whole", False, e)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    kqmon, generator = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="kqmon_soak_")
    try:
        live(kqmon, generator, work, interrupt=False)
        shutil.rmtree(os.path.join(work, "live"), ignore_errors=True)
        live(kqmon, generator, work, interrupt=True)
        shutil.rmtree(os.path.join(work, "stopped"), ignore_errors=True)
        replayed(kqmon, generator, work)
        noisy(kqmon, generator, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
