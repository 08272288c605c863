#!/usr/bin/python3
"""Throughput of the Python package's decoding: kqlib.decode (one call for a
whole buffer, the loop in libkqsession) against feed + events (one ctypes
call per byte), on the traffic mix of bench/Traffic.h (event frames of both
kinds on all lines, a time stamp every eighth frame, 0 to 2 noise bytes
after each). Prints MB per second of CPU time of each (the machine may be
busy with other work) and their ratio, from one run; with the
path of kqlib_bench (the bench preset's), also the library's own figure for
the same mix.

    bench/python_decode.py [--megabytes N] [--kqlib-bench build/bench/kqlib_bench]

The libraries are those KQLIB_LIBRARY and KQSESSION_LIBRARY name, by
default build/release's (./run.sh builds them). Checks nothing but that
both paths give the same events; not part of the test command's timing.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))
os.environ.setdefault("KQLIB_LIBRARY", str(REPO / "build/release/libkqlib.so"))
os.environ.setdefault("KQSESSION_LIBRARY", str(REPO / "build/release/libkqsession.so"))

import kqlib  # noqa: E402


def traffic(size: int) -> bytes:
    generator = random.Random(42)
    out = bytearray()
    frame = 0
    while len(out) < size:
        out.append(0xFF if frame % 8 == 0 else 0xE8 + generator.randrange(8))
        out += generator.randbytes(4)
        out += bytes(generator.randrange(0xE8) for _ in range(generator.randrange(3)))
        frame += 1
    return bytes(out[:size])


def seconds(function) -> float:
    """The CPU time the call took: on a shared machine the wall time is
    mostly other programs' turns."""
    start = time.process_time()
    function()
    return time.process_time() - start


def per_byte(data: bytes) -> list:
    kqlib.open_box(0)
    events = []
    for i in range(0, len(data), 4096):
        kqlib.feed(0, data[i:i + 4096])
        events += [e.code for e in kqlib.events()]
    return events


def library_figure(kqlib_bench: str) -> float:
    run = subprocess.run([kqlib_bench, "--benchmark_filter=BM_RX_data_RealisticStream$", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)["benchmarks"][0]["items_per_second"] / 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=64, help="bytes kqlib.decode takes (default 64 MB)")
    parser.add_argument("--kqlib-bench", help="the bench preset's kqlib_bench, for the library's own figure")
    options = parser.parse_args()
    size = int(options.megabytes * 1e6)
    data = traffic(size)
    # The per-byte path takes a 1/32 share: it is that much slower.
    share = data[:max(size // 32, 1)]

    kqlib.decode(0, data[:4096])  # loaded before the clock runs
    decoded = None

    def bulk():
        nonlocal decoded
        decoded = kqlib.decode(0, data)

    bulk_s = seconds(bulk)
    byte_events = []

    def one_by_one():
        byte_events.extend(per_byte(share))

    byte_s = seconds(one_by_one)
    if list(map(int, kqlib.decode(0, share).code)) != byte_events:
        sys.exit("python_decode: decode and the per-byte path disagree")

    bulk_rate = size / bulk_s / 1e6
    byte_rate = len(share) / byte_s / 1e6
    print(f"kqlib.decode:       {bulk_rate:8.1f} MB/s ({size / 1e6:.1f} MB, {len(decoded)} events)")
    print(f"feed + events:      {byte_rate:8.1f} MB/s ({len(share) / 1e6:.2f} MB, one ctypes call per byte)")
    print(f"ratio:              {bulk_rate / byte_rate:8.1f}x")
    if options.kqlib_bench:
        print(f"library (C, RX_data per byte, kqlib_bench): {library_figure(options.kqlib_bench):.1f} MB/s")


if __name__ == "__main__":
    main()
