#!/usr/bin/python3
"""kqmon --markers against real senders (kqlib.Marker over pyzmq, raw pyzmq
sockets, kqmon --send-marker) while pseudo-terminal boxes stream, with
--record. The recording's index is read here with a decoder of its own, so
that what kqmon wrote is checked against the format, not against kqmon's
reader.

    markers_live_test.py KQMON PYTHON_PACKAGE_DIR
(bench/markers.py borrows its decoder of the index.)
Time limits are liveness limits: a hang fails, speed is not judged."""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

import zmq

if __name__ == "__main__":
    kqmon = sys.argv[1]
    sys.path.insert(0, sys.argv[2])
import kqlib  # noqa: E402

failures = 0
work = tempfile.mkdtemp(prefix="kqmon-markers-") if __name__ == "__main__" else None


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)[:2000]), flush=True)
    failures += 0 if ok else 1


# ---- the session index, decoded from its format

def varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


def unzigzag(v):
    return (v >> 1) ^ -(v & 1)


def read_index(folder):
    """(header lines as a dict of lists, records): each record (kind, box,
    time_us, payload), payload the length of a chunk or the typed record's
    fields."""
    with open(os.path.join(folder, "session.idx"), "rb") as f:
        data = f.read()
    header, at = {}, 0
    while True:
        end = data.index(b"\n", at)
        line = data[at:end].decode()
        at = end + 1
        if line == "end":
            break
        key, _, value = line.partition(" ")
        header.setdefault(key, []).append(value)
    now = int(header["start"][0].split()[0])
    records = []
    while at < len(data):
        tag = data[at]
        at += 1
        box = (tag >> 4) & 7
        if tag & 0x80:
            now += data[at] | data[at + 1] << 8
            at += 2
            records.append(("chunk", box, now, (tag & 0x0F) + 1))
        elif tag & 0x0F == 0:
            delta, at = varint(data, at)
            length, at = varint(data, at)
            now += unzigzag(delta)
            records.append(("chunk", box, now, length))
        else:
            size, at = varint(data, at)
            rest = data[at:at + size]
            at += size
            delta, inner = varint(rest, 0)
            now += unzigzag(delta)
            records.append((tag & 0x0F, box, now, rest[inner:]))
    return header, records


def markers_in(records):
    """Each kind-4 record as (arrival_us, sent_us or None, label, fields dict or None)."""
    found = []
    for kind, box, t, rest in records:
        if kind != 4:
            continue
        flags, at, sent = rest[0], 1, None
        if flags & 1:
            v, at = varint(rest, at)
            sent = unzigzag(v)
        length, at = varint(rest, at)
        label = rest[at:at + length].decode()
        fields = rest[at + length:].decode()
        found.append((t, sent, label, json.loads(fields) if fields else None, box))
    return found


# ---- boxes and kqmon

class Box:
    """A pseudo-terminal written from a thread: event frames counting up,
    every byte kept to compare with the recording."""

    def __init__(self, number):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.number = number
        self.written = bytearray()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        n = 0
        while not self.stop.is_set():
            chunk = b"".join(struct.pack("<BI", 0xE8, (n + i) & 0xFFFFFFFF) for i in range(200))
            n += 200
            os.write(self.master, chunk)
            self.written += chunk
            time.sleep(0.002)

    def close(self):
        self.stop.set()
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)


class Kqmon:
    """kqmon taking markers, recording; the endpoint it names on standard error."""

    def __init__(self, boxes, record, extra=()):
        args = [kqmon, "--markers", "tcp://127.0.0.1:*", "--record", record, "--quiet", "--summary"]
        args += [f"--box={b.number}={b.path}" for b in boxes] + list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.first, found = "", None
        for _ in range(8):
            line = self.process.stderr.readline()
            self.first += line
            found = re.search(r"taking markers on (\S+)", line)
            if found or not line:
                break
        self.endpoint = found.group(1) if found else None

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            err = self.process.stderr.read()
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            err = ""
        return self.process.returncode, self.first + err


def whole(boxes, folder):
    """Every byte each box was written is in its raw file, as written."""
    for b in boxes:
        with open(os.path.join(folder, f"box{b.number}.bin"), "rb") as f:
            if f.read() != bytes(b.written):
                return False
    return True


def streaming(count):
    return [Box(n) for n in range(count)]


def start(boxes):
    """Written once kqmon has the lines open: a line opened later may be flushed."""
    for b in boxes:
        b.thread.start()


def settle(boxes):
    """The boxes stop and kqmon is given a moment to read their last bytes."""
    for b in boxes:
        b.stop.set()
    for b in boxes:
        b.thread.join()
    time.sleep(0.5)


# (a) 10 000 markers at 1 kHz from kqlib.Marker while two boxes stream:
# each recorded once, in order, never before it was sent, and on the
# boxes' clock (between the chunks that came around it).
def thousand_hertz():
    boxes = streaming(2)
    folder = os.path.join(work, "a")
    run = Kqmon(boxes, folder)
    check("kqmon names where it takes markers", run.endpoint is not None, run.first)
    if run.endpoint is None:
        return
    start(boxes)
    sent = []
    with kqlib.Marker(run.endpoint) as marker:
        began = time.monotonic()
        for i in range(10000):
            # Paced against the start, so that a late wake does not slow the rate.
            delay = began + i / 1000 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sent.append(marker.send("trial", n=i, side="left" if i % 2 else "right"))
    time.sleep(0.5)
    settle(boxes)
    status, err = run.stop()
    header, records = read_index(folder)
    found = markers_in(records)
    check("(a) kqmon ends cleanly", status == 0, err)
    check("(a) the header names the markers' endpoint", header.get("markers") == [run.endpoint], header)
    check("(a) every marker recorded once, in order", [m[3]["n"] for m in found] == list(range(10000)),
          [m[3] for m in found[:5]])
    check("(a) labels, fields and sent_us as sent",
          all(m[2] == "trial" and m[3]["side"] == ("left" if i % 2 else "right") and m[1] == sent[i] and m[4] == 0
              for i, m in enumerate(found)) and len(found) == 10000)
    check("(a) no marker arrives before it was sent", all(m[0] >= m[1] for m in found),
          [m for m in found if m[0] < m[1]][:3])
    times = [r[2] for r in records if r[0] in ("chunk", 4)]
    check("(a) markers and chunks share one clock, in arrival order", times == sorted(times))
    check("(a) chunks streamed between the markers",
          sum(1 for r in records if r[0] == "chunk") > 100)
    check("(a) the boxes' raw files hold every byte written", whole(boxes, folder),
          [os.path.getsize(os.path.join(folder, f"box{b.number}.bin")) for b in boxes])
    check("(a) the account names what was taken", "10000 taken, 0 refused" in err, err)
    for b in boxes:
        b.close()
    replayed(folder, found)


# The recording of (a) read back: every format's replay has each marker once,
# in order and at its place among the events (the rows' times never go
# back); Python's session has them as recorded, and its BIDS file is
# kqmon's, marker rows labelled.
def replayed(folder, found):
    def replay(form, *extra):
        done = subprocess.run([kqmon, "--replay", folder, "--format", form, "--quiet", *extra],
                              capture_output=True, text=True, timeout=300)
        return done.returncode, done.stdout.splitlines()
    marker_row = {
        "table": lambda row: row.split()[2:3] == ["mark"],
        "hex": lambda row: row.split()[2:3] == ["marker"],
        "csv": lambda row: row.split(",")[7:8] == ["marker"],
        "jsonl": lambda row: '"event":"marker"' in row,
        "bids": lambda row: row.split("\t")[5:6] == ["marker"],
    }
    for form, is_marker in marker_row.items():
        status, rows = replay(form)
        marks = [row for row in rows if is_marker(row)]
        check(f"(a) --format {form}: the replay shows every marker once", status == 0 and len(marks) == 10000,
              (status, len(marks)))
    status, rows = replay("jsonl", "--time", "relative")
    parsed = [json.loads(row) for row in rows if row.startswith("{")]
    order = [p["fields"]["n"] for p in parsed if p.get("event") == "marker"]
    times = [float(p["time"]) for p in parsed if "time" in p]
    check("(a) jsonl: markers in order among the events, times never going back",
          status == 0 and order == list(range(10000)) and times == sorted(times)
          and len(times) > len(order) + 100, (status, order[:3], len(times)))

    if "KQSESSION_LIBRARY" not in os.environ:
        # The sanitized build's session library cannot be loaded into an
        # interpreter that was not started with the sanitizers' runtime.
        print("skip: (a) read by Python: no session library given (a sanitized build)")
        return
    session = kqlib.open_session(folder)
    m = session.markers
    check("(a) open_session gives the markers as recorded",
          list(m.arrival_us) == [f[0] for f in found] and m.sent_us == [f[1] for f in found]
          and [x["n"] for x in m.fields] == list(range(10000)) and set(m.label) == {"trial"},
          (len(m), m.label[:2]))
    written = session.to_bids(os.path.join(work, "a-bids"))
    with open(os.path.join(work, "a-bids", "events.tsv")) as f:
        tsv = f.read().splitlines()
    status, rows = replay("bids")
    labelled = [row.split("\t") for row in tsv if row.split("\t")[5:6] == ["marker"]]
    check("(a) to_bids writes kqmon's bytes, marker rows labelled",
          status == 0 and tsv == rows and len(labelled) == 10000 and all(r[2] == "trial" for r in labelled),
          (written, len(labelled), tsv[:2], rows[:2]))


# (b) Senders that send what a marker is not, and one that floods past
# --marker-rate: the boxes and the recording stay whole, each kind of
# refusal is said once and counted, and what was taken is what was recorded.
def hostile():
    boxes = streaming(2)
    folder = os.path.join(work, "b")
    run = Kqmon(boxes, folder, ["--marker-rate", "500"])
    if run.endpoint is None:
        check("(b) kqmon starts", False, run.first)
        return
    start(boxes)
    context = zmq.Context()
    push = context.socket(zmq.PUSH)
    push.connect(run.endpoint)
    bad = {
        "malformed": [b"not json", b"[1,2]", b'{"label":""}', b'{"label":"x","extra":1}', b'{"fields":{}}',
                      b'{"label":"x","fields":{"a":[1]}}', b'{"label":"x","sent_us":1.5}',
                      b'{"label":"a\\u0007b"}', b'{"label":"' + b"x" * 65 + b'"}', b'{"label":"\xff"}',
                      b'{"label":"x","fields":{' + b",".join(b'"f%d":1' % i for i in range(17)) + b"}}"],
        "oversized": [b'{"label":"x","fields":{"a":"' + b"y" * 1100 + b'"}}', b"z" * 4000],
        "multipart": [[b'{"label":"x"}', b"second"], [b"a", b"b", b"c"]],
    }
    for kind, messages in bad.items():
        for _ in range(3):
            for m in messages:
                push.send_multipart(m) if isinstance(m, list) else push.send(m)
    sent_bad = {kind: 3 * len(messages) for kind, messages in bad.items()}
    flood = 20000
    began = time.monotonic()
    for i in range(flood):
        push.send(b'{"label":"flood","fields":{"i":%d}}' % i)
    time.sleep(1)
    elapsed = time.monotonic() - began
    push.close(linger=2000)
    context.term()
    settle(boxes)
    status, err = run.stop()
    header, records = read_index(folder)
    found = markers_in(records)
    account = re.search(r"(\d+) taken, (\d+) refused \(([^)]*)\)", err)
    counts = dict((name, int(n)) for n, name in re.findall(r"(\d+) (malformed|oversized|too fast|multipart)",
                                                           account.group(3))) if account else {}
    check("(b) kqmon ends cleanly", status == 0, err)
    check("(b) the boxes' raw files hold every byte written", whole(boxes, folder))
    check("(b) each kind of refusal counted", account is not None and all(counts.get(k) == n for k, n in sent_bad.items())
          and counts.get("too fast", 0) > 0, err)
    taken = int(account.group(1)) if account else -1
    check("(b) nothing lost: taken and refused add up to what was sent",
          account is not None and taken + int(account.group(2)) == flood + sum(sent_bad.values()), err)
    check("(b) what was taken is what was recorded, in order",
          [m[3]["i"] for m in found] == sorted(m[3]["i"] for m in found) and len(found) == taken, (len(found), taken))
    check("(b) the flood was held to --marker-rate (a second's worth, then 500 a second)",
          0 < taken <= 500 + 500 * (elapsed + 1), (taken, elapsed))
    for reason in ("no JSON object", "bytes (1024 at most)", "frames (a marker is one frame)", "--marker-rate 500"):
        check(f"(b) refusal '{reason}' said once", err.count(reason) == 1, err)
    for b in boxes:
        b.close()


# (c) --send-marker: delivers with typed fields; exits 1 saying so when
# nothing listens, and when kqmon takes markers over CURVE from other keys.
def send_marker():
    boxes = streaming(1)
    folder = os.path.join(work, "c")
    run = Kqmon(boxes, folder)
    start(boxes)
    port = run.endpoint.rsplit(":", 1)[1]
    done = subprocess.run([kqmon, "--send-marker", port, "block_start", "n=3", "x=-1.5e3", "ok=true", "no=false",
                           "none=null", "zip=012", "name=left side", "empty="], capture_output=True, text=True,
                          timeout=30)
    check("(c) --send-marker delivers: exit 0, nothing said", done.returncode == 0 and not done.stderr, done.stderr)
    usage = subprocess.run([kqmon, "--send-marker", port, "x" * 65], capture_output=True, text=True, timeout=30)
    check("(c) a label kqmon would refuse is a usage error", usage.returncode == 2 and "label" in usage.stderr,
          usage.stderr)
    time.sleep(0.3)
    settle(boxes)
    status, err = run.stop()
    _, records = read_index(folder)
    found = markers_in(records)
    check("(c) the marker recorded with its fields typed",
          len(found) == 1 and found[0][2] == "block_start" and found[0][3] == {
              "n": 3, "x": -1500.0, "ok": True, "no": False, "none": None, "zip": "012", "name": "left side",
              "empty": ""} and found[0][1] is not None and found[0][0] >= found[0][1], found)
    boxes[0].close()

    with socketless_port() as free:
        done = subprocess.run([kqmon, "--send-marker", f"tcp://127.0.0.1:{free}", "lost"], capture_output=True,
                              text=True, timeout=30)
    check("(c) nothing listening: exit 1, and says so",
          done.returncode == 1 and "no kqmon took the marker" in done.stderr, (done.returncode, done.stderr))


class socketless_port:
    """A port nothing listens on while it is held."""

    def __enter__(self):
        import socket
        self.s = socket.socket()
        self.s.bind(("127.0.0.1", 0))
        return self.s.getsockname()[1]

    def __exit__(self, *exc):
        self.s.close()


# CURVE: a listed sender's markers (kqlib.Marker with key files) are taken;
# an unlisted one (--send-marker --send-key) is not, and says so.
def curve():
    keys = {}
    for name in ("kqmon", "listed", "unlisted"):
        subprocess.run([kqmon, "--make-keys", os.path.join(work, name)], check=True, capture_output=True, timeout=30)
        keys[name] = os.path.join(work, name)
    allow = os.path.join(work, "allow")
    with open(allow, "w") as f, open(os.path.join(keys["listed"], "kqmon.pub")) as pub:
        f.write(pub.read())
    boxes = streaming(1)
    folder = os.path.join(work, "curve")
    run = Kqmon(boxes, folder, ["--markers-key", os.path.join(keys["kqmon"], "kqmon.key"), "--markers-allow", allow])
    start(boxes)
    with kqlib.Marker(run.endpoint, server_key=os.path.join(keys["kqmon"], "kqmon.pub"),
                      secret_key=os.path.join(keys["listed"], "kqmon.key")) as marker:
        marker.send("listed", k=1)
    refused = subprocess.run([kqmon, "--send-marker", run.endpoint, "unlisted",
                              "--send-key", os.path.join(keys["unlisted"], "kqmon.key"),
                              "--send-server-key", os.path.join(keys["kqmon"], "kqmon.pub")],
                             capture_output=True, text=True, timeout=30)
    listed = subprocess.run([kqmon, "--send-marker", run.endpoint, "listed_shell",
                             "--send-key", os.path.join(keys["listed"], "kqmon.key"),
                             "--send-server-key", os.path.join(keys["kqmon"], "kqmon.pub")],
                            capture_output=True, text=True, timeout=30)
    time.sleep(0.3)
    settle(boxes)
    status, err = run.stop()
    labels = [m[2] for m in markers_in(read_index(folder)[1])]
    check("CURVE: the listed senders' markers are taken, the unlisted one's not", labels == ["listed", "listed_shell"],
          (labels, err))
    check("CURVE: an unlisted --send-marker exits 1 naming the allow list",
          refused.returncode == 1 and "--markers-allow" in refused.stderr and listed.returncode == 0,
          (refused.returncode, refused.stderr, listed.stderr))
    boxes[0].close()


# Options that cannot be run are refused before anything starts.
def usage():
    config = os.path.join(work, "rig.conf")
    with open(config, "w") as f:
        f.write("box 0=-\nsend-marker 5560\n")
    cases = [
        (["--config", config], "are for the command line"),
        (["--box", "0=-", "--markers-key", "k"], "go with --markers"),
        (["--box", "0=-", "--markers", "5560", "--markers-key", "k"], "go together"),
        (["--box", "0=-", "--markers", "5560", "--marker-rate", "0"], "1 to 1000000"),
        (["--replay", work, "--markers", "5560"], "--replay"),
        (["--box", "0=-", "--markers", "tcp://:1"], "--markers takes"),
        (["--send-marker", "5560"], "needs a LABEL"),
        (["--send-marker", "5560", "x", "novalue"], "KEY=VALUE"),
        (["--send-marker", "5560", "x", "--box", "0=-"], "nothing to do with it"),
        (["--send-marker", "5560", "x", "--send-key", "k"], "go together"),
    ]
    for args, said in cases:
        done = subprocess.run([kqmon] + args, capture_output=True, text=True, timeout=30)
        check(f"usage: {' '.join(args)} refused", done.returncode == 2 and said in done.stderr,
              (done.returncode, done.stderr))
    try:
        kqlib.Marker("tcp://127.0.0.1:1").send("x" * 65)
        check("kqlib.Marker refuses a label kqmon would refuse", False)
    except ValueError as e:
        check("kqlib.Marker refuses a label kqmon would refuse", "label" in str(e), e)
    try:
        kqlib.Marker("tcp://127.0.0.1:1").send("x", nested={"a": 1})
        check("kqlib.Marker refuses a nested field", False)
    except ValueError as e:
        check("kqlib.Marker refuses a nested field", "nothing nested" in str(e), e)


# --split: each marker lands in the piece whose window holds its arrival,
# once, and the pieces together hold them all in order.
def split():
    boxes = streaming(1)
    folder = os.path.join(work, "split")
    run = Kqmon(boxes, folder, ["--split", "40K"])
    start(boxes)
    with kqlib.Marker(run.endpoint) as marker:
        for i in range(600):
            marker.send("tick", i=i)
            time.sleep(0.002)
    time.sleep(0.3)
    settle(boxes)
    status, err = run.stop()
    # Several pieces a second are named NAME.2, NAME.3...: put in order by their starts.
    pieces = [read_index(os.path.join(folder, piece)) for piece in os.listdir(folder)]
    pieces.sort(key=lambda piece: int(piece[0]["start"][0].split()[0]))
    starts = [int(header["start"][0].split()[0]) for header, _ in pieces]
    found = [markers_in(records) for _, records in pieces]
    check("split: kqmon ends cleanly, in several pieces", status == 0 and len(pieces) > 2, (pieces, err))
    check("split: every marker once, in order, across the pieces",
          [m[3]["i"] for piece in found for m in piece] == list(range(600)))
    ends = starts[1:] + [float("inf")]
    check("split: each marker in the piece whose window holds its arrival",
          all(starts[p] <= m[0] < ends[p] for p in range(len(pieces)) for m in found[p]), starts)
    boxes[0].close()


if __name__ == "__main__":
    usage()
    split()
    send_marker()
    curve()
    hostile()
    thousand_hertz()
    sys.exit(1 if failures else 0)
