"""kqlib.LiveBox on zmq+tcp:// addresses: a real kqmon publishing its raw
bytes (--publish --publish-raw) on 127.0.0.1, read by a LiveBox that hands
out the events the publisher prints, at the publisher's arrival times, with
CURVE keys made by kqmon --make-keys."""

import json
import os
import re
import subprocess
import sys
import time

import pytest

from conftest import EXAMPLES, frame
from test_session import KQMON, epoch_us, kqmon

zmq = pytest.importorskip("zmq", reason="zmq+tcp:// needs pyzmq (Debian: python3-zmq)")

BOX0 = (EXAMPLES / "box0.bin").read_bytes()


class Publisher:
    """kqmon publishing a box it reads from a FIFO, printing its events as
    jsonl with epoch times."""

    def __init__(self, tmp_path, *extra):
        self.fifo = tmp_path / "box.fifo"
        os.mkfifo(self.fifo)
        self.process = subprocess.Popen(
            [str(KQMON), "--box", f"0={self.fifo}", "--publish", "tcp://127.0.0.1:*", "--publish-raw",
             "--format", "jsonl", "--time", "epoch", "--quiet", *map(str, extra)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        found = re.search(r"publishing on tcp://(\S+)", self.process.stderr.readline())
        assert found, "kqmon did not say where it publishes"
        self.endpoint = "tcp://" + found.group(1)
        self.address = "zmq+tcp://" + found.group(1)

    def joined(self, curve=None):
        """Waits until a subscriber that connected before now has been
        taken in: a later one is greeted, and the publisher answers joins
        (and CURVE's admissions) at its next tick. `curve`: the watcher's
        keys (the publisher's public key, a listed key pair)."""
        watcher = zmq.Context.instance().socket(zmq.SUB)
        if curve:
            watcher.curve_serverkey, watcher.curve_publickey, watcher.curve_secretkey = curve
        watcher.connect(self.endpoint)
        watcher.subscribe(b"hello")
        assert watcher.poll(30000), "the publisher greets no subscriber"
        watcher.close(0)
        time.sleep(1.5)

    def send(self, data: bytes):
        with open(self.fifo, "wb") as w:
            w.write(data)

    def finish(self):
        out, err = self.process.communicate(timeout=60)
        assert self.process.returncode == 0, err
        return [json.loads(line) for line in out.splitlines()]


def collect(live, count, deadline_s=30):
    events = []
    end = time.monotonic() + deadline_s
    while len(events) < count and time.monotonic() < end:
        event = live.wait_event(timeout=0.5)
        if event is not None:
            events.append(event)
    return events


def as_printed(events):
    return [(e.arrival_us, e.box, e.kind, e.line, e.code, e.value) for e in events]


def printed(lines):
    return [(epoch_us(e["time"]), e["box"], e["kind"], e["line"], e["code"], e["value"]) for e in lines]


def test_the_events_the_publisher_prints(kq, tmp_path):
    publisher = Publisher(tmp_path)
    record = tmp_path / "copy"
    with kq.LiveBox(publisher.address + "/0", box=0, record=record) as live:
        publisher.joined()
        data = BOX0 + frame(0xFF, 4242) + frame(0xEE, 7) * 3
        publisher.send(data)
        lines = publisher.finish()
        events = collect(live, len(lines))
        deadline = time.monotonic() + 30
        gaps = []
        while not gaps and time.monotonic() < deadline:
            gaps = live.get_gaps()
            time.sleep(0.05)
    assert lines and as_printed(events) == printed(lines)
    assert [e.stamp for e in events[-3:]] == [4242] * 3
    assert [(g.box, g.reason) for g in gaps] == [(0, "the publisher's run ended")]
    assert gaps[0].arrival_us == events[-1].arrival_us
    # The LiveBox's recording replays as the publisher printed, its end a gap.
    replay = kqmon("--replay", record, "--format", "jsonl", "--time", "epoch")
    assert replay.returncode == 0, replay.stderr
    assert printed(json.loads(line) for line in replay.stdout.splitlines()) == printed(lines)
    assert [g.reason for g in kq.open_session(record).gaps] == ["the publisher's run ended"]


def test_a_sequence_jump_is_a_gap_and_the_box_goes_on(kq, tmp_path):
    """A publisher of the same messages that skips two: a gap, then the
    events go on, the frame split across the jump resynchronised as kqmon's
    own subscriber does."""
    context = zmq.Context.instance()
    publisher = context.socket(zmq.XPUB)
    port = publisher.bind_to_random_port("tcp://127.0.0.1")
    record = tmp_path / "jumped"
    with kq.LiveBox(f"zmq+tcp://127.0.0.1:{port}/1", box=2, record=record) as live:
        assert publisher.poll(30000) and publisher.recv()  # a subscription came
        while publisher.poll(500):
            publisher.recv()

        def raw(seq, arrival_us, data):
            body = {"box": 1, "time": "", "arrival_us": arrival_us, "size": len(data), "seq": seq}
            publisher.send_multipart([b"raw/1", json.dumps(body).encode(), data])
        raw(0, 1_000_000, frame(0xE8, 1))
        raw(1, 2_000_000, frame(0xE9, 2))
        raw(4, 5_000_000, frame(0xEA, 3))
        events = collect(live, 4)
        gaps = live.get_gaps()
    assert [(e.box, e.line, e.value, e.arrival_us) for e in events[1:]] == [
        (2, 0, 1, 1_000_000), (2, 1, 2, 2_000_000), (2, 2, 3, 5_000_000)]
    assert gaps == [kq.LiveGap(2, 2_000_000, "2 messages of the publisher lost")]
    session = kq.open_session(record)
    assert [(g.box, g.from_us, g.to_us, g.reason) for g in session.gaps] == [
        (2, 2_000_000, 5_000_000, "2 messages of the publisher lost")]
    publisher.close(0)


def make_keys(name, tmp_path):
    """The folder, and the (public, secret) Z85 keys."""
    done = kqmon("--make-keys", tmp_path / name)
    assert done.returncode == 0, done.stderr
    text = (tmp_path / name / "kqmon.key").read_text()
    return tmp_path / name, tuple(re.search(r"%s-key = (\S+)" % k, text).group(1) for k in ("public", "secret"))


def test_curve_lets_in_the_listed_key_only(kq, tmp_path):
    (server, server_keys), (listed, listed_keys), (unlisted, unlisted_keys) = (
        make_keys(name, tmp_path) for name in ("server", "listed", "unlisted"))
    secrets = [server_keys[1], listed_keys[1], unlisted_keys[1]]
    (tmp_path / "allow").write_text((listed / "kqmon.pub").read_text())
    publisher = Publisher(tmp_path, "--publish-key", server / "kqmon.key", "--publish-allow", tmp_path / "allow")
    said = []
    with kq.LiveBox(publisher.address, box=0, subscribe_key=listed / "kqmon.key",
                    publisher_key=server / "kqmon.pub") as live, \
            kq.LiveBox(publisher.address, box=0, subscribe_key=unlisted / "kqmon.key",
                       publisher_key=server / "kqmon.pub") as refused, \
            kq.LiveBox(publisher.address, box=0) as plain, \
            kq.LiveBox(publisher.address, box=0, subscribe_key=listed / "kqmon.key",
                       publisher_key=unlisted / "kqmon.pub") as wrong:
        publisher.joined(tuple(k.encode() for k in (server_keys[0], *listed_keys)))
        publisher.send(BOX0)
        lines = publisher.finish()
        assert as_printed(collect(live, len(lines))) == printed(lines)
        for box, words in ((refused, "not in the publisher's allow file"), (plain, "uses CURVE.*give publisher_key and subscribe_key"),
                           (wrong, "is publisher_key the public key")):
            with pytest.raises(kq.LineLostError, match=words) as lost:
                box.wait_event(timeout=30)
            assert lost.value.events == []
            said.append(str(lost.value))
    # Key files refused by name, never quoted.
    os.chmod(listed / "kqmon.key", 0o640)
    cases = [
        (dict(subscribe_key=listed / "kqmon.key", publisher_key=server / "kqmon.pub"), PermissionError, "chmod 600"),
        (dict(subscribe_key=unlisted / "kqmon.key", publisher_key=server / "kqmon.key"), ValueError,
         "holds a secret key"),
        (dict(subscribe_key=unlisted / "kqmon.pub", publisher_key=server / "kqmon.pub"), (ValueError, PermissionError),
         "kqmon.pub"),
        (dict(subscribe_key=unlisted / "kqmon.key"), ValueError, "go together"),
    ]
    os.chmod(unlisted / "kqmon.pub", 0o600)
    for keys, error, words in cases:
        with pytest.raises(error, match=words) as refusal:
            kq.LiveBox(publisher.address, box=0, **keys)
        said.append(str(refusal.value))
    with pytest.raises(ValueError, match="zmq\\+tcp://"):
        kq.LiveBox("/dev/ttyS0", subscribe_key=listed / "kqmon.key", publisher_key=server / "kqmon.pub")
    assert not any(secret in text for secret in secrets for text in said)


def test_addresses_and_a_missing_pyzmq(kq, monkeypatch):
    for address in ("zmq+tcp://127.0.0.1", "zmq+tcp://127.0.0.1:5556/5", "zmq+tcp://127.0.0.1:70000/0"):
        with pytest.raises(ValueError, match="zmq\\+tcp://HOST:PORT"):
            kq.LiveBox(address)
    monkeypatch.setitem(sys.modules, "zmq", None)
    with pytest.raises(ImportError, match="python3-zmq"):
        kq.LiveBox("zmq+tcp://127.0.0.1:5556/0")
