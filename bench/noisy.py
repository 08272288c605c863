#!/usr/bin/env python3
"""kqmon on a noisy line: memory, page faults and the cost of publishing.

Makes a capture of one box with 0 to 2 noise bytes after every frame
(make_soak_stream --noisy: a framing slip every few frames) and a recorded
session of the same bytes (kqmon --record, 4 KiB pieces), then runs kqmon
on them and prints, one run each:

  memory    peak resident memory and minor page faults of printing as a
            table alone, with --plot, and jsonl with --publish (no
            subscriber): what a run keeps of its slips shows here
  replay    --replay of the session against --box 0= of its box0.bin, each
            to csv and to a table: the ratio of wall times, and the page
            faults of each (a deterministic sign of memory handed back to
            the system and taken again)
  publish   with --callgrind: the instructions of the whole process for
            jsonl with and without --publish (no subscriber) on a tenth of
            the bytes, their ratio and the instructions per published
            message

Peak memory is read from /proc while kqmon runs (VmHWM: its own, from its
start); page faults and processor times come from wait4.

  bench/noisy.py [--kqmon PATH] [--make-stream PATH] [--mb N] [--callgrind]

The release build of kqmon (cmake --preset release) and make_soak_stream of
the default build are used by default.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def run(args, stdin=subprocess.DEVNULL):
    """Runs to the end; (wall s, processor s, peak KiB, minor faults, stderr)."""
    with tempfile.TemporaryFile() as said:
        start = time.monotonic()
        p = subprocess.Popen(args, stdin=stdin, stdout=subprocess.DEVNULL, stderr=said)
        peak = 0
        while not os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
            try:
                with open(f"/proc/{p.pid}/status") as f:
                    peak = max([peak] + [int(line.split()[1]) for line in f if line.startswith("VmHWM:")])
            except OSError:
                pass
            time.sleep(0.01)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
        said.seek(0)
        err = said.read().decode()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(args)}: exit {os.waitstatus_to_exitcode(status)}: {err}")
    return wall, usage.ru_utime + usage.ru_stime, peak, usage.ru_minflt, err


def instructions(args, work):
    out = os.path.join(work, "callgrind.out")
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + args,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    total = int(re.search(r"^totals: *(\d+)", open(out).read(), re.M).group(1))
    return total, done.stderr


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kqmon", default=os.path.join(root, "build", "release", "kqmon"))
    parser.add_argument("--make-stream", default=os.path.join(root, "build", "default", "make_soak_stream"))
    parser.add_argument("--mb", type=int, default=60)
    parser.add_argument("--callgrind", action="store_true")
    a = parser.parse_args()
    kqmon = a.kqmon
    work = tempfile.mkdtemp(prefix="kqmon_noisy_bench_")
    try:
        # About six bytes a frame: a quarter of the frames time stamps.
        frames = a.mb * 1_000_000 // 6
        capture = os.path.join(work, "capture.bin")
        with open(capture, "wb") as f:
            subprocess.run([a.make_stream, "--noisy", str(frames // 4), str(frames - frames // 4)], stdout=f,
                           check=True)
        session = os.path.join(work, "session")
        run([kqmon, "--box", "0=" + capture, "--record", session, "--summary"])
        size = os.path.getsize(capture)
        print(f"noisy capture: {size} bytes")
        svg = os.path.join(work, "p.svg")
        for name, args in (("table", ["--format", "table"]),
                           ("table --plot", ["--format", "table", "--plot", svg, "--overwrite"]),
                           ("jsonl", ["--format", "jsonl"]),
                           ("jsonl --publish", ["--format", "jsonl", "--publish", "tcp://127.0.0.1:*"])):
            wall, cpu, peak, faults, _ = run([kqmon, "--box", "0=" + capture, "--quiet"] + args)
            print(f"memory   {name:18} peak {peak:8} KiB  {faults:7} page faults  {wall:6.2f} s wall  "
                  f"{cpu:6.2f} s processor")
        for fmt in ("csv", "table"):
            cw, _, _, cf, _ = run([kqmon, "--box", "0=" + os.path.join(session, "box0.bin"), "--format", fmt])
            rw, _, _, rf, _ = run([kqmon, "--replay", session, "--format", fmt])
            print(f"replay   {fmt:6} --replay / --box 0=box0.bin: wall {rw / cw:5.2f}  "
                  f"page faults {rf} / {cf}")
        if a.callgrind:
            part = os.path.join(work, "part.bin")
            with open(capture, "rb") as src, open(part, "wb") as dst:
                dst.write(src.read(size // 10))
            plain, _ = instructions([kqmon, "--box", "0=" + part, "--format", "jsonl"], work)
            with_publish, _ = instructions([kqmon, "--box", "0=" + part, "--format", "jsonl", "--publish",
                                            "tcp://127.0.0.1:*"], work)
            # A run says how many messages it published with --summary,
            # which publishes the same ones.
            said = run([kqmon, "--box", "0=" + part, "--summary", "--publish", "tcp://127.0.0.1:*"])[4]
            messages = int(re.search(r"published (\d+) messages", said).group(1))
            print(f"publish  jsonl {plain} instructions, with --publish {with_publish}: "
                  f"{with_publish / plain:.2f} x, {(with_publish - plain) / messages:.0f} a message "
                  f"({messages} messages)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
