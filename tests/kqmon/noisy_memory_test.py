#!/usr/bin/python3
"""kqmon's memory on a noisy line does not grow with the input. A line with
0 to 2 noise bytes after every frame (make_soak_stream --noisy) makes a
framing slip every few frames, and every observer that asks for slips
(the plot, the publisher, the summary, hex) is told each one. kqmon is run
on such a stream piped in (a live box) and on it recorded (a replay), in
every way of printing and observing that takes slips, once with N bytes and
once with ten times as many; its peak resident memory (the kernel's, from
wait4) must be the same within a little, and small.

    noisy_memory_test.py KQMON MAKE_SOAK_STREAM
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SMALL = (60_000, 240_000)  # time stamps and events: about 1.8 MB of noisy bytes
SCALE = 10
GROWTH_KIB = 4 * 1024  # output and read buffers that fill a little more on a longer run
PEAK_KIB = 48 * 1024

# What kqmon is asked for, after its source.
RUNS = [
    ("table --plot", ["--format", "table", "--plot", "{svg}"]),
    ("jsonl --publish", ["--format", "jsonl", "--publish", "tcp://127.0.0.1:*"]),
    ("csv --plot --publish --record", ["--format", "csv", "--plot", "{svg}", "--publish", "tcp://127.0.0.1:*",
                                       "--record", "{rec}"]),
    ("hex", ["--format", "hex"]),
    ("hex --plot --publish", ["--format", "hex", "--plot", "{svg}", "--publish", "tcp://127.0.0.1:*"]),
    ("--summary --plot", ["--summary", "--plot", "{svg}"]),
    ("--summary --publish --record", ["--summary", "--publish", "tcp://127.0.0.1:*", "--record", "{rec}"]),
]

failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), flush=True)
    failures += 0 if ok else 1


def high_water(pid):
    """The process's peak resident KiB so far (its own, from its exec on)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def peak_of(args, work, generator=None):
    """Runs kqmon to its end with `args` (the stream piped in from
    `generator` when given); its exit status, peak resident KiB and what it
    said. The peak is read from /proc while it runs: what the kernel reports
    at the exit (wait4) also counts this Python process, which it forked."""
    svg, rec = os.path.join(work, "p.svg"), os.path.join(work, "rec")
    args = [a.format(svg=svg, rec=rec) for a in args]
    writer = subprocess.Popen(generator, stdout=subprocess.PIPE) if generator else None
    with tempfile.TemporaryFile() as said:
        kqmon = subprocess.Popen(args, stdin=writer.stdout if writer else subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=said)
        if writer:
            writer.stdout.close()
        peak = 0
        while not os.waitid(os.P_PID, kqmon.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
            peak = max(peak, high_water(kqmon.pid) or 0)
            time.sleep(0.005)
        kqmon.wait()
        said.seek(0)
        err = said.read().decode()
    if writer:
        writer.wait()
    shutil.rmtree(rec, ignore_errors=True)
    if os.path.exists(svg):
        os.remove(svg)
    return kqmon.returncode, peak, err


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    kqmon, generator = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="kqmon_noisy_")
    try:
        sizes = {"N": SMALL, "10N": (SMALL[0] * SCALE, SMALL[1] * SCALE)}
        sessions = {}
        for name, (stamps, events) in sizes.items():
            sessions[name] = os.path.join(work, "session" + name)
            os.mkdir(sessions[name])
            subprocess.run([generator, "--noisy", str(stamps), str(events), sessions[name]], check=True)
        print("     noisy stream: %d bytes (N), %d bytes (10N)"
              % tuple(os.path.getsize(os.path.join(sessions[n], "box0.bin")) for n in sizes), flush=True)
        for name, args in RUNS:
            for how in ("live", "replay"):
                peaks = {}
                for size, (stamps, events) in sizes.items():
                    if how == "live":
                        code, peak, err = peak_of([kqmon, "--box", "0=-", "--quiet"] + args, work,
                                                  [generator, "--noisy", str(stamps), str(events)])
                    else:
                        if "--record" in args:  # the replayed folder is the recording
                            args = args[:args.index("--record")]
                        code, peak, err = peak_of([kqmon, "--replay", sessions[size], "--quiet"] + args, work)
                    if code != 0:
                        check(f"{how} {name} ({size}): exit status 0", False, err)
                    peaks[size] = peak
                print(f"     {how} {name}: peak {peaks['N']} KiB (N), {peaks['10N']} KiB (10N)", flush=True)
                check(f"{how} {name}: peak memory flat with ten times the bytes",
                      peaks["10N"] <= peaks["N"] + GROWTH_KIB and peaks["10N"] <= PEAK_KIB, peaks)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
