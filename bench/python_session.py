#!/usr/bin/python3
"""kqlib.open_session against kqmon on the same sessions, made here: a
synthetic week of two boxes (make_timing_session: box 0 stamping ten times
a second, box 1 twice, events at random), and a noisy session (random bytes
with frames among them: a framing slip trace every few bytes).

For each: the wall time of `kqmon --replay S --format csv > /dev/null` and
of open_session(S) in a fresh Python (and with summary=False), their ratio, and open_session's peak
resident memory (above what the interpreter held before it) against the size of the arrays it returns. For the week,
also a one-hour window from its middle (open_session(S, start=, end=))
against the whole week. Each time is the best of three, on a machine that
may be busy; the last lines give the three figures against their goals (open_session within
2x kqmon's time, its peak within 2x its arrays and a few MB, the hour in
1/50 of the week's time):

    bench/python_session.py [--days 7] [--noisy-mb 100] [--build build/release]

The libraries are the build's (KQLIB_LIBRARY, KQSESSION_LIBRARY); kqmon and
make_timing_session too. Checks that the window's events are the whole
session's of that hour, and nothing else; not part of the test command.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

# Run in a fresh interpreter: its peak memory is open_session's alone.
CHILD = r"""
import json, sys, time
import kqlib
import hashlib
import numpy
folder, start, end, summary = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4] == "1"
hour = json.loads(sys.argv[5])  # the events of these seconds, as a digest
kqlib.open_session(folder, start=0, end=0)  # loads the native part before the clock runs
baseline = int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0]) * 1024
began = time.perf_counter()
session = kqlib.open_session(folder, start=start, end=end, summary=summary)
seconds = time.perf_counter() - began
tables = [session.events, session.stamps, session.slip_traces]
size = sum(column.nbytes if hasattr(column, "nbytes") else len(column) * column.itemsize
           for table in tables for column in table.columns.values())
peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024 - baseline
events = session.events
digest = hashlib.sha256()
if hour:  # after the peak is read: the digest copies the rows
    inside = (events.time_s >= hour[0]) & (events.time_s < hour[1])
    for name in ("box", "kind", "line", "code", "value", "arrival_us", "stamp"):
        digest.update(numpy.ascontiguousarray(events.columns[name][inside]).tobytes())
print(json.dumps({"seconds": seconds, "digest": digest.hexdigest(), "arrays": size, "peak": peak, "baseline": baseline,
                  "events": len(session.events), "stamps": len(session.stamps), "slips": len(session.slips),
                  "traces": len(session.slip_traces)}))
"""


# Each time is the best of this many: on a shared machine one time may be
# half as long again as the next.
TRIES = 3


def open_in_child(folder, start=None, end=None, summary=True, hour=None):
    runs = [json.loads(subprocess.run([sys.executable, "-c", CHILD, str(folder), json.dumps(start), json.dumps(end),
                                       "1" if summary else "0", json.dumps(hour)],
                                      capture_output=True, text=True, check=True,
                                      env=dict(os.environ, PYTHONPATH=str(REPO / "python"))).stdout)
            for _ in range(TRIES)]
    return dict(runs[0], seconds=min(run["seconds"] for run in runs))


def kqmon_seconds(kqmon, folder):
    best = float("inf")
    for _ in range(TRIES):
        began = time.perf_counter()
        subprocess.run([kqmon, "--replay", str(folder), "--format", "csv"], stdout=subprocess.DEVNULL, check=False)
        best = min(best, time.perf_counter() - began)
    return best


def leb128(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def write_noisy_session(folder, size):
    """One box, read in 4 KiB pieces a millisecond apart: frames with random
    bytes between them, so that most bytes are noise and slip traces."""
    generator = random.Random(7)
    data = bytearray()
    while len(data) < size:
        data += generator.randbytes(generator.randrange(1, 12))
        data.append(0xFF if generator.randrange(8) == 0 else 0xE8 + generator.randrange(8))
        data += generator.randbytes(4)
    data = bytes(data[:size])
    start_us = 1772442000000000
    header = (f"kqmon session index 2\nkqmon 1.0.0\nkqlib 1.0.0\nbaud 115200\nstart {start_us} "
              "2026-03-02T09:00:00.000000Z\nbox 0 /dev/ttyUSB0\nend\n").encode()
    index = bytearray(header)
    for at in range(0, len(data), 4096):
        # A chunk of any size of box 0: 1 ms later (zigzag: 2000), its length.
        index += b"\x00" + leb128(2000) + leb128(len(data[at:at + 4096]))
    index += bytes([0x0F]) + leb128(1) + leb128(0)  # the end record: 0 µs later, no failure
    folder.mkdir()
    (folder / "box0.bin").write_bytes(data)
    (folder / "session.idx").write_bytes(bytes(index))


def report(name, kqmon_s, opened, events_only):
    print(f"{name}: {opened['events']} events, {opened['stamps']} stamps, {opened['slips']} slips "
          f"({opened['traces']} traces)")
    print(f"  kqmon --replay --format csv: {kqmon_s:.2f} s; open_session: {opened['seconds']:.2f} s "
          f"({opened['seconds'] / kqmon_s:.2f}x); with summary=False: {events_only['seconds']:.2f} s "
          f"({events_only['seconds'] / kqmon_s:.2f}x)")
    print(f"  open_session's peak above the interpreter's own ({opened['baseline'] / 1e6:.0f} MB, numpy "
          f"loaded): {opened['peak'] / 1e6:.0f} MB; its arrays: {opened['arrays'] / 1e6:.0f} MB "
          f"({opened['peak'] / max(opened['arrays'], 1):.2f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=float, default=7, help="length of the synthetic session (default a week)")
    parser.add_argument("--noisy-mb", type=float, default=100, help="size of the noisy session (default 100 MB)")
    parser.add_argument("--build", default=str(REPO / "build/release"), help="the build (default build/release)")
    options = parser.parse_args()
    build = Path(options.build)
    os.environ.setdefault("KQLIB_LIBRARY", str(build / "libkqlib.so"))
    os.environ.setdefault("KQSESSION_LIBRARY", str(build / "libkqsession.so"))
    kqmon = str(build / "kqmon")
    make_timing_session = build / "make_timing_session"
    if not make_timing_session.exists():
        make_timing_session = REPO / "build/default/make_timing_session"

    with tempfile.TemporaryDirectory() as work:
        week = Path(work) / "week"
        week.mkdir()
        subprocess.run([str(make_timing_session), str(week), str(int(options.days * 86400))], check=True)
        middle = options.days * 86400 / 2
        hour = [middle, middle + 3600]
        whole = open_in_child(week, hour=hour)
        week_kqmon = kqmon_seconds(kqmon, week)
        report(f"{options.days:g} days", week_kqmon, whole, open_in_child(week, summary=False))
        window = open_in_child(week, *hour, hour=hour)
        print(f"  one hour from the middle: {window['seconds']:.3f} s, {window['events']} events: "
              f"1/{whole['seconds'] / window['seconds']:.0f} of the whole's time; peak {window['peak'] / 1e6:.0f} MB")
        if window["digest"] != whole["digest"]:
            sys.exit("the hour read alone is not the whole session's hour")

        noisy = Path(work) / "noisy"
        write_noisy_session(noisy, int(options.noisy_mb * 1e6))
        noisy_whole, noisy_kqmon = open_in_child(noisy), kqmon_seconds(kqmon, noisy)
        report(f"noisy {options.noisy_mb:g} MB", noisy_kqmon, noisy_whole, open_in_child(noisy, summary=False))

        print("figures (goal):")
        print(f"  open_session / kqmon csv: week {whole['seconds'] / week_kqmon:.2f}x, noisy "
              f"{noisy_whole['seconds'] / noisy_kqmon:.2f}x (2x)")
        for name, run in (("week", whole), ("noisy", noisy_whole)):
            print(f"  peak / arrays, {name}: {run['peak'] / 1e6:.0f} MB / {run['arrays'] / 1e6:.0f} MB = "
                  f"{run['peak'] / max(run['arrays'], 1):.2f}x, {(run['peak'] - run['arrays']) / 1e6:+.0f} MB (2x)")
        print(f"  an hour / the week: 1/{whole['seconds'] / window['seconds']:.0f} (1/50)")


if __name__ == "__main__":
    main()
