#!/usr/bin/python3
"""Soak run of kqmon: five pseudo-terminals written at full speed for a set
time, with --record. Prints end-to-end bytes and events per second, the size
of the session index per hour of input, kqmon's resident memory at the
start and at the end, which must be flat, its peak, and how long kqmon
takes to exit after SIGTERM.

    bench/soak.py KQMON [SECONDS] [--analyses] [--noisy]   (default 60 seconds)

With --analyses kqmon also keeps every analysis a long run can ask for
(--summary, --plot, --box-clock): the memory that must stay flat then
includes theirs. With --noisy each frame is followed by 0 to 2 noise bytes
(a framing slip every few frames) and kqmon also draws --plot and
publishes (--publish on a free port of 127.0.0.1, no subscriber), the
observers of slips, while it prints. A run whose memory passes LIMIT_MIB (4096 unless the
environment's SOAK_LIMIT_MIB says otherwise) is ended there and said so.

Not part of the test command: it measures, it checks nothing but the
counts and the memory. kqmon's output (CSV) goes to /dev/null, which always
takes it, so what is measured is kqmon and not a reader of its output; the
events it printed are counted afterwards by kqmon's --summary of the
recording.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import csv
import io
import threading
import time
import tty

BOXES = 5


def frames(seed, count, noisy=False):
    """Random frames with some noise (with `noisy` 0 to 2 bytes after each):
    a time stamp every eighth frame."""
    rng = random.Random(seed)
    out = bytearray()
    for i in range(count):
        if noisy:
            out += bytes(rng.randrange(0xE8) for _ in range(rng.randrange(3)))
        elif rng.random() < 0.05:
            out.append(rng.choice([0x00, 0x0D, 0x0A, 0x55]))
        start = 0xFF if i % 8 == 0 else rng.choice(range(0xE8, 0xF0))
        out.append(start)
        out += rng.getrandbits(32).to_bytes(4, "little")
    return bytes(out)


LIMIT_MIB = int(os.environ.get("SOAK_LIMIT_MIB", 4096))


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    arguments = [a for a in sys.argv[1:] if a not in ("--analyses", "--noisy")]
    analyses = "--analyses" in sys.argv[1:]
    noisy = "--noisy" in sys.argv[1:]
    if len(arguments) not in (1, 2):
        sys.exit(__doc__)
    kqmon = arguments[0]
    seconds = float(arguments[1]) if len(arguments) == 2 else 60.0
    work = tempfile.mkdtemp(prefix="kqmon_soak_")
    record = os.path.join(work, "session")
    masters, args = [], []
    for box in range(BOXES):
        master, slave = os.openpty()
        tty.setraw(slave)
        args += ["--box", f"{box}={os.ttyname(slave)}"]
        masters.append((master, slave))
    if analyses:
        args += ["--summary", "--plot", os.path.join(work, "soak.svg"), "--box-clock", "1000"]
    if noisy:
        args += ["--publish", "tcp://127.0.0.1:*"] + ([] if analyses else ["--plot", os.path.join(work, "soak.svg")])
    proc = subprocess.Popen([kqmon, *args, "--record", record, "--format", "csv", "--no-time"],
                            stdout=subprocess.DEVNULL)
    stop = threading.Event()
    sent = [0] * BOXES

    def write(box):
        block = frames(box, 20000, noisy)
        master = masters[box][0]
        while not stop.is_set():
            view = memoryview(block)
            while view and not stop.is_set():
                n = os.write(master, view[:4096])
                sent[box] += n
                view = view[n:]

    writers = [threading.Thread(target=write, args=(b,)) for b in range(BOXES)]
    started = time.monotonic()
    for w in writers:
        w.start()
    time.sleep(min(2.0, seconds / 4))
    rss_start = rss_kib(proc.pid)
    given_up = False
    while time.monotonic() - started < seconds and not given_up:
        time.sleep(0.1)
        given_up = rss_kib(proc.pid) > LIMIT_MIB * 1024
    ran = time.monotonic() - started
    rss_end = rss_kib(proc.pid)
    cpu = cpu_seconds(proc.pid)
    stop.set()
    for w in writers:
        w.join()
    time.sleep(1.0)  # let kqmon read what is still in the terminals
    elapsed = time.monotonic() - started
    proc.send_signal(signal.SIGKILL if given_up else signal.SIGTERM)
    asked = time.monotonic()
    _, wait_status, usage = os.wait4(proc.pid, 0)
    stopping = time.monotonic() - asked
    status = proc.returncode = os.waitstatus_to_exitcode(wait_status)

    recorded = sum(os.path.getsize(os.path.join(record, f"box{b}.bin")) for b in range(BOXES))
    index = os.path.getsize(os.path.join(record, "session.idx"))
    summary = subprocess.run([kqmon, "--replay", record, "--summary", "--format", "csv", "--no-time"],
                             capture_output=True, text=True, check=True).stdout
    events = sum(int(row[field]) for row in csv.DictReader(io.StringIO(summary))
                 for field in row if field.startswith("kind") or field == "start_notices")
    print(f"duration            {elapsed:.1f} s, kqmon exit status {status}")
    print(f"bytes sent          {sum(sent)}, recorded {recorded}")
    print(f"end to end          {recorded / elapsed / 1e6:.2f} MB/s, {events / elapsed / 1e6:.2f} million events/s")
    print(f"session index       {index} bytes = {index / recorded * 100:.3f} % of the data, "
          f"{index / elapsed * 3600 / 1e6:.1f} MB per hour of this input")
    print(f"kqmon resident      {rss_start} KiB at start, {rss_end} KiB at end ({ran:.0f} s)"
          + (f", given up past {LIMIT_MIB} MiB" if given_up else ""))
    print(f"kqmon peak          {usage.ru_maxrss} KiB, the exit included; it exited {stopping:.2f} s after SIGTERM")
    print(f"kqmon busy          {cpu / elapsed * 100:.0f} % of one core (the rest is the writers and the terminals)")
    for master, slave in masters:
        os.close(master)
        os.close(slave)
    shutil.rmtree(work)
    if not given_up and (recorded != sum(sent) or status != 0):
        sys.exit("soak: kqmon did not record every byte or failed")


if __name__ == "__main__":
    main()
