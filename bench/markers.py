#!/usr/bin/python3
"""How long a marker takes from a script's send to kqmon's arrival time, on
loopback, against a box's byte written to a pseudo-terminal at the same
moment: idle (one probe box), and with four more boxes written at full
speed. Markers go at 200 a second from kqlib.Marker; with each one a frame
goes to the probe box. Both delays are read from the recording: a marker's
arrival less its sent_us, and the arrival of the chunk holding the frame
less the time taken just before it was written.

    bench/markers.py KQMON [COUNT] [--dir DIR]   (default 2000 markers a phase)
Prints the median, 99th percentile and maximum of each, in microseconds.
The recording goes into a new folder in DIR (default: the system's
temporary folder): on a disk, the recording's once-a-second flush to it
holds up the loop, markers and bytes alike; on a memory file system
(/dev/shm) what is left is the loop's own delay."""
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import tty

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "python"))
sys.path.insert(0, os.path.join(here, "..", "tests", "kqmon"))
import kqlib  # noqa: E402

RATE = 200
LOADED = 4

# A child that writes event frames to a terminal as fast as it takes them.
WRITER = """
import os, struct, sys
fd = int(sys.argv[1])
block = b"".join(struct.pack("<BI", 0xE8, n) for n in range(1000))
while True:
    os.write(fd, block)
"""


def pty():
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    return master, slave


def read_index(folder):
    """Chunks of box 0 as (arrival_us, length) and markers as (arrival_us, sent_us)."""
    from markers_live_test import markers_in, read_index as decode
    _, records = decode(folder)
    chunks = [(t, length) for kind, box, t, length in records if kind == "chunk" and box == 0]
    return chunks, [(m[0], m[1]) for m in markers_in(records)]


def figures(delays):
    delays = sorted(delays)
    return (statistics.median(delays), delays[min(len(delays) - 1, int(len(delays) * 0.99))], delays[-1])


def phase(kqmon, work, name, count, loaded):
    folder = os.path.join(work, name)
    probe = pty()
    others = [pty() for _ in range(loaded)]
    args = [kqmon, "--markers", "tcp://127.0.0.1:*", "--record", folder, "--quiet", "--format", "csv", "--no-time",
            f"--box=0={os.ttyname(probe[1])}"]
    args += [f"--box={n + 1}={os.ttyname(s)}" for n, (_, s) in enumerate(others)]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    endpoint = None
    while endpoint is None:
        line = proc.stderr.readline()
        if not line:
            sys.exit(f"kqmon did not start: {line}")
        found = re.search(r"taking markers on (\S+)", line)
        endpoint = found.group(1) if found else None
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(m)], pass_fds=[m]) for m, _ in others]
    time.sleep(1)
    written = []
    with kqlib.Marker(endpoint) as marker:
        began = time.monotonic()
        for i in range(count):
            delay = began + i / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            written.append(time.time_ns() // 1000)
            os.write(probe[0], struct.pack("<BI", 0xE9, i))
            marker.send("probe", i=i)
    time.sleep(0.5)
    for w in writers:
        w.kill()
        w.wait()
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=60)
    chunks, markers = read_index(folder)
    # The chunk holding each frame's first byte.
    byte_delays, offset, at = [], 0, 0
    for arrival, length in chunks:
        while at < len(written) and at * 5 < offset + length:
            byte_delays.append(arrival - written[at])
            at += 1
        offset += length
    marker_delays = [arrival - sent for arrival, sent in markers]
    for fd in [probe[0], probe[1]] + [fd for pair in others for fd in pair]:
        os.close(fd)
    if len(marker_delays) != count or len(byte_delays) != count:
        sys.exit(f"{name}: {len(marker_delays)} markers and {len(byte_delays)} frames recorded of {count}")
    return figures(marker_delays), figures(byte_delays)


def main():
    arguments = sys.argv[1:]
    place = None
    if "--dir" in arguments:
        at = arguments.index("--dir")
        place = arguments[at + 1]
        del arguments[at:at + 2]
    if len(arguments) not in (1, 2):
        sys.exit(__doc__)
    kqmon = arguments[0]
    count = int(arguments[1]) if len(arguments) == 2 else 2000
    work = tempfile.mkdtemp(prefix="kqmon-markers-bench-", dir=place)
    print(f"recording in {work}")
    print(f"{count} markers at {RATE} a second, each with a frame to the probe box; microseconds")
    print(f"{'':28} {'median':>8} {'99th':>8} {'max':>8}")
    for name, loaded in (("idle", 0), (f"{LOADED} boxes at full speed", LOADED)):
        marker, byte = phase(kqmon, work, name.split()[0], count, loaded)
        print(f"{name + ': marker':28} {marker[0]:8.0f} {marker[1]:8.0f} {marker[2]:8.0f}")
        print(f"{name + ': box byte':28} {byte[0]:8.0f} {byte[1]:8.0f} {byte[2]:8.0f}")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
