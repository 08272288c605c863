"""kqlib.LiveBox against pseudo-terminal boxes: a background reader that
hands out every event in order, with arrival times on the caller's clock."""

import json
import os
import pty
import random
import re
import statistics
import sys
import threading
import time
import tty

import pytest

from conftest import EXAMPLES, REPO, frame
from test_session import epoch_us, kqmon

serial = pytest.importorskip("serial", reason="LiveBox needs pyserial (Debian: python3-serial)")

sys.path.insert(0, str(REPO / "tests/kqmon"))
from ser2net_server import Ser2net  # noqa: E402  (Debian's ser2net in front of a pseudo-terminal)

RATE = 1000      # events a second, as a busy box sends them
SECONDS = 4


class PtyBox:
    """A box on the far side of a pseudo-terminal: the test writes its bytes."""

    def __init__(self):
        self.controller, self.line = pty.openpty()
        tty.setraw(self.line)
        self.path = os.ttyname(self.line)

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[os.write(self.controller, view):]

    def close(self):
        for fd in (self.controller, self.line):
            try:
                os.close(fd)
            except OSError:
                pass


@pytest.fixture
def ptys():
    made = []

    def make():
        made.append(PtyBox())
        return made[-1]
    yield make
    for box in made:
        box.close()


def send_events(box: PtyBox, count: int, rate: float, line_of=lambda i: i % 4):
    """Writes `count` event frames at `rate` a second, a time-stamp frame
    before every tenth; returns the perf_counter time before each event's write."""
    written = []
    start = time.perf_counter()
    for i in range(count):
        due = start + i / rate
        while (now := time.perf_counter()) < due:
            time.sleep(min(due - now, 0.001))
        data = frame(0xE8 + line_of(i), i)
        if i % 10 == 0:
            data = frame(0xFF, 100000 + i) + data
        written.append(time.perf_counter())
        box.write(data)
    return written


def collect(live, count: int, deadline_s: float = 60):
    """Events from get_events until `count` event frames came (the start notice aside)."""
    events = []
    end = time.monotonic() + deadline_s
    while sum(not e.is_start for e in events) < count and time.monotonic() < end:
        events += live.get_events()
        time.sleep(0.005)
    return events


def test_every_event_in_order_with_its_arrival(kq, ptys):
    box = ptys()
    count = RATE * SECONDS
    with kq.LiveBox(box.path, box=2, baud=115200) as live:
        written = send_events(box, count, RATE)
        events = collect(live, count)
    assert events[0].is_start and events[0].value == 100000
    frames = events[1:]
    assert [(e.box, e.kind, e.line, e.value) for e in frames] == [
        (2, 2 + (i % 4 >= 4), i % 4, i) for i in range(count)]
    assert [e.stamp for e in frames] == [100000 + i - i % 10 for i in range(count)]
    # Read only after it was written; how long after is reported, and held
    # to the lab's 50 ms by the median only, as a loaded machine may stall a thread.
    delays = [e.arrival - w for e, w in zip(frames, written)]
    assert min(delays) >= 0
    figures = {f"p{q}": statistics.quantiles(delays, n=100)[q - 1] * 1e3 for q in (50, 99)}
    print(f"\n{count} events at {RATE}/s: arrival after write, ms: median {figures['p50']:.3f}, "
          f"99th percentile {figures['p99']:.3f}, max {max(delays) * 1e3:.3f}, "
          f"within 50 ms: {sum(d <= 0.05 for d in delays)}/{count}")
    assert figures["p50"] < 50


def test_frames_split_across_reads_decode_as_one_buffer(kq, ptys):
    box = ptys()
    rng = random.Random(28)
    stream = b"".join(bytes([rng.choice([0x00, 0x42, 0xFF, 0xE9, 0xEE, 0xEF])]) + rng.randbytes(4)
                      + rng.randbytes(rng.choice([0, 0, 1, 3])) for _ in range(600))
    expected = kq.decode(1, stream)
    with kq.LiveBox(box.path, box=1) as live:
        at = 0
        while at < len(stream):  # pieces of 1 to 7 bytes, each read before the next is written
            size = rng.randint(1, 7)
            box.write(stream[at:at + size])
            at += size
            time.sleep(0.0005)
        events = collect(live, len(expected) - 1)
    assert [(e.box, e.kind, e.line, e.code, e.value, e.stamp) for e in events] == list(zip(
        *(list(getattr(expected, name)) for name in ("box", "kind", "line", "code", "value", "stamp"))))


def test_a_recording_replays_as_handed_out(kq, ptys, tmp_path):
    box = ptys()
    count = 1500
    folder = tmp_path / "trial" / "session"
    with kq.LiveBox(box.path, box=2, baud=19200, record=folder) as live:
        send_events(box, count, RATE)
        box.write(b"\xE8\x01")  # a frame cut short: recorded, no event
        events = collect(live, count)
    replay = kqmon("--replay", folder, "--format", "jsonl", "--time", "epoch")
    assert replay.returncode == 0, replay.stderr
    played = [json.loads(line) for line in replay.stdout.splitlines()]
    assert [(epoch_us(e["time"]), e["box"], e["kind"], e["line"], e["code"], e["value"]) for e in played] == [
        (e.arrival_us, e.box, e.kind, e.line, e.code, e.value) for e in events]
    assert len(events) == count + 1
    session = kq.open_session(folder)
    assert list(map(int, session.events.stamp)) == [e.stamp for e in events]
    assert session.header.sources == {2: box.path} and session.header.baud == 19200
    assert session.end is not None and session.end.failure is None
    assert (folder / "box2.bin").stat().st_size == count * 5 + (count // 10) * 5 + 2
    with pytest.raises(OSError, match="session"):  # a recording is never written over
        kq.LiveBox(ptys().path, box=2, record=folder)


def test_wait_event_and_clear(kq, ptys):
    box = ptys()
    clock_calls = []

    def clock():
        clock_calls.append(None)
        return 1000.0 + len(clock_calls)
    with kq.LiveBox(box.path, box=0, clock=clock) as live:
        assert live.wait_event(timeout=0.1) is None
        box.write(frame(0xE9, 7))
        start = live.wait_event(timeout=30)
        assert start.is_start and start.value == 1000 and start.stamp == -1
        event = live.wait_event(timeout=30)
        assert (event.line, event.value, event.stamp) == (1, 7, -1)
        assert event.arrival == start.arrival and event.arrival > 1000.0
        box.write(frame(0xEA, 8))
        deadline = time.monotonic() + 30
        while not live._pending and time.monotonic() < deadline:  # read, not yet handed out
            time.sleep(0.01)
        live.clear()
        assert live.get_events() == []
        box.write(frame(0xFF, 5) + frame(0xEB, 9))
        event = live.wait_event(timeout=30)
        assert (event.line, event.value, event.stamp) == (3, 9, 5)


@pytest.mark.parametrize("noticed_by", ["get_events", "wait_event"])
def test_a_lost_line_raises_from_the_next_call(kq, ptys, tmp_path, noticed_by):
    box = ptys()
    with kq.LiveBox(box.path, box=3, record=tmp_path / "lost") as live:
        box.write(frame(0xE8, 1))
        assert live.wait_event(timeout=30).is_start
        if noticed_by == "wait_event":  # a wait wakes up on the loss
            assert live.wait_event(timeout=30).value == 1
            box.close()  # the box is unplugged
            waited = []

            def wait():
                try:
                    live.wait_event()  # no time-out: only the loss ends it
                except kq.LineLostError as error:
                    waited.append(error)
            waiter = threading.Thread(target=wait, daemon=True)
            waiter.start()
            waiter.join(120)
            assert len(waited) == 1, "the wait did not end with the line"
            error, pending = waited[0], []
        else:
            box.close()
            live._reader.join(30)  # the reader saw it: what it read before is handed over with the error
            with pytest.raises(kq.LineLostError) as lost:
                live.get_events()
            error, pending = lost.value, [1]
        assert box.path in str(error) and error.__cause__ is not None
        assert [e.value for e in error.events] == pending
        for call in (live.get_events, live.clear, lambda: live.wait_event(0)):
            with pytest.raises(kq.LineLostError):
                call()
    session = kq.open_session(tmp_path / "lost")  # the recording says so, and ends
    assert [int(v) for v in session.events.value] == [1000, 1]
    assert session.end is not None and session.end.failure is None
    assert [g.box for g in session.gaps] == [3]


def test_a_box_behind_a_serial_server(kq, tmp_path):
    """pyserial's socket:// handler, on ser2net's raw port; the server
    stopping is a lost line. (pyserial's rfc2217:// waits on opening for the
    server to confirm setting DTR, which ser2net cannot do on a
    pseudo-terminal.)"""
    with Ser2net(str(tmp_path)) as server:
        with kq.LiveBox(server.url("socket"), box=1) as live:
            deadline = time.monotonic() + 30
            while not server.holds_line() and time.monotonic() < deadline:
                time.sleep(0.01)
            sent = b"".join(frame(0xFF, 77 + i) + frame(0xE8 + i % 8, i) for i in range(300))
            for at in range(0, len(sent), 7):  # split frames, as a network hands them on
                os.write(server.master, sent[at:at + 7])
            events = collect(live, 300)
            assert [(e.kind, e.line, e.value, e.stamp) for e in events[1:]] == [
                (2 + (i % 8 >= 4), i % 4, i, 77 + i) for i in range(300)]
            server.stop()
            with pytest.raises(kq.LineLostError):
                live.wait_event(timeout=60)


def test_two_boxes_at_once_beside_bulk_decoding(kq, ptys):
    """Two readers decode at once while the main thread decodes buffers in
    bulk: each keeps its own framing and stamps."""
    first, second = ptys(), ptys()
    count = 1500
    with kq.LiveBox(first.path, box=1) as one, kq.LiveBox(second.path, box=1) as other:
        senders = [threading.Thread(target=send_events, args=(first, count, RATE)),
                   threading.Thread(target=send_events, args=(second, count, RATE, lambda i: 3 - i % 4))]
        for sender in senders:
            sender.start()
        while any(sender.is_alive() for sender in senders):
            assert len(kq.decode(0, frame(0xEC, 5) * 20)) == 21
        for sender in senders:
            sender.join()
        got = [collect(one, count), collect(other, count)]
    for events, line_of in zip(got, (lambda i: i % 4, lambda i: 3 - i % 4)):
        assert [(e.box, e.line, e.value, e.stamp) for e in events[1:]] == [
            (1, line_of(i), i, 100000 + i - i % 10) for i in range(count)]


def test_box_numbers_and_a_missing_port(kq, ptys):
    for box in (-1, 4, 5):
        with pytest.raises(ValueError):
            kq.LiveBox(ptys().path, box=box)
    with pytest.raises(serial.SerialException):
        kq.LiveBox("/dev/no-such-box")


def test_close_wakes_a_waiter_and_later_waits_raise(kq, ptys):
    box = ptys()
    live = kq.LiveBox(box.path, box=0)
    outcome = []

    def wait():
        try:
            outcome.append(live.wait_event())
        except BaseException as error:  # noqa: B902  (what the waiter got is the test's subject)
            outcome.append(error)
    waiter = threading.Thread(target=wait, daemon=True)
    waiter.start()
    time.sleep(0.3)  # the waiter is in wait_event by now; were it not, it would find the box closed
    live.close()
    waiter.join(10)
    assert not waiter.is_alive(), "close() did not wake the thread waiting in wait_event()"
    assert len(outcome) == 1 and isinstance(outcome[0], ValueError), outcome
    assert "closed" in str(outcome[0])

    later = threading.Thread(target=wait, daemon=True)
    later.start()
    later.join(10)
    assert not later.is_alive(), "wait_event() after close() blocks"
    assert isinstance(outcome[1], ValueError), outcome

    # Events read before the close are still handed out, then it raises.
    box = ptys()
    live = kq.LiveBox(box.path, box=0)
    box.write(frame(0xE9, 7))
    deadline = time.monotonic() + 30
    while len(live._pending) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    live.close()
    assert live.wait_event().is_start
    assert live.wait_event().value == 7
    with pytest.raises(ValueError):
        live.wait_event(timeout=0)


def test_arguments_are_checked_as_kqmon_checks_its_options(kq, ptys, tmp_path):
    """Each bad argument is refused with a clear TypeError or ValueError
    before anything is opened: kqmon's rules (--baud's rates, --box-clock's
    1 to 10^9 ticks per second), and no name cut short at a NUL."""
    folder = tmp_path / "a"
    folder.mkdir()
    for name in ("session.idx", "box0.bin", "box1.bin", "box4.bin"):
        (folder / name).write_bytes((EXAMPLES / name).read_bytes())
    session = kq.open_session(folder)
    port = ptys().path
    cases = [
        ("a folder with a NUL", lambda: kq.open_session(str(folder) + "\0b"), ValueError),
        ("a folder that is no path", lambda: kq.open_session(7), TypeError),
        ("a clock rate beyond 10^9", lambda: kq.open_session(folder, box_clocks={0: 1e300}), ValueError),
        ("a clock rate below 1", lambda: kq.open_session(folder, box_clocks={0: 0.5}), ValueError),
        ("a clock rate that is no number", lambda: kq.open_session(folder, box_clocks={0: float("nan")}), ValueError),
        ("an infinite clock rate", lambda: kq.open_session(folder, box_clocks={0: float("inf")}), ValueError),
        ("a clock rate as text", lambda: kq.open_session(folder, box_clocks={0: "1000"}), TypeError),
        ("a box beyond 4", lambda: kq.open_session(folder, box_clocks={5: 1000}), ValueError),
        ("a box as text", lambda: kq.open_session(folder, box_clocks={"0": 1000}), TypeError),
        ("a box that is no whole number", lambda: kq.open_session(folder, box_clocks={0.5: 1000}), TypeError),
        ("clocks that are no mapping", lambda: kq.open_session(folder, box_clocks=[1000]), TypeError),
        ("a BIDS folder with a NUL", lambda: session.to_bids(str(tmp_path / "bids") + "\0x"), ValueError),
        ("no port", lambda: kq.LiveBox(None), TypeError),
        ("an empty port", lambda: kq.LiveBox(""), ValueError),
        ("a port with a NUL", lambda: kq.LiveBox(port + "\0x"), ValueError),
        ("baud 0", lambda: kq.LiveBox(port, baud=0), ValueError),
        ("a baud rate kqmon does not set", lambda: kq.LiveBox(port, baud=9601), ValueError),
        ("a baud rate that is no whole number", lambda: kq.LiveBox(port, baud=9600.0), TypeError),
        ("a box that is a bool", lambda: kq.LiveBox(port, box=True), TypeError),
        ("a recording folder with a NUL", lambda: kq.LiveBox(port, record=str(tmp_path / "r") + "\0x"), ValueError),
    ]
    for name, call, error in cases:
        with pytest.raises(error):
            made = call()
            if hasattr(made, "close"):
                made.close()
            pytest.fail(f"{name}: accepted")
    assert not (tmp_path / "bids").exists() and not (tmp_path / "r").exists()
    # kqmon's one list of rates, as the package keeps it.
    header = (REPO / "tools/kqmon/core/BaudRates.h").read_text()
    assert kq.live.BAUD_RATES == tuple(int(r) for r in re.findall(r"X\((\d+)\)", header))
    # The good values still pass: a rate of the table, clocks at the bounds.
    kq.open_session(folder, box_clocks={0: 1, 1: 1e9})
    with kq.LiveBox(port, baud=921600):
        pass
