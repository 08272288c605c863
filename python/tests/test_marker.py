"""kqlib.Marker against a pyzmq PULL socket standing in for kqmon --markers:
the frame it sends (compact JSON in the sender's order, sent_us from the
UTC clock), CURVE with keys given as text, what it refuses before sending,
and a full queue. kqmon itself taking them is tests/kqmon/markers_live_test.py."""

import json
import time

import pytest

import kqlib

zmq = pytest.importorskip("zmq", reason="kqlib.Marker needs pyzmq (Debian: python3-zmq)")


@pytest.fixture
def pull():
    context = zmq.Context()
    socket = context.socket(zmq.PULL)
    socket.setsockopt(zmq.RCVTIMEO, 10000)
    port = socket.bind_to_random_port("tcp://127.0.0.1")
    yield socket, f"tcp://127.0.0.1:{port}"
    socket.close(0)
    context.term()


def test_sends_one_compact_frame_with_its_clock(pull):
    socket, endpoint = pull
    before = time.time_ns() // 1000
    with kqlib.Marker(endpoint) as marker:
        returned = marker.send("stim_on", trial=12, side="left", contrast=0.25, seen=True, note=None, word="é")
        marker.send("plain")
    after = time.time_ns() // 1000
    first = socket.recv_multipart()
    assert len(first) == 1
    text = first[0].decode()
    assert text == ('{"label":"stim_on","fields":{"trial":12,"side":"left","contrast":0.25,"seen":true,'
                    '"note":null,"word":"é"},"sent_us":%d}' % returned)
    assert before <= returned <= after
    assert json.loads(socket.recv())["label"] == "plain"


def test_curve_with_keys_as_text():
    context = zmq.Context()
    server_public, server_secret = zmq.curve_keypair()
    client_public, client_secret = zmq.curve_keypair()
    socket = context.socket(zmq.PULL)
    socket.curve_server = True
    socket.curve_secretkey = server_secret
    socket.setsockopt(zmq.RCVTIMEO, 10000)
    port = socket.bind_to_random_port("tcp://127.0.0.1")
    try:
        with kqlib.Marker(f"tcp://127.0.0.1:{port}", server_key=server_public.decode(),
                          secret_key=client_secret.decode(), public_key=client_public.decode()) as marker:
            marker.send("over_curve", n=1)
        assert json.loads(socket.recv())["fields"] == {"n": 1}
    finally:
        socket.close(0)
        context.term()


@pytest.mark.parametrize("label, fields, says", [
    ("", {}, "label"),
    ("x" * 65, {}, "label"),
    ("tab\there", {}, "label"),
    ("next\u0085line", {}, "label"),
    ("ok", {f"f{i}": i for i in range(17)}, "16 fields"),
    ("ok", {"inner": {"a": 1}}, "nothing nested"),
    ("ok", {"many": [1, 2]}, "nothing nested"),
    ("ok", {"nan": float("nan")}, "nan"),
    ("ok", {"long": "y" * 1000}, "1024"),
])
def test_refuses_what_kqmon_would_refuse(pull, label, fields, says):
    socket, endpoint = pull
    with kqlib.Marker(endpoint) as marker:
        with pytest.raises(ValueError, match=says):
            marker.send(label, **fields)
        marker.send("after")
    # Nothing of the refused one went out.
    assert json.loads(socket.recv())["label"] == "after"


def test_curve_needs_both_keys():
    with pytest.raises(ValueError, match="server_key"):
        kqlib.Marker("tcp://127.0.0.1:1", server_key="x" * 40)


def test_full_queue_is_a_timeout():
    # Nothing listens: the first 1000 wait in the queue, the next finds no room.
    with kqlib.Marker("tcp://127.0.0.1:1") as marker:
        for i in range(1000):
            marker.send("queued", i=i)
        with pytest.raises(TimeoutError, match="no kqmon takes markers"):
            marker.send("one too many")
