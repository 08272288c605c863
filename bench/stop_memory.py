#!/usr/bin/python3
"""Peak memory and stopping time of a live kqmon run that keeps everything
a long run asks of it: N time stamps of one box through a pipe with
--summary --plot --record, the bytes made by make_soak_stream.

    bench/stop_memory.py KQMON MAKE_SOAK_STREAM [STAMPS ...]
        (default 1000000 10000000 50000000)

For each count, two runs:
  end     the whole stream; the time is from the writer's end (all but the
          pipe's last 64 KiB taken by kqmon) to kqmon's exit;
  sigint  SIGINT once kqmon has read half of the stream; the time is from
          the signal to kqmon's exit.
Peak resident memory is the kernel's (getrusage of the child). A run is
given up (and said so) past LIMIT_MIB of resident memory, 12 GiB unless the
environment's SOAK_LIMIT_MIB says otherwise, so that a kqmon that keeps
every stamp does not take the machine. It measures, it checks nothing.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

EVENTS_PER_STAMP = 0.25
LIMIT_MIB = int(os.environ.get("SOAK_LIMIT_MIB", 12 * 1024))


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def bytes_read(pid):
    try:
        with open(f"/proc/{pid}/io") as io:
            for line in io:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(kqmon, generator, stamps, interrupt, work):
    record = os.path.join(work, "session")
    shutil.rmtree(record, ignore_errors=True)
    total = stamps * 5 + int(stamps * EVENTS_PER_STAMP) * 5
    writer = subprocess.Popen([generator, str(stamps), str(int(stamps * EVENTS_PER_STAMP))],
                              stdout=subprocess.PIPE)
    proc = subprocess.Popen([kqmon, "--box", "0=-", "--summary", "--plot", os.path.join(work, "plot.svg"),
                             "--record", record, "--overwrite"],
                            stdin=writer.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    writer.stdout.close()
    started = time.monotonic()
    since = None
    given_up = False
    while True:
        waited, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if waited:
            break
        if status_kib(proc.pid, "VmRSS") > LIMIT_MIB * 1024:
            proc.kill()
            given_up = True
        elif since is None and interrupt and bytes_read(proc.pid) >= total // 2:
            proc.send_signal(signal.SIGINT)
            since = time.monotonic()
        elif since is None and not interrupt and writer.poll() is not None:
            since = time.monotonic()
        time.sleep(0.01)
    ended = time.monotonic()
    proc.returncode = os.waitstatus_to_exitcode(status)
    writer.kill()
    writer.wait()
    stop = f"{ended - since:.2f} s" if since is not None and not given_up else "-"
    peak = f"> {LIMIT_MIB} MiB (given up)" if given_up else f"{usage.ru_maxrss / 1024:.0f} MiB"
    return f"{stamps:>10} {'sigint' if interrupt else 'end':>6}  peak {peak:>24}  " \
           f"stop {stop:>8}  whole run {ended - started:.1f} s  exit {proc.returncode}"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    kqmon, generator = sys.argv[1], sys.argv[2]
    counts = [int(n) for n in sys.argv[3:]] or [1_000_000, 10_000_000, 50_000_000]
    work = tempfile.mkdtemp(prefix="kqmon_stop_")
    try:
        for stamps in counts:
            for interrupt in (False, True):
                print(run(kqmon, generator, stamps, interrupt, work), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
