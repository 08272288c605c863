#!/usr/bin/python3
"""kqmon --publish with real ZeroMQ subscribers (python3-zmq) on 127.0.0.1:
a subscriber receives every event as --format jsonl prints it, with the
arrival, the box's last time stamp and sequence numbers without gaps, and
the raw bytes as they came; one that joins while the run waits gets a hello
at once; twenty at once on five boxes sent at 115200 baud, one of them never
reading: the recording holds every byte, the nineteen others every event in
order, the stalled one lost messages (its queue filled); CURVE lets in the
listed key only, a Python subscriber's or a second kqmon's (--subscribe-key),
and an unlisted kqmon says it was refused; no secret key appears in any
output; endpoints and key files that cannot be used are refused by name.

    publish_test.py KQMON
    publish_test.py --subscriber ENDPOINT [stall]   (a subscriber process)
Time limits are liveness limits: a hang fails, speed is only reported."""
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import zmq


def canonical_event(body):
    """An event message's body as --format jsonl --no-time prints it: the
    fields between the arrival and the box's time stamp (found by position,
    so that twenty subscribers in Python keep up on a busy machine)."""
    start = body.index(b'"box":')
    return (b"{" + body[start:body.rindex(b',"box_stamp":')] + b"}").decode()


def seq_of(body):
    return int(body[body.rindex(b":") + 1:-1])


def line_topic(line):
    """The topic a line of a batch/ message would have had alone."""
    b = json.loads(line)
    if "kind" in b:
        return ("event/%d/%d/%d" % (b["box"], b["kind"], b["line"])).encode()
    kind = {"stamp_frame": "stamp", "slip": "slip", "gone": "source", "back": "source"}[b["event"]]
    return ("%s/%d" % (kind, b["box"])).encode()


def subscriber(endpoint, mode):
    """Prints "ready" once a hello came, then (unless stalled) reads to the
    end; prints what it got as JSON. A stalled one reads nothing until a
    line on standard input, then what is queued for it. One of batch/ takes
    each line of a batch as the message it carries, and counts a gap in
    the batches' own sequence numbers too."""
    stall = mode == "stall"
    context = zmq.Context()
    s = context.socket(zmq.SUB)
    if stall:
        s.setsockopt(zmq.RCVHWM, 1)
        s.setsockopt(zmq.RCVBUF, 4096)
    else:
        s.setsockopt(zmq.RCVHWM, 0)
    s.connect(endpoint)
    s.subscribe(b"" if stall else b"batch/" if mode == "batch" else b"event/")
    s.subscribe(b"hello")
    s.subscribe(b"end")
    while True:
        if not s.poll(60000):
            print("no hello", flush=True)
            return
        if s.recv_multipart()[0] == b"hello":
            break
    print("ready", flush=True)
    if stall:
        sys.stdin.readline()
    seq, gaps, events, digest, end = {}, 0, 0, hashlib.sha256(), False
    while True:
        if not s.poll(500 if stall else 20000):
            break
        frames = s.recv_multipart()
        topic = frames[0]
        if topic == b"end":
            end = True
            break
        messages = [(topic, frames[1])]
        if topic.startswith(b"batch/"):
            lines = frames[2].split(b"\n")
            ok = lines[-1] == b"" and json.loads(frames[1])["count"] == len(lines) - 1
            gaps += 0 if ok else 1
            messages += [(line_topic(line), line) for line in lines[:-1]]
        for topic, body in messages:
            n = seq_of(body)
            if topic in seq and n != seq[topic] + 1:
                gaps += 1
            seq[topic] = n
            if topic.startswith(b"event/"):
                events += 1
                digest.update(canonical_event(body).encode() + b"\n")
    print(json.dumps({"events": events, "gaps": gaps, "digest": digest.hexdigest(), "end": end}), flush=True)


if sys.argv[1] == "--subscriber":
    subscriber(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "event")
    sys.exit(0)

kqmon = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
examples = os.path.join(here, "..", "..", "examples")
failures = 0
work = tempfile.mkdtemp(prefix="kqmon-publish-")
context = zmq.Context()


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)[:2000]), flush=True)
    failures += 0 if ok else 1


class Publishing:
    """kqmon publishing; the endpoint it names on standard error."""

    def __init__(self, args, endpoint="tcp://127.0.0.1:*"):
        self.process = subprocess.Popen([kqmon, "--publish", endpoint] + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        # Warnings of the start (box 4's events, say) may come before it.
        first, found = "", None
        for _ in range(8):
            line = self.process.stderr.readline().decode()
            first += line
            found = re.search(r"publishing on (\S+)", line)
            if found or not line:
                break
        self.endpoint = found.group(1) if found else None
        self.first = first

    def finish(self, limit=60):
        try:
            _, status, usage = os.wait4(self.process.pid, 0) if self._ends(limit) else (0, 0, None)
        except ChildProcessError:
            status, usage = 0, None
        out, err = self.process.stdout.read(), self.process.stderr.read()
        self.process.returncode = os.waitstatus_to_exitcode(status) if usage else self.process.poll()
        self.cpu = usage.ru_utime + usage.ru_stime if usage else None
        return self.process.returncode, out.decode(), self.first + err.decode()

    def _ends(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if os.waitid(os.P_PID, self.process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
                return True
            time.sleep(0.05)
        self.process.kill()
        return True


def fifo(name):
    path = os.path.join(work, name)
    os.mkfifo(path)
    return path


def sub_socket(endpoint, topics=(b"",), curve=None):
    s = context.socket(zmq.SUB)
    s.setsockopt(zmq.RCVHWM, 0)
    s.setsockopt(zmq.LINGER, 0)
    if curve:
        s.curve_serverkey, s.curve_publickey, s.curve_secretkey = curve
    s.connect(endpoint)
    for t in topics:
        s.subscribe(t)
    return s


def receive_until_end(s, limit=30):
    messages = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if not s.poll(200):
            continue
        m = s.recv_multipart()
        messages.append(m)
        if m[0] == b"end":
            break
    return messages


def wait_hello(s, limit=10):
    """The body of the first hello, or None."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if s.poll(200):
            m = s.recv_multipart()
            if m[0] == b"hello":
                return json.loads(m[1])
    return None


def jsonl_of(args):
    done = subprocess.run([kqmon, "--format", "jsonl", "--no-time"] + args, capture_output=True, timeout=120)
    return [line for line in done.stdout.decode().splitlines() if '"event":"event' in line or '"start"' in line]


def one_subscriber():
    """Two boxes from FIFOs: every message checked against what kqmon
    prints for the same bytes."""
    box0 = open(os.path.join(examples, "box0.bin"), "rb").read()
    box1 = open(os.path.join(examples, "box1.bin"), "rb").read()
    f0, f1 = fifo("one0"), fifo("one1")
    run = Publishing(["--box", "0=" + f0, "--box", "1=" + f1, "--publish-raw", "--summary", "--quiet"])
    s = sub_socket(run.endpoint)
    hello = wait_hello(s)
    check("a subscriber is greeted when it joins", hello)
    for path, data in ((f0, box0), (f1, box1)):
        with open(path, "wb") as w:
            w.write(data)
    messages = receive_until_end(s)
    code, out, err = run.finish()
    check("the run ends well", code == 0, err)
    check("the summary counts what was published",
          re.search(r"published \d+ messages on tcp://127\.0\.0\.1:\d+, 0 dropped", err), err)
    topics = [m[0].decode() for m in messages]
    check("the last message is end", topics and topics[-1] == "end", topics[-3:])
    seq = {}
    in_order = True
    for m in messages:
        n = json.loads(m[1])["seq"]
        if m[0] != b"hello":
            in_order &= n == seq.get(m[0], -1) + 1
        seq[m[0]] = n
    check("sequence numbers count each topic from 0 without gaps", in_order)
    events = [m for m in messages if m[0].startswith(b"event/")]
    want = jsonl_of(["--box", "0=" + os.path.join(examples, "box0.bin")]) + \
        jsonl_of(["--box", "1=" + os.path.join(examples, "box1.bin")])
    check("the events carry --format jsonl's fields", sorted(canonical_event(m[1]) for m in events) == sorted(want),
          [canonical_event(m[1]) for m in events])
    topic_right = all(m[0].decode() == "event/%d/%d/%d" % (b["box"], b["kind"], b["line"])
                      for m in events for b in [json.loads(m[1])])
    check("an event's topic is event/BOX/KIND/LINE", topic_right)
    stamps = {}
    stamp_right = True
    for m in messages:
        b = json.loads(m[1])
        if m[0].startswith(b"stamp/"):
            stamps[b["box"]] = b["value"]
        if m[0].startswith(b"event/"):
            if b["kind"] == 4:  # the start notice carries the box's time stamp of that moment
                stamps[b["box"]] = b["value"]
            stamp_right &= b["box_stamp"] == stamps[b["box"]]
    check("an event carries its box's last time stamp", stamp_right)
    raw = {0: b"", 1: b""}
    for m in messages:
        if m[0].startswith(b"raw/"):
            raw[json.loads(m[1])["box"]] += m[2]
    check("raw/ carries every byte as it came", raw == {0: box0, 1: box1})
    check("slips are published", any(t.startswith("slip/0") for t in topics), topics)
    check("hello names the boxes and their sources",
          hello and hello["boxes"] == [{"box": 0, "source": f0}, {"box": 1, "source": f1}] and hello["raw"], hello)
    check("hello offers batch/", hello and hello.get("batch") is True, hello)
    check("a subscriber to everything gets no batch/ while none asks for it by name",
          not any(t.startswith("batch/") for t in topics), sorted(set(topics)))


def lone_event_in_batch():
    """A lone event on a quiet live line reaches a batch/ subscriber while
    the line stays open (a batch goes at the end of the loop's pass, not
    when it is full), as the same line that --format jsonl prints."""
    f0 = fifo("lone0")
    run = Publishing(["--box", "0=" + f0, "--quiet"])
    s = sub_socket(run.endpoint, [b"batch/", b"hello"])
    check("a batch/ subscriber is greeted", wait_hello(s))
    frames = bytes([0xFF, 1, 0, 0, 0, 0xE9]) + (4242).to_bytes(4, "little")
    got = []
    with open(f0, "wb") as w:
        w.write(frames)
        w.flush()
        deadline = time.monotonic() + 20  # a liveness bound: the batch is due within a pass of the loop
        while time.monotonic() < deadline and not got:
            if s.poll(200):
                m = s.recv_multipart()
                if m[0] == b"batch/0":
                    got = m
    lines = got[2].split(b"\n")[:-1] if got else []
    lone = os.path.join(work, "lone.bin")
    with open(lone, "wb") as f:
        f.write(frames)
    want = jsonl_of(["--box", "0=" + lone])
    events = [canonical_event(line) for line in lines if b'"kind"' in line]
    check("a lone event reaches a batch/ subscriber while its line is quiet", want and events == want, (got, want))
    check("the batch says what it carries", got and json.loads(got[1]) == {"box": 0, "count": len(lines), "seq": 0},
          got[:2])
    code, _, err = run.finish()
    check("the quiet line's run ends well", code == 0, err)


def late_joiner():
    """A subscriber that joins a run in progress learns what it reads."""
    f0 = fifo("late0")
    run = Publishing(["--box", "0=" + f0, "--quiet"])
    with open(f0, "wb") as w:
        w.write(open(os.path.join(examples, "box0.bin"), "rb").read())
        w.flush()
        time.sleep(0.5)
        s = sub_socket(run.endpoint, [b"hello"])
        check("a late joiner gets the next hello", wait_hello(s, 5))
    s.close()
    run.finish()


def example_subscriber():
    """examples/subscribe.py prints what a run publishes."""
    f0 = fifo("example0")
    run = Publishing(["--box", "0=" + f0, "--quiet"])
    example = subprocess.Popen([sys.executable, os.path.join(examples, "subscribe.py"), run.endpoint, "hello",
                                "event/"], stdout=subprocess.PIPE, text=True)
    first = example.stdout.readline()
    with open(f0, "wb") as w:
        w.write(open(os.path.join(examples, "box0.bin"), "rb").read())
    watchdog = threading.Timer(30, example.kill)
    watchdog.start()
    lines, events = [], []
    while len(events) < 5 and (not lines or lines[-1]):
        lines.append(example.stdout.readline())
        events += [lines[-1]] if lines[-1].startswith("event/0/") else []
    watchdog.cancel()
    example.kill()
    example.wait()
    run.finish()
    check("examples/subscribe.py prints the hello and the events", first.startswith("hello {") and len(events) == 5,
          [first] + lines)


def second_kqmon():
    """A second kqmon subscribed to the first's raw bytes records the same
    session, arrival times included; the publisher's end is a gap."""
    f0, f1 = fifo("second0"), fifo("second1")
    first_rec, second_rec = os.path.join(work, "first"), os.path.join(work, "second")
    run = Publishing(["--box", "0=" + f0, "--box", "1=" + f1, "--publish-raw", "--record", first_rec, "--quiet"])
    address = run.endpoint.replace("tcp://", "zmq+tcp://")
    second = subprocess.Popen([kqmon, "--box", "0=%s/0" % address, "--box", "1=%s/1" % address, "--record",
                               second_rec, "--quiet", "--format", "jsonl"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    said = []
    threading.Thread(target=lambda: said.append(second.stderr.read()), daemon=True).start()
    # The second kqmon has joined once the first greets a new subscriber.
    watcher = sub_socket(run.endpoint, [b"hello"])
    wait_hello(watcher)
    time.sleep(1.5)
    watcher.close()
    with open(f0, "wb") as w0, open(f1, "wb") as w1:
        for _ in range(3):
            w0.write(open(os.path.join(examples, "box0.bin"), "rb").read())
            w1.write(open(os.path.join(examples, "box1.bin"), "rb").read())
            w0.flush()
            w1.flush()
            time.sleep(0.2)
    code, _, _ = run.finish()
    recorded = os.path.join(second_rec, "box1.bin")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not (os.path.exists(recorded) and os.path.getsize(recorded) ==
                                                os.path.getsize(os.path.join(first_rec, "box1.bin"))):
        time.sleep(0.1)
    time.sleep(1)  # the end, which follows the last bytes
    second.send_signal(signal.SIGINT)
    try:
        second.wait(30)
    except subprocess.TimeoutExpired:
        second.kill()
    first_replay = subprocess.run([kqmon, "--replay", first_rec, "--format", "jsonl"], capture_output=True)
    second_replay = subprocess.run([kqmon, "--replay", second_rec, "--format", "jsonl"], capture_output=True)
    check("the second kqmon ends well", code == 0 and second.returncode == 0, said)
    check("its session replays as the first's, arrival times included",
          first_replay.stdout and first_replay.stdout == second_replay.stdout,
          (first_replay.stdout, second_replay.stdout))
    summary = subprocess.run([kqmon, "--replay", second_rec, "--summary", "--format", "jsonl"],
                             capture_output=True).stdout.decode().splitlines()
    check("the publisher's end is a gap in its session", all('"gaps":1' in line for line in summary), summary)


def stalled_at_full_speed():
    """A subscriber that never reads, five boxes written as fast as FIFOs
    take them and a small queue: its queue fills, the recording holds
    every byte and the run ends by itself."""
    data = [bytes([0xE8 + box, 1, 2, 3, 4]) * 9000 for box in range(5)]
    paths = [fifo("fast%d" % b) for b in range(5)]
    record = os.path.join(work, "fastrec")
    args = sum((["--box", "%d=%s" % (b, paths[b])] for b in range(5)), [])
    run = Publishing(args + ["--publish-raw", "--publish-queue", "1000", "--record", record, "--summary", "--quiet"])
    stalled = subprocess.Popen([sys.executable, __file__, "--subscriber", run.endpoint, "stall"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    check("the stalled subscriber joined", stalled.stdout.readline().strip() == "ready")

    def write(path, d):
        with open(path, "wb") as w:
            w.write(d)
    writers = [threading.Thread(target=write, args=(paths[b], data[b]), daemon=True) for b in range(5)]
    for t in writers:
        t.start()
    code, _, err = run.finish(60)
    check("a full queue holds up nothing: the run ends by itself", code == 0, err)
    check("the recording holds every byte",
          all(os.path.exists(os.path.join(record, "box%d.bin" % b)) and
              open(os.path.join(record, "box%d.bin" % b), "rb").read() == data[b] for b in range(5)))
    stalled.stdin.write("read\n")
    stalled.stdin.flush()
    got = json.loads(stalled.stdout.readline() or "{}")
    stalled.wait(30)
    check("the stalled subscriber lost messages", got.get("events", -1) < 4 * 9000, got)
    dropped = re.search(r"published \d+ messages on \S+, (\d+) dropped", err)
    check("the run counts the messages the stalled subscriber lost", dropped and int(dropped.group(1)) > 0, err)


def free_endpoint():
    """A port of 127.0.0.1 free a moment ago, for a subscriber that
    connects before the publisher is there (ZeroMQ keeps trying)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "tcp://127.0.0.1:%d" % probe.getsockname()[1]


def session_index(path, chunks):
    """Writes a session.idx of box 0: `chunks` are (pause before it in
    microseconds, length) in the order of box0.bin's bytes."""
    def leb(n):
        out = bytearray()
        while True:
            out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
            n >>= 7
            if not n:
                return bytes(out)
    header = ("kqmon session index 2\nkqmon 1.0.0\nkqlib 1.0.0\nbaud 115200\n"
              "start 1772442000000000 2026-03-02T09:00:00.000000Z\nbox 0 /dev/ttyUSB0\nend\n").encode()
    records = bytearray()
    for pause, length in chunks:
        records += bytes([0x00]) + leb(2 * pause) + leb(length)
    records += bytes([0x0F, 1, 0])  # the end: a clean one
    with open(path, "wb") as f:
        f.write(header + records)


def replay_waits():
    """A replay at full speed waits for a subscriber that reads as fast as
    it can: it gets every event, in order, and the end, through a small
    queue. The session pauses three seconds after its first chunk
    (--speed realtime), for the subscriber to join; the rest has no pause."""
    session = os.path.join(work, "fastreplay")
    os.mkdir(session)
    frames = 200_000
    data = bytearray()
    for i in range(frames):
        start = 0xFF if i % 10 == 0 else 0xE8 + i % 8
        data += bytes([start]) + (i * 7919).to_bytes(4, "little")
    with open(os.path.join(session, "box0.bin"), "wb") as f:
        f.write(data)
    chunks = [(0, 5), (3_000_000, 4091)] + [(0, 4096)] * ((len(data) - 4096) // 4096)
    chunks.append((0, len(data) - sum(n for _, n in chunks)))
    session_index(os.path.join(session, "session.idx"), chunks)
    # The subscribers are connecting before kqmon starts, so that they have
    # joined within the pause however slowly they started: one of event/
    # alone, then one of batch/ beside one of event/.
    want = jsonl_of(["--replay", session])
    digest = hashlib.sha256("".join(line + "\n" for line in want).encode()).hexdigest()
    for modes in (["event"], ["batch", "event"]):
        endpoint = free_endpoint()
        readers = [subprocess.Popen([sys.executable, __file__, "--subscriber", endpoint, mode], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True) for mode in modes]
        time.sleep(1)
        run = Publishing(["--replay", session, "--speed", "realtime", "--publish-queue", "1000", "--summary",
                          "--quiet"], endpoint)
        joined = [reader.stdout.readline().strip() == "ready" for reader in readers]
        check("the replay's subscribers joined: " + " and ".join(modes), all(joined), joined)
        for mode, reader in zip(modes, readers):
            got = json.loads(reader.stdout.readline() or "{}")
            reader.wait(60)
            check("a %s subscriber of a full-speed replay%s gets every event once, in order, and the end" %
                  (mode, " beside one of " + modes[1 - modes.index(mode)] if len(modes) > 1 else ""),
                  got.get("digest") == digest and got.get("events") == len(want) and got.get("gaps") == 0
                  and got.get("end"), (got, len(want)))
        code, _, err = run.finish(120)
        check("a replay ends well with subscribers that read: " + " and ".join(modes), code == 0, err)
        check("the replay dropped nothing: " + " and ".join(modes), re.search(r", 0 dropped", err), err)

    # A subscriber that stops reading holds the replay, as a paused standard
    # output does; a stop ends it all the same.
    endpoint = free_endpoint()
    stalled = subprocess.Popen([sys.executable, __file__, "--subscriber", endpoint, "stall"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    time.sleep(1)
    run = Publishing(["--replay", session, "--speed", "realtime", "--publish-queue", "1000", "--summary",
                      "--quiet"], endpoint)
    check("the replay's stalled subscriber joined", stalled.stdout.readline().strip() == "ready")
    time.sleep(6)
    held = run.process.poll() is None
    run.process.send_signal(signal.SIGTERM)
    code, _, err = run.finish(30)
    stalled.stdin.write("read\n")
    stalled.stdin.flush()
    stalled.wait(30)
    check("a stalled subscriber holds a replay, and SIGTERM ends it", held and code == 0, (held, code, err))


def load():
    """Twenty subscribers, one stalled, five boxes at 115200 baud."""
    boxes, frames_per_box = 5, 9000
    data = []
    for box in range(boxes):
        d = bytearray()
        for i in range(frames_per_box):
            if i % 10 == 0:
                d += bytes([0xFF]) + (i * 100 + box).to_bytes(4, "little")
            else:
                d += bytes([0xE8 + (i % 8)]) + (i * 7919 + box).to_bytes(4, "little")
        data.append(bytes(d))
    paths = [fifo("load%d" % b) for b in range(boxes)]
    record = os.path.join(work, "loadrec")
    args = []
    for b in range(boxes):
        args += ["--box", "%d=%s" % (b, paths[b])]
    run = Publishing(args + ["--publish-raw", "--record", record, "--summary", "--quiet"])
    subscribers = []
    for i in range(20):
        stall = i == 0
        subscribers.append(subprocess.Popen(
            [sys.executable, __file__, "--subscriber", run.endpoint] + (["stall"] if stall else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    ready = all(p.stdout.readline().strip() == "ready" for p in subscribers)
    check("twenty subscribers joined", ready)
    writers = [open(p, "wb", buffering=0) for p in paths]
    start = time.monotonic()
    piece = 115200 // 10 // 100  # bytes a line at 115200 baud carries in 10 ms
    sent = 0
    while sent < len(data[0]):
        for b in range(boxes):
            writers[b].write(data[b][sent:sent + piece])
        sent += piece
        time.sleep(max(0, start + sent / (115200 / 10) - time.monotonic()))
    for w in writers:
        w.close()
    code, out, err = run.finish(120)
    elapsed = time.monotonic() - start
    check("the loaded run ends well", code == 0, err)
    recorded_ok = all(open(os.path.join(record, "box%d.bin" % b), "rb").read() == data[b] for b in range(boxes))
    check("the recording holds every byte", recorded_ok)
    subscribers[0].stdin.write("read\n")
    subscribers[0].stdin.flush()
    results = []
    for p in subscribers:
        line = p.stdout.readline()
        p.wait(60)
        results.append(json.loads(line) if line else {"events": -1, "gaps": -1, "digest": ""})
    want = hashlib.sha256("".join(line + "\n" for line in jsonl_of(["--replay", record])).encode()).hexdigest()
    readers = results[1:]
    check("every reading subscriber got every event in order, without gaps",
          all(r["digest"] == want and r["gaps"] == 0 for r in readers),
          [(r["events"], r["gaps"]) for r in readers])
    check("the stalled subscriber lost messages (its queue was full)",
          0 <= results[0]["events"] < readers[0]["events"], results[0])
    published = re.search(r"published (\d+) messages", err)
    if published and run.cpu is not None:
        n = int(published.group(1))
        print("load: %d boxes, %d events, 20 subscribers (1 stalled): %d messages published in %.1f s "
              "(%.0f/s, %.0f deliveries/s to the 19 readers), kqmon CPU %.2f s (%.0f%% of one core)"
              % (boxes, readers[0]["events"], n, elapsed, n / elapsed, 19 * n / elapsed, run.cpu,
                 100 * run.cpu / elapsed))


def refusals():
    cases = [
        (["--publish", "5556x"], 2, "--publish takes"),
        (["--publish", "tcp://:5556"], 2, "names no host"),
        (["--publish", "tcp://127.0.0.1:70000"], 2, "from 1 to 65535"),
        (["--publish", "udp://127.0.0.1:5556"], 2, "--publish takes"),
        (["--publish-raw"], 2, "go with --publish"),
        (["--publish", "5556", "--publish-queue", "999"], 2, "1000 messages or more"),
        (["--publish", "5556", "--publish-key", "k"], 2, "go together"),
        (["--publish", "tcp://192.0.2.1:5556"], 1, "cannot publish on tcp://192.0.2.1:5556"),
    ]
    for args, status, words in cases:
        done = subprocess.run([kqmon, "--box", "0=" + os.path.join(examples, "box0.bin")] + args,
                              capture_output=True, timeout=30)
        check("refused: " + " ".join(args), done.returncode == status and words in done.stderr.decode(),
              (done.returncode, done.stderr))
    for source, words in (("zmq+tcp://127.0.0.1", "the port is missing"),
                          ("zmq+tcp://127.0.0.1:5556/7", "BOX is the publisher's box, 0 to 4"),
                          ("zmq+tcp://:5556/0", "no host")):
        done = subprocess.run([kqmon, "--box", "0=" + source], capture_output=True, timeout=30)
        check("refused: --box 0=" + source, done.returncode == 2 and words in done.stderr.decode(),
              (done.returncode, done.stderr))
    # A port taken by another socket.
    taken = context.socket(zmq.PUB)
    port = taken.bind_to_random_port("tcp://127.0.0.1")
    done = subprocess.run([kqmon, "--box", "0=" + os.path.join(examples, "box0.bin"), "--publish", str(port)],
                          capture_output=True, timeout=30)
    check("a port in use is refused by name", done.returncode == 1 and
          ("cannot publish on tcp://127.0.0.1:%d" % port) in done.stderr.decode(), done.stderr)
    taken.close()


def make_keys(name, outputs):
    """--make-keys into work/NAME: (public, secret) as Z85 text."""
    done = subprocess.run([kqmon, "--make-keys", os.path.join(work, name)], capture_output=True, timeout=30)
    outputs.append(done.stdout + done.stderr)
    text = open(os.path.join(work, name, "kqmon.key")).read()
    mode = os.stat(os.path.join(work, name, "kqmon.key")).st_mode & 0o777
    check("--make-keys " + name + ": the key file is its owner's alone", done.returncode == 0 and mode == 0o600,
          (done.returncode, oct(mode), done.stderr))
    return (re.search(r"public-key = (\S+)", text).group(1).encode(),
            re.search(r"secret-key = (\S+)", text).group(1).encode())


def kqmon_subscriber(address, keys):
    """A second kqmon printing a box it subscribes to, with CURVE keys from
    work/KEYS (its key pair) and work/server (the publisher's kqmon.pub)."""
    args = ["--subscribe-key", os.path.join(work, keys, "kqmon.key"),
            "--publisher-key", os.path.join(work, "server", "kqmon.pub")] if keys else []
    return subprocess.Popen([kqmon, "--box", "0=" + address, "--format", "jsonl", "--quiet"] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def curve():
    """Only a listed subscriber key receives, Python's or a second kqmon's;
    an unlisted kqmon says why it receives nothing; no secret is ever output."""
    outputs = []
    keys = {name: make_keys(name, outputs) for name in ("server", "unlisted", "kqmon_listed")}
    again = subprocess.run([kqmon, "--make-keys", os.path.join(work, "server")], capture_output=True, timeout=30)
    outputs.append(again.stdout + again.stderr)
    check("--make-keys never replaces a key", again.returncode == 1 and b"exists" in again.stderr, again.stderr)
    # The listed key has a # in it, one of Z85's characters.
    keys["listed"] = zmq.curve_keypair()
    while b"#" not in keys["listed"][0]:
        keys["listed"] = zmq.curve_keypair()
    allow = os.path.join(work, "allowed")
    with open(allow, "w") as f:
        f.write("# who may subscribe\n\n%s\n" % keys["listed"][0].decode())
        f.write(open(os.path.join(work, "unlisted", "kqmon.pub")).read().replace("public-key", "# public-key"))
        f.write(open(os.path.join(work, "kqmon_listed", "kqmon.pub")).read())
    server_key = os.path.join(work, "server", "kqmon.key")
    f0 = fifo("curve0")
    run = Publishing(["--box", "0=" + f0, "--publish-key", server_key, "--publish-allow", allow, "--publish-raw",
                      "--format", "jsonl"])
    listed = sub_socket(run.endpoint, [b"event/", b"hello", b"end"],
                        (keys["server"][0], keys["listed"][0], keys["listed"][1]))
    unlisted = sub_socket(run.endpoint, [b""], (keys["server"][0], keys["unlisted"][0], keys["unlisted"][1]))
    plain = sub_socket(run.endpoint, [b""])
    address = run.endpoint.replace("tcp://", "zmq+tcp://") + "/0"
    second = {keys_: kqmon_subscriber(address, keys_) for keys_ in ("kqmon_listed", "unlisted", None)}
    check("a listed key is let in", wait_hello(listed))
    time.sleep(1.5)  # the kqmon subscribers are answered at the publisher's next tick
    with open(f0, "wb") as w:
        w.write(open(os.path.join(examples, "box0.bin"), "rb").read())
    got = receive_until_end(listed)
    code, out, err = run.finish()
    outputs.append((out + err).encode())
    time.sleep(1)
    said = {}
    for name, p in second.items():
        p.send_signal(signal.SIGINT)
        try:
            sub_out, sub_err = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            sub_out, sub_err = p.communicate()
        outputs.append(sub_out + sub_err)
        said[name] = (sub_out.decode(), sub_err.decode())
    check("the listed subscriber gets the events", sum(m[0].startswith(b"event/") for m in got) == 5, got)
    check("an unlisted key receives nothing", not unlisted.poll(1000))
    check("a subscriber without CURVE receives nothing", not plain.poll(100))
    printed = [line for line in out.splitlines() if line.startswith("{")]
    check("a kqmon with a listed key prints the publisher's events", printed and
          said["kqmon_listed"][0].splitlines() == printed, (printed, said["kqmon_listed"]))
    check("a kqmon with an unlisted key receives nothing and says it was refused",
          said["unlisted"][0] == "" and "not in its allow file" in said["unlisted"][1], said["unlisted"])
    check("a kqmon without keys receives nothing and says the publisher uses CURVE",
          said[None][0] == "" and "the publisher uses CURVE" in said[None][1], said[None])
    for s in (listed, unlisted, plain):
        s.close()
    box0 = ["--box", "0=" + os.path.join(examples, "box0.bin")]
    subscriber_key = os.path.join(work, "kqmon_listed", "kqmon.key")
    server_pub = os.path.join(work, "server", "kqmon.pub")
    os.chmod(server_key, 0o644)
    os.chmod(subscriber_key, 0o640)
    refused = [
        (box0 + ["--publish", "tcp://127.0.0.1:*", "--publish-key", server_key, "--publish-allow", allow], 1,
         b"chmod 600"),
        (["--box", "0=" + address, "--subscribe-key", subscriber_key, "--publisher-key", server_pub], 1,
         b"chmod 600"),
    ]
    for args, status, words in refused:
        done = subprocess.run([kqmon] + args, capture_output=True, timeout=30)
        outputs.append(done.stdout + done.stderr)
        check("a key file others may read is refused: " + args[-4], done.returncode == status and
              words in done.stderr, done.stderr)
    os.chmod(server_key, 0o600)
    os.chmod(subscriber_key, 0o600)
    public_only, not_a_key = os.path.join(work, "public-only.key"), os.path.join(work, "not-a-key.pub")
    with open(public_only, "w") as f, open(not_a_key, "w") as g:
        f.write(open(server_pub).read())
        g.write("public-key = not a key\n")
    os.chmod(public_only, 0o600)
    cases = [
        (box0 + ["--publish", "tcp://127.0.0.1:*", "--publish-key", server_key, "--publish-allow", server_key], 1,
         b"allow file", "an allow file holding a secret key"),
        (["--box", "0=" + address, "--subscribe-key", subscriber_key, "--publisher-key", server_key], 1,
         b"holds a secret key; give its kqmon.pub", "a publisher's key file holding its secret key"),
        (["--box", "0=" + address, "--subscribe-key", public_only, "--publisher-key", server_pub], 1,
         b"holds no key pair", "a subscriber key file without a secret key"),
        (["--box", "0=" + address, "--subscribe-key", subscriber_key, "--publisher-key", not_a_key], 1,
         b"holds no public key", "a publisher's key file that is no key"),
        (["--box", "0=" + address, "--subscribe-key", os.path.join(work, "none.key"), "--publisher-key",
          server_pub], 1, b"cannot read the key file", "a key file that is not there"),
        (["--box", "0=" + address, "--subscribe-key", subscriber_key], 2, b"go together", "--subscribe-key alone"),
        (box0 + ["--subscribe-key", subscriber_key, "--publisher-key", server_pub], 2,
         b"go with a box read from another kqmon", "subscriber keys without a zmq+tcp:// box"),
    ]
    for args, status, words, name in cases:
        done = subprocess.run([kqmon] + args, capture_output=True, timeout=30)
        outputs.append(done.stdout + done.stderr)
        check("refused: " + name, done.returncode == status and words in done.stderr, (done.returncode,
                                                                                         done.stderr))
    secrets = [k[1] for k in keys.values()]
    check("no secret key appears in any output", not any(s in o for s in secrets for o in outputs))


try:
    refusals()
    one_subscriber()
    lone_event_in_batch()
    late_joiner()
    example_subscriber()
    second_kqmon()
    curve()
    stalled_at_full_speed()
    replay_waits()
    load()
finally:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
