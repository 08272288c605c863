"""The module-level layer over a freshly loaded library."""

import json
import re
from pathlib import Path

import pytest

from conftest import EXAMPLES, frame


def test_walk_through_of_one_event(kq):
    kq.open_box(2)
    assert kq.time_stamp(2) == 1000
    assert kq.feed(2, frame(0xFF, 0x00ABCDEF)) == 0
    assert kq.time_stamp(2) == 0x00ABCDEF
    assert list(kq.events()) == []

    assert kq.feed(2, frame(0xEA, 0x12345678)) == 1
    start, event = kq.events()
    assert start == kq.Event(box=2, kind=4, line=0, value=0x00ABCDEF, code=0x408)
    assert start.is_start
    assert event == kq.Event(box=2, kind=2, line=2, value=0x12345678, code=0x20A)
    assert not event.is_start
    assert list(kq.events()) == []


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview], ids=lambda t: t.__name__)
def test_feed_counts_frames_completed_across_calls(kq, wrap):
    kq.open_box(1)
    data = frame(0xEC, 1) + b"\x00\x13noise" + frame(0xFF, 5) + frame(0xE9, 2) + frame(0xEF, 3)
    # The first call ends inside the second event frame; the second completes it.
    first, rest = data[:20], data[20:]
    assert kq.feed(1, wrap(first)) == 1
    assert kq.feed(1, wrap(rest)) == 2
    assert [(e.kind, e.line, e.value) for e in kq.events()] == [(4, 0, 1000), (3, 0, 1), (2, 1, 2), (3, 3, 3)]


def test_feed_takes_bytes_like_data_only(kq):
    kq.open_box(0)
    with pytest.raises(TypeError):
        kq.feed(0, "\xe8\x01\x00\x00\x00")
    with pytest.raises(TypeError):
        kq.feed(0, [0xE8, 1, 0, 0, 0])


def test_events_come_out_box_by_box_and_never_from_box_4(kq):
    for box in (4, 3, 2, 1, 0):
        kq.open_box(box)
    for box in (4, 3, 2, 1, 0):
        kq.feed(box, frame(0xE8, box * 100 + 1) + frame(0xEC, box * 100 + 2))
    assert [(e.box, e.kind, e.value) for e in kq.events()] == [
        (box, kind, value)
        for box in (0, 1, 2, 3)
        for kind, value in ((4, 1000), (2, box * 100 + 1), (3, box * 100 + 2))]
    assert kq.time_stamp(4) == 1000


def test_events_can_be_interleaved_with_feeding(kq):
    kq.open_box(0)
    kq.feed(0, frame(0xE8, 1))
    pending = kq.events()
    assert next(pending).is_start
    kq.feed(0, frame(0xE8, 2))
    assert [e.value for e in pending] == [1, 2]


BAD_BOXES = [-1, 5, 255, 0x10001, 2**32, 2**64]


@pytest.mark.parametrize("bad", BAD_BOXES)
def test_bad_box_numbers_raise_and_touch_nothing(kq, bad):
    for box in range(5):
        kq.open_box(box)
        kq.feed(box, b"\xe8\x01\x02")  # a partial frame in every box
    with pytest.raises(ValueError, match="outside 0 to 4"):
        kq.open_box(bad)
    with pytest.raises(ValueError, match="outside 0 to 4"):
        kq.feed(bad, frame(0xFF, 9) + frame(0xE8, 9))
    with pytest.raises(ValueError, match="outside 0 to 4"):
        kq.time_stamp(bad)
    assert list(kq.events()) == []
    for box in range(5):
        assert kq.time_stamp(box) == 1000
        assert kq.feed(box, b"\x03\x04") == 1, f"partial frame of box {box}"


@pytest.mark.parametrize("not_a_number", [1.0, "1", None])
def test_box_numbers_must_be_integers(kq, not_a_number):
    for call in (kq.open_box, kq.time_stamp, lambda box: kq.feed(box, b"")):
        with pytest.raises(TypeError):
            call(not_a_number)


def test_raw_functions_keep_the_library_behaviour_for_box_numbers(kq):
    raw = kq.load()
    assert raw.OpenBox(0x10001, 0) == 0
    assert kq.time_stamp(1) == 1000, "only the low 16 bits count"
    for bad in (5, 0xFFFF, 0xFFFFFFFF):
        assert raw.OpenBox(bad, 0) == 0
        assert raw.Get_TStamp(bad) == 0
        assert [raw.RX_data(bad, b) for b in frame(0xE8, 1)] == [0] * 5
    assert list(kq.events()) == []


def test_overfull_queue_keeps_what_it_holds(kq):
    capacity = kq.QUEUE_CAPACITY
    kq.open_box(3)
    # Every frame completes, queued or not; the queue keeps the first ones.
    assert kq.feed(3, b"".join(frame(0xEF, i) for i in range(capacity + 100))) == capacity + 100
    kq.feed(3, frame(0xFF, 0xCAFE))
    assert kq.time_stamp(3) == 0xCAFE, "time stamps go on while the queue is full"
    held = list(kq.events())
    assert len(held) == capacity
    assert held[0] == kq.Event(box=3, kind=4, line=0, value=1000, code=0x40C)
    assert [e.value for e in held[1:]] == list(range(capacity - 1))
    assert kq.feed(3, frame(0xEF, 7)) == 1
    assert list(kq.events()) == [kq.Event(box=3, kind=3, line=3, value=7, code=0x30F)], "room again once drained"


def test_sample_capture_gives_the_expected_events(kq):
    expected = [json.loads(line) for line in (EXAMPLES / "expected.jsonl").read_text().splitlines()]
    for box in (0, 1, 4):
        kq.open_box(box)
    got = []
    for box in (0, 1, 4):
        kq.feed(box, (EXAMPLES / f"box{box}.bin").read_bytes())
        got += [{"box": e.box, "kind": e.kind, "line": e.line, "code": e.code, "code_hex": f"0x{e.code:X}",
                 "value": e.value,
                 "event": "start" if e.is_start else f"event{e.kind}"} for e in kq.events()]
    stamps = [{"box": box, "value": kq.time_stamp(box), "event": "stamp"} for box in (0, 1, 4)]
    assert got + stamps == expected


def test_start_bytes_are_the_librarys(kq):
    """The package's frame constants are those the library and kqmon are built with."""
    header = (Path(__file__).resolve().parents[2] / "boxes" / "FrameBytes.h").read_text()
    c = {name: int(value, 0) for name, value in re.findall(r"\b(k\w+) = (0x[0-9A-Fa-f]+|\d+)", header)}
    assert c["kSize"] == kq.FRAME_SIZE
    assert c["kStamp"] == kq.STAMP_START
    assert range(c["kEvent2First"], c["kEvent2Last"] + 1) == kq.EVENT2_STARTS
    assert range(c["kEvent3First"], c["kEvent3Last"] + 1) == kq.EVENT3_STARTS
    # And the library agrees: each start byte opens a frame of its kind and line.
    kq.open_box(0)
    kq.feed(0, bytes([kq.STAMP_START, 7, 0, 0, 0]))
    assert kq.time_stamp(0) == 7
    for kind, starts in ((kq.KIND_EVENT2, kq.EVENT2_STARTS), (kq.KIND_EVENT3, kq.EVENT3_STARTS)):
        for line, start in enumerate(starts):
            assert kq.feed(0, bytes([start, 1, 0, 0, 0])) == 1
            assert [(e.kind, e.line) for e in kq.events() if not e.is_start] == [(kind, line)]
