#!/usr/bin/env python3
"""What a replay costs beyond decoding.

Writes one box's bytes (event and time-stamp frames, as a 9600-baud line
sends them) as two recorded sessions: read in pieces of 5 bytes (a slow
line's driver hands over a frame at a time) and in pieces of 4 KiB. Then
runs kqmon once each way and prints the ratios of the processor times
(user and system, so that other work on the machine counts less than in
wall time):

  pieces   --replay (5-byte pieces) --summary / --replay (4 KiB pieces) --summary
  capture  --replay (5-byte pieces) --summary / --box 0=box0.bin --summary
  stdin    --replay (5-byte pieces) --summary / --box 0=- --summary < box0.bin

  decoding --replay (5-byte pieces) / --box 0=box0.bin, both printing
           nothing (--only box=4): the feeding and decoding alone

Each ratio compares the same work on the same bytes fed two ways. A capture file's arrival times are when
kqmon read it, so its summary fits no clock; standard input is timed as a
replay is, so the last ratio compares the very same analysis. With --callgrind the
instructions of the whole process are counted instead (valgrind), and the
cost of a recorded piece is printed: the difference between the two
sessions divided by the difference in their numbers of pieces.

  bench/replay.py [--kqmon PATH] [--mib N] [--callgrind]

The release build is used by default (cmake --preset release && cmake
--build --preset release).
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

START_US = 1772442000000000  # 2026-03-02T09:00:00Z
PIECE = 5
US_PER_PIECE = 5208  # 5 bytes at 960 bytes a second


def frames(size):
    """`size` bytes of frames: a time stamp every tenth (a 1000 Hz clock),
    events of both kinds on every line between them."""
    rng = random.Random(26)
    block = bytearray()
    stamp = 123456
    for i in range(1 << 16):
        if i % 10 == 0:
            block += bytes([0xFF]) + stamp.to_bytes(4, "little")
            stamp += 52
        else:
            block += bytes([0xE8 + rng.randrange(8)]) + rng.getrandbits(32).to_bytes(4, "little")
    data = bytearray()
    while len(data) < size:
        data += block
    return bytes(data[:size])


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def write_session(folder, data, piece):
    """`data` as box 0 of a session read in pieces of `piece` bytes, each
    arriving when its last 5-byte frame would have."""
    os.makedirs(folder)
    with open(os.path.join(folder, "box0.bin"), "wb") as f:
        f.write(data)
    index = bytearray(b"kqmon session index 2\nkqmon bench\nkqlib bench\nbaud 9600\n")
    index += b"start %d x\nbox 0 bench\nend\n" % START_US
    last = START_US
    for at in range(0, len(data), piece):
        length = min(piece, len(data) - at)
        t = START_US + (at + length) // PIECE * US_PER_PIECE
        delta = t - last
        last = t
        if length <= 16 and delta <= 0xFFFF:
            index += bytes([0x80 | (length - 1), delta & 0xFF, delta >> 8])
        else:
            index += b"\x00" + varint(2 * delta) + varint(length)
    index += b"\x0f\x01\x00"  # the end record: cleanly, no time difference
    with open(os.path.join(folder, "session.idx"), "wb") as f:
        f.write(index)
    return (len(data) + piece - 1) // piece


def run(args, callgrind, scratch, stdin=None):
    with open(stdin or os.devnull, "rb") as source:
        return run_from(args, callgrind, scratch, source)


def run_from(args, callgrind, scratch, source):
    if not callgrind:
        child = subprocess.Popen(args, stdin=source, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            sys.exit(f"replay.py: {' '.join(args)} exited {child.returncode}")
        return usage.ru_utime + usage.ru_stime
    out = os.path.join(scratch, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + args,
                   stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(out) as f:
        return int(re.search(r"^totals: *(\d+)", f.read(), re.M).group(1))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kqmon", default=os.path.join(root, "build", "release", "kqmon"))
    parser.add_argument("--mib", type=float, default=64)
    parser.add_argument("--callgrind", action="store_true")
    a = parser.parse_args()
    if a.callgrind and not shutil.which("valgrind"):
        sys.exit("replay.py: --callgrind needs valgrind")

    scratch = tempfile.mkdtemp()
    try:
        data = frames(int(a.mib * 1024 * 1024))
        slow, fast = os.path.join(scratch, "slow"), os.path.join(scratch, "fast")
        slow_pieces = write_session(slow, data, PIECE)
        fast_pieces = write_session(fast, data, 4096)
        k = a.kqmon
        replay_slow = run([k, "--replay", slow, "--summary"], a.callgrind, scratch)
        replay_fast = run([k, "--replay", fast, "--summary"], a.callgrind, scratch)
        raw = os.path.join(slow, "box0.bin")
        capture = run([k, "--box", "0=" + raw, "--summary"], a.callgrind, scratch)
        stdin = run([k, "--box", "0=-", "--summary"], a.callgrind, scratch, stdin=raw)
        quiet = ["--only", "box=4"]
        decode_replay = run([k, "--replay", slow] + quiet, a.callgrind, scratch)
        decode_capture = run([k, "--box", "0=" + raw] + quiet, a.callgrind, scratch)
        unit = "instructions" if a.callgrind else "s of processor time"
        print(f"{len(data) / 2**20:.0f} MiB of one box, {slow_pieces} pieces of {PIECE} bytes or "
              f"{fast_pieces} of 4 KiB")
        for name, value in (("--replay, 5-byte pieces --summary", replay_slow),
                            ("--replay, 4 KiB pieces --summary", replay_fast),
                            ("--box 0=box0.bin --summary", capture), ("--box 0=- --summary < box0.bin", stdin),
                            ("--replay, 5-byte pieces, no output", decode_replay),
                            ("--box 0=box0.bin, no output", decode_capture)):
            print(f"  {name:36} {value:.3f} {unit}" if not a.callgrind else f"  {name:36} {value} {unit}")
        print(f"pieces:  5-byte / 4 KiB replay  {replay_slow / replay_fast:.2f}")
        print(f"capture: 5-byte replay / --box  {replay_slow / capture:.2f}")
        print(f"stdin:   5-byte replay / stdin  {replay_slow / stdin:.2f}")
        print(f"decoding: 5-byte replay / --box {decode_replay / decode_capture:.2f}")
        if a.callgrind:
            per_piece = (replay_slow - replay_fast) / (slow_pieces - fast_pieces)
            print(f"a recorded piece costs {per_piece:.0f} instructions beyond its bytes")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
