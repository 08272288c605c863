"""Markers from an experiment's script into a running kqmon (``kqmon --markers``).

A marker lands in kqmon's run, and in its recording, on the same clock as
the boxes' bytes::

    import kqlib
    with kqlib.Marker("tcp://127.0.0.1:5560") as marker:
        marker.send("stim_on", trial=12, side="left")

pyzmq is needed here alone, and imported only when a Marker is made.
"""

from __future__ import annotations

import json
import math
import time
from typing import Optional, Union

from ._library import PathLike

MAX_BYTES = 1024
"""The largest marker kqmon takes, in bytes of its JSON text."""
MAX_LABEL_BYTES = 64
MAX_FIELDS = 16

# How long a send waits for room in the queue (kqmon not taking markers),
# and how long closing waits for what is queued to go.
_SEND_WAIT_MS = 1000
_LINGER_MS = 2000

Key = Union[str, bytes, PathLike]


def _zmq():
    try:
        import zmq
        import zmq.utils.z85
    except ImportError as error:
        raise ImportError("kqlib.Marker needs pyzmq (Debian: python3-zmq; pip: pyzmq)") from error
    return zmq


def _is_z85(zmq, key) -> bool:
    text = key.decode() if isinstance(key, bytes) else key
    if not isinstance(text, str) or len(text) != 40:
        return False
    try:
        return len(zmq.utils.z85.decode(text.encode())) == 32
    except (ValueError, KeyError, IndexError):
        return False


def _server_key(zmq, key: Key) -> bytes:
    """kqmon's public key: its 40 Z85 characters, or its kqmon.pub."""
    from .live import _read_public_key
    if _is_z85(zmq, key):
        return key.encode() if isinstance(key, str) else key
    return _read_public_key(zmq, key)


def _own_keys(zmq, secret_key: Key, public_key: Optional[Key]) -> tuple[bytes, bytes]:
    """The sender's (public, secret): Z85 keys, or a kqmon.key holding both."""
    from .live import _read_key_pair
    if _is_z85(zmq, secret_key):
        if public_key is None or not _is_z85(zmq, public_key):
            raise ValueError("a secret_key given as a key needs its public_key as a key too")
        as_bytes = [k.encode() if isinstance(k, str) else k for k in (public_key, secret_key)]
        return as_bytes[0], as_bytes[1]
    public, secret = _read_key_pair(zmq, secret_key)
    if public_key is not None:
        public = public_key.encode() if isinstance(public_key, str) else public_key
    return public, secret


def _has_control(text: str) -> bool:
    return any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in text)


def marker_text(label: str, fields: dict, sent_us: Optional[int]) -> bytes:
    """The frame kqmon takes for one marker; ValueError for one it would refuse."""
    if not isinstance(label, str) or not 1 <= len(label.encode()) <= MAX_LABEL_BYTES or _has_control(label):
        raise ValueError(f"a marker's label is text of 1 to {MAX_LABEL_BYTES} bytes without control characters, "
                         f"got {label!r}")
    if len(fields) > MAX_FIELDS:
        raise ValueError(f"a marker has {MAX_FIELDS} fields at most, got {len(fields)}")
    for name, value in fields.items():
        if not (value is None or isinstance(value, (str, bool, int, float))):
            raise ValueError(f"field {name!r}: nothing nested; a marker's values are str, int, float, bool or "
                             f"None, got {type(value).__name__}")
        if isinstance(value, float) and not math.isfinite(value):
            raise ValueError(f"field {name!r}: {value} is no number JSON can carry")
    marker: dict = {"label": label}
    if fields:
        marker["fields"] = fields
    if sent_us is not None:
        marker["sent_us"] = sent_us
    text = json.dumps(marker, ensure_ascii=False, separators=(",", ":")).encode()
    if len(text) > MAX_BYTES:
        raise ValueError(f"this marker is {len(text)} bytes; kqmon takes {MAX_BYTES} at most")
    return text


class Marker:
    """Sends markers to the kqmon taking them at ``endpoint`` (its
    ``--markers``: ``tcp://HOST:PORT`` or ``ipc://PATH``).

    For a kqmon with ``--markers-key``, give ``server_key`` (its kqmon.pub, or
    the key's 40 Z85 characters) and ``secret_key`` (this sender's kqmon.key,
    which holds its public key too, or the Z85 key with ``public_key``); that
    kqmon's ``--markers-allow`` must list the sender's public key.

    Each marker carries the sender's clock (``sent_us``: UTC microseconds).
    Markers sent before kqmon is there wait in a queue and go once it is;
    ``send`` never waits more than a second for room in that queue.
    """

    def __init__(self, endpoint: str, *, server_key: Optional[Key] = None, secret_key: Optional[Key] = None,
                 public_key: Optional[Key] = None) -> None:
        zmq = _zmq()
        if (server_key is None) != (secret_key is None):
            raise ValueError("CURVE needs server_key (kqmon's public key) and secret_key (this sender's key pair)")
        self._zmq = zmq
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.PUSH)
        try:
            self._socket.setsockopt(zmq.SNDTIMEO, _SEND_WAIT_MS)
            self._socket.setsockopt(zmq.LINGER, _LINGER_MS)
            if endpoint.startswith("tcp://["):
                self._socket.setsockopt(zmq.IPV6, 1)
            if server_key is not None:
                public, secret = _own_keys(zmq, secret_key, public_key)
                self._socket.curve_serverkey = _server_key(zmq, server_key)
                self._socket.curve_publickey = public
                self._socket.curve_secretkey = secret
            self._socket.connect(endpoint)
        except BaseException:
            self._socket.close(0)
            self._context.term()
            raise
        self.endpoint = endpoint

    def send(self, label: str, **fields) -> int:
        """Sends one marker; returns its ``sent_us``. ValueError for a marker
        kqmon would refuse; TimeoutError when none could be queued for a second."""
        if self._socket is None:
            raise ValueError("this Marker is closed")
        sent_us = time.time_ns() // 1000
        text = marker_text(label, fields, sent_us)
        try:
            self._socket.send(text)
        except self._zmq.Again:
            raise TimeoutError(f"no kqmon takes markers at {self.endpoint}: the queue for it is full") from None
        return sent_us

    def close(self) -> None:
        """Waits up to two seconds for the markers queued to go, then closes."""
        if self._socket is not None:
            self._socket.close()
            self._context.term()
            self._socket = None

    def __enter__(self) -> "Marker":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if self._socket is not None:
                self._socket.close(0)
        except Exception:
            pass
