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
  reading   --replay of the session to jsonl with --publish and one pyzmq
            subscriber reading as fast as it can, against the same replay
            without --publish: the processor time of kqmon (user and
            system, all its threads) and its ratio, for a subscriber of
            batch/ (with hello and end) and one of everything (each message
            alone); with --callgrind also the instructions of the whole
            process on a session of a tenth of the bytes, and per message

Peak memory is read from /proc while kqmon runs (VmHWM: its own, from its
start); page faults and processor times come from wait4.

  bench/noisy.py [--kqmon PATH] [--make-stream PATH] [--mb N] [--callgrind] [--only reading]
  bench/noisy.py --subscriber ENDPOINT batch|alone    (the reading subscriber)

The release build of kqmon (cmake --preset release) and make_soak_stream of
the default build are used by default.
"""
import argparse
import json
import os
import socket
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


def subscriber(endpoint, mode):
    """Reads everything kqmon publishes to `mode`'s topics until the end, as
    fast as it can; prints "ready" once a hello came, then the messages it
    got (a batch's lines each) and the end's count of published messages."""
    import zmq
    s = zmq.Context().socket(zmq.SUB)
    s.setsockopt(zmq.RCVHWM, 0)
    s.setsockopt(zmq.RECONNECT_IVL, 10)
    s.connect(endpoint)
    for topic in ([b"batch/", b"hello", b"end"] if mode == "batch" else [b""]):
        s.subscribe(topic)
    got, ready = 0, False
    while True:
        frames = s.recv_multipart()
        if frames[0] == b"hello":
            if not ready:
                print("ready", flush=True)
                ready = True
            continue
        if frames[0] == b"end":
            print(json.dumps({"got": got, "end": json.loads(frames[1])}), flush=True)
            return
        got += frames[2].count(b"\n") if frames[0].startswith(b"batch/") else 1


def free_endpoint():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "tcp://127.0.0.1:%d" % probe.getsockname()[1]


def with_reader(mode, args, measure):
    """`measure` of kqmon `args` publishing to a subscriber of `mode` that
    connected first (it keeps trying until kqmon is there); what the
    subscriber got, and the measure."""
    endpoint = free_endpoint()
    reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--subscriber", endpoint, mode],
                              stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    result = measure(args + ["--publish", endpoint])
    out = reader.communicate(timeout=120)[0].splitlines()
    got = json.loads(out[-1]) if out and out[-1].startswith("{") else {}
    return got, result


def reading(kqmon, work, capture, session, callgrind):
    plain = run([kqmon, "--replay", session, "--format", "jsonl"])[1]
    for mode in ("batch", "alone"):
        got, (_, cpu, _, _, said) = with_reader(mode, [kqmon, "--replay", session, "--format", "jsonl", "--summary"],
                                                run)
        published = int(re.search(r"published (\d+) messages", said).group(1))
        print(f"reading  {mode:5} subscriber: {cpu:6.2f} s processor against {plain:6.2f} s without --publish: "
              f"{cpu / plain:.2f} x ({got.get('got')} of {published} messages received)")
    if not callgrind:
        return
    part = os.path.join(work, "part.bin")
    with open(capture, "rb") as src, open(part, "wb") as dst:
        dst.write(src.read(os.path.getsize(capture) // 10))
    part_session = os.path.join(work, "part_session")
    run([kqmon, "--box", "0=" + part, "--record", part_session, "--summary"])
    replay = [kqmon, "--replay", part_session, "--format", "jsonl"]
    base, _ = instructions(replay, work)
    for mode in ("batch", "alone"):
        got, (total, _) = with_reader(mode, replay, lambda args: instructions(args, work))
        messages = got.get("end", {}).get("published", 0)
        print(f"reading  {mode:5} subscriber: {total} instructions against {base} without --publish: "
              f"{total / base:.2f} x, {(total - base) / max(messages, 1):.0f} a message ({messages} messages, "
              f"{got.get('got')} received)")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--subscriber":
        subscriber(sys.argv[2], sys.argv[3])
        return
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kqmon", default=os.path.join(root, "build", "release", "kqmon"))
    parser.add_argument("--make-stream", default=os.path.join(root, "build", "default", "make_soak_stream"))
    parser.add_argument("--mb", type=int, default=60)
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--only", choices=["reading"], help="run only this part")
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
        if a.only == "reading":
            reading(kqmon, work, capture, session, a.callgrind)
            return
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
        reading(kqmon, work, capture, session, a.callgrind)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
