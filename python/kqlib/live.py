"""A box on a serial line, or one another kqmon publishes, read on a
background thread while an experiment script runs: ``LiveBox``."""

from __future__ import annotations

import ctypes
import operator
import json
import numbers
import os
import re
import threading
import time
from collections import deque
from typing import Callable, NamedTuple, Optional

from . import _native
from ._library import PathLike

_READ_TIMEOUT_S = 0.05  # how soon the reader sees that close() asked it to stop
_SILENCE_S = 6.0  # a publisher says hello every 2 s: three missed is a publisher gone
_BATCH = 64  # messages taken at a time from a subscription
# The rates kqmon's --baud takes (tools/kqmon/core/BaudRates.h, its one list).
BAUD_RATES = (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600)


class LiveEvent(NamedTuple):
    """One event of a live box, with when it arrived."""

    box: int
    kind: int
    """2 or 3 for event frames, 4 for the start notice before the box's first event."""
    line: int
    value: int
    """The frame's 32-bit value; in a start notice, the box's time stamp."""
    code: int
    """The library's event code."""
    arrival: float
    """When the chunk that completed it was read, on the LiveBox's clock (seconds)."""
    stamp: int
    """The box's last time-stamp frame before the event, -1 before any."""
    arrival_us: int
    """The same moment in UTC, µs since 1970: the event's arrival in a recording."""

    @property
    def is_start(self) -> bool:
        return self.kind == 4


class LiveGap(NamedTuple):
    """A subscribed box's source went away (messages lost on the way, the
    publisher's run ended, or it fell silent); its events go on with the
    publisher's next bytes."""

    box: int
    arrival_us: int
    """When, in UTC, µs since 1970: the publisher's last arrival before it."""
    reason: str


class LineLostError(OSError):
    """The serial line went away, or reading it failed (the cause is chained).
    ``events`` holds what arrived before and was not handed out yet."""

    def __init__(self, message: str, events: list[LiveEvent]) -> None:
        super().__init__(message)
        self.events = events


class _Decoder:
    """A native decoder of one box: its own boxes, fed chunk after chunk."""

    _FIELDS = (("box", ctypes.c_uint8), ("kind", ctypes.c_uint8), ("line", ctypes.c_uint8),
               ("code", ctypes.c_uint32), ("value", ctypes.c_uint32), ("stamp", ctypes.c_int64))

    def __init__(self, box: int) -> None:
        self._lib = _native.native()
        with _native.lock:
            self._handle = self._lib.kqs_decoder_open(box)
        if not self._handle:
            raise MemoryError("cannot make a decoder")
        self._capacity = 0
        self._columns: list = []

    def record(self, folder: PathLike, source: str, baud: int) -> None:
        error = ctypes.create_string_buffer(1024)
        with _native.lock:
            failed = self._lib.kqs_decoder_record(self._handle, os.fsencode(folder), source.encode(), baud,
                                                  error, len(error))
        if failed:
            raise OSError(error.value.decode("utf-8", "replace"))

    def feed(self, arrival_us: int, data: bytes) -> list[tuple[int, int, int, int, int, int]]:
        """Decodes (and records) a chunk in one native call; (box, kind, line, code, value, stamp) per event."""
        needed = len(data) // 5 + 2
        if needed > self._capacity:
            self._capacity = max(needed, 2 * self._capacity, 64)
            self._columns = [(ctype * self._capacity)() for _, ctype in self._FIELDS]
        with _native.lock:
            count = self._lib.kqs_decoder_feed(self._handle, arrival_us, data, len(data), self._capacity,
                                               *self._columns)
        if count == ctypes.c_size_t(-1).value:
            raise RuntimeError("kqs_decoder_feed refused the chunk")
        return list(zip(*(column[:count] for column in self._columns)))

    def lost(self, time_us: int, reason: str) -> None:
        with _native.lock:
            self._lib.kqs_decoder_lost(self._handle, time_us, reason.encode("utf-8", "replace"))

    def back(self, time_us: int) -> None:
        with _native.lock:
            self._lib.kqs_decoder_back(self._handle, time_us)

    def close(self) -> None:
        """Frees the decoder and ends its recording; OSError if writing the recording failed."""
        if not self._handle:
            return
        error = ctypes.create_string_buffer(1024)
        with _native.lock:
            failed = self._lib.kqs_decoder_close(self._handle, error, len(error))
        self._handle = None
        if failed:
            raise OSError(error.value.decode("utf-8", "replace"))


class _Piece(NamedTuple):
    """What a source read: bytes that arrived at ``arrival_us``, or (with
    ``gone`` or ``back``) a change of the source at that time."""

    arrival_us: int
    data: bytes = b""
    gone: Optional[str] = None
    back: bool = False


class _SerialLine:
    """A device or a URL pyserial opens, read raw, 8N1."""

    def __init__(self, port_or_url: str, baud: int) -> None:
        try:
            import serial
        except ImportError as error:
            raise ImportError("kqlib.LiveBox needs pyserial (Debian: python3-serial; pip: pyserial)") from error
        self._line = serial.serial_for_url(port_or_url, baudrate=baud, bytesize=serial.EIGHTBITS,
                                           parity=serial.PARITY_NONE, stopbits=serial.STOPBITS_ONE,
                                           timeout=_READ_TIMEOUT_S)

    def read(self) -> list[_Piece]:
        data = self._line.read(max(1, self._line.in_waiting))
        return [_Piece(time.time_ns() // 1000, data)] if data else []

    def close(self) -> None:
        self._line.close()


def _key_line(path: PathLike, text: str, name: str) -> Optional[str]:
    """The value of a ``name = value`` line of a kqmon key file."""
    found = re.search(r"^[ \t]*%s[ \t]*=[ \t]*(\S+)[ \t]*$" % name, text, re.M)
    return found.group(1) if found else None


def _z85_key(zmq, path: PathLike, key: Optional[str], what: str) -> bytes:
    """A 40-character Z85 key, checked; the message never quotes it."""
    try:
        if key is not None and len(key) == 40 and len(zmq.utils.z85.decode(key.encode())) == 32:
            return key.encode()
    except (ValueError, KeyError, IndexError):
        pass
    raise ValueError(f"{os.fsdecode(path)} holds no {what} (as kqmon --make-keys writes)")


def _read_key_pair(zmq, path: PathLike) -> tuple[bytes, bytes]:
    """A subscriber's own kqmon.key: (public, secret), refused when others may read it, as kqmon refuses it."""
    if os.name == "posix" and os.stat(path).st_mode & 0o077:
        raise PermissionError(f"the key file {os.fsdecode(path)} may be read by others; "
                              "make it its owner's alone (chmod 600)")
    with open(path) as f:
        text = f.read()
    return (_z85_key(zmq, path, _key_line(path, text, "public-key"), "key pair (public-key = and secret-key = lines)"),
            _z85_key(zmq, path, _key_line(path, text, "secret-key"), "key pair (public-key = and secret-key = lines)"))


def _read_public_key(zmq, path: PathLike) -> bytes:
    """A publisher's kqmon.pub (or a bare key line); a file holding a secret key is refused."""
    with open(path) as f:
        lines = [line.strip() for line in f if line.strip() and not line.strip().startswith("#")]
    if any("secret-key" in line for line in lines):
        raise ValueError(f"the publisher's key file {os.fsdecode(path)} holds a secret key; "
                         "give its kqmon.pub, the public key alone")
    first = lines[0] if lines else ""
    value = _key_line(path, first, "public-key") or (first if "=" not in first else None)
    return _z85_key(zmq, path, value, "public key (a public-key = line)")


# How a handshake the publisher refused shows on the subscriber's monitor.
_MECHANISM_MISMATCH = 0x11000002


class _Subscription:
    """Box ``remote`` of a kqmon that publishes its raw bytes (``--publish
    --publish-raw``), read as kqmon's own zmq+tcp:// boxes read it: the
    publisher's arrival times, a gap where a sequence number jumps, the
    publisher's run ends or it falls silent, and back with the next bytes."""

    def __init__(self, address: str, box: int, subscribe_key: Optional[PathLike],
                 publisher_key: Optional[PathLike]) -> None:
        found = re.fullmatch(r"zmq\+tcp://([^/]+):(\d{1,5})(?:/(\d+))?", address)
        if not found or not 1 <= int(found.group(2)) <= 65535 or (found.group(3) and int(found.group(3)) > 4):
            raise ValueError(f"{address!r} is not zmq+tcp://HOST:PORT[/BOX] (BOX: the publisher's box, 0 to 4)")
        if (subscribe_key is None) != (publisher_key is None):
            raise ValueError("subscribe_key and publisher_key go together: CURVE needs this subscriber's key pair "
                             "and the publisher's public key")
        try:
            import zmq
            import zmq.utils.monitor
            import zmq.utils.z85
        except ImportError as error:
            raise ImportError("kqlib.LiveBox needs pyzmq for zmq+tcp:// addresses (Debian: python3-zmq; "
                              "pip: pyzmq)") from error
        self._zmq = zmq
        self._curve = subscribe_key is not None
        remote = int(found.group(3)) if found.group(3) else box
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.SUB)
        try:
            if self._curve:
                public, secret = _read_key_pair(zmq, subscribe_key)
                self._socket.curve_serverkey = _read_public_key(zmq, publisher_key)
                self._socket.curve_publickey, self._socket.curve_secretkey = public, secret
            self._socket.setsockopt(zmq.RCVHWM, 100000)  # as much as the publisher holds
            self._socket.setsockopt(zmq.LINGER, 0)
            self._monitor = self._socket.get_monitor_socket(
                zmq.EVENT_HANDSHAKE_SUCCEEDED | zmq.EVENT_HANDSHAKE_FAILED_AUTH |
                zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL | zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL)
            for topic in (f"raw/{remote}", "hello", "end"):
                self._socket.subscribe(topic.encode())
            self._socket.connect(f"tcp://{found.group(1)}:{found.group(2)}")
        except BaseException:
            self._socket.close(0)
            self._context.term()
            raise
        self._poller = zmq.Poller()
        self._poller.register(self._socket, zmq.POLLIN)
        self._poller.register(self._monitor, zmq.POLLIN)
        self._seq: Optional[int] = None
        self._last_us: Optional[int] = None
        self._heard = time.monotonic()
        self._gone = False
        self._failed_bare = 0  # handshakes failed in a row without detail

    def _refusal(self, event: int, value: int) -> Optional[str]:
        zmq = self._zmq
        if event == zmq.EVENT_HANDSHAKE_SUCCEEDED:
            return None
        if event == zmq.EVENT_HANDSHAKE_FAILED_AUTH:
            return ("the publisher refused this subscriber's key: its public key is not in the publisher's allow file"
                    if value == 400 else f"the publisher refused this subscriber (status {value})")
        if event == zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL and value == _MECHANISM_MISMATCH:
            return ("the publisher does not use CURVE (its kqmon has no --publish-key)" if self._curve else
                    "the publisher uses CURVE: give publisher_key and subscribe_key")
        return ("the handshake with the publisher failed: is publisher_key the public key of the kqmon publishing "
                "there?" if self._curve else
                "the handshake with the publisher failed: if it uses CURVE, give publisher_key and subscribe_key")

    def _gone_at(self, reason: str) -> _Piece:
        self._gone = True
        return _Piece(self._last_us if self._last_us is not None else time.time_ns() // 1000, gone=reason)

    def read(self) -> list[_Piece]:
        zmq = self._zmq
        ready = dict(self._poller.poll(_READ_TIMEOUT_S * 1000))
        if self._monitor in ready:
            while self._monitor.poll(0):
                event = zmq.utils.monitor.recv_monitor_message(self._monitor)
                refusal = self._refusal(event["event"], event["value"])
                # A failure without detail may be a connection cut short
                # (the engine tries again); the same one thrice is a refusal.
                bare = event["event"] == zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL
                self._failed_bare = self._failed_bare + 1 if bare else 0
                if refusal and (self._failed_bare == 0 or self._failed_bare >= 3):
                    raise ConnectionRefusedError(refusal)
        pieces: list[_Piece] = []
        now = time.monotonic()
        for _ in range(_BATCH):
            try:
                message = self._socket.recv_multipart(zmq.NOBLOCK)
            except zmq.Again:
                break
            self._heard = now
            pieces += self._take(message)
        if not self._gone and now - self._heard > _SILENCE_S:
            pieces.append(self._gone_at("nothing from the publisher for 6 s"))
            self._seq = None
        return pieces

    def _take(self, message: list[bytes]) -> list[_Piece]:
        topic, body = message[0], json.loads(message[1]) if len(message) > 1 else {}
        if topic == b"hello":
            if body.get("raw") is False:
                raise ConnectionError("the publisher sends no raw bytes (its kqmon needs --publish-raw)")
            return []
        if topic == b"end":
            self._seq = None  # a new run counts from 0
            return [] if self._gone else [self._gone_at("the publisher's run ended")]
        if len(message) < 3 or "seq" not in body or "arrival_us" not in body:
            return []  # not a raw/ message of kqmon's
        pieces = []
        if self._seq is not None and body["seq"] != self._seq + 1 and not self._gone:
            pieces.append(self._gone_at(f"{body['seq'] - self._seq - 1} messages of the publisher lost"))
        if self._gone:
            pieces.append(_Piece(body["arrival_us"], back=True))
            self._gone = False
        self._seq, self._last_us = body["seq"], body["arrival_us"]
        pieces.append(_Piece(body["arrival_us"], message[2]))
        return pieces

    def close(self) -> None:
        self._socket.disable_monitor()
        self._monitor.close(0)
        self._socket.close(0)
        self._context.term()


class LiveBox:
    """Reads one box on a serial line on a background thread and keeps its
    events until they are asked for::

        with kqlib.LiveBox("/dev/ttyUSB0", box=2) as box:
            stimulus_at = show_stimulus()           # on time.perf_counter()
            event = box.wait_event(timeout=2.0)
            if event is not None:
                print(event.line, event.arrival - stimulus_at)

    ``port_or_url``: a device, or any URL pyserial opens (``rfc2217://host:port``,
    ``socket://host:port``). The line is read raw, 8N1, at ``baud``. Or
    ``zmq+tcp://HOST:PORT[/BOX]``: box BOX (``box`` when left out) of a kqmon
    that publishes its raw bytes (``--publish --publish-raw``), as kqmon's
    own ``--box N=zmq+tcp://...`` reads it (pyzmq, Debian python3-zmq); with
    CURVE, ``subscribe_key`` is this subscriber's kqmon.key and
    ``publisher_key`` the publisher's kqmon.pub. Each
    chunk read is decoded in one call into the package's native part, in a
    decoder of the LiveBox's own, so several LiveBoxes (on any box numbers)
    and ``open_session``/``decode`` work side by side; the calls are serialised.

    ``clock``: what an event's arrival is read from, when the chunk that
    completed it was read (default ``time.perf_counter``, so stimulus times
    taken from it compare directly). Needs pyserial (Debian: python3-serial).

    ``record``: a new folder to record the line into as ``kqmon --record``
    does, by kqmon's own code; ``kqmon --replay`` and ``open_session`` play
    it with the events the LiveBox handed out, at their ``arrival_us``. It
    is ended when the LiveBox is closed.

    A line that goes away, or a reader that fails, makes the next call of
    ``get_events``, ``wait_event`` or ``clear`` raise ``LineLostError``; so
    does a publisher that refuses the handshake. A subscribed box whose
    publisher goes away or loses messages on the way has a gap
    (``get_gaps``) and goes on with the next bytes.
    """

    def __init__(self, port_or_url: str, box: int = 0, baud: int = 9600,
                 clock: Callable[[], float] = time.perf_counter, record: Optional[PathLike] = None,
                 subscribe_key: Optional[PathLike] = None, publisher_key: Optional[PathLike] = None) -> None:
        if not isinstance(port_or_url, (str, os.PathLike)):
            raise TypeError(f"port_or_url is a device or URL (str), not {type(port_or_url).__name__}")
        port_or_url = os.fspath(port_or_url)
        if not isinstance(port_or_url, str) or not port_or_url or "\0" in port_or_url:
            raise ValueError(f"{port_or_url!r} names no device or URL")
        if isinstance(box, bool):
            raise TypeError("box is a box number, not a bool")
        self.box = operator.index(box)
        if not 0 <= self.box <= 3:
            raise ValueError(f"box number {box!r} is outside 0 to 3 (box 4's events are never handed out)")
        if isinstance(baud, bool) or not isinstance(baud, numbers.Integral):
            raise TypeError(f"baud is a whole number of bits per second, not {baud!r}")
        baud = int(baud)
        if baud not in BAUD_RATES:
            raise ValueError(f"baud {baud} is not one kqmon sets: {', '.join(map(str, BAUD_RATES))}")
        if record is not None:
            record = _native.path_argument(record, "the recording folder")
        subscribed = port_or_url.startswith("zmq+tcp://")
        if not subscribed and (subscribe_key is not None or publisher_key is not None):
            raise ValueError("subscribe_key and publisher_key are for zmq+tcp:// addresses")
        self.port = port_or_url
        self._clock = clock
        self._pending: deque[LiveEvent] = deque()
        self._gaps: deque[LiveGap] = deque()
        self._changed = threading.Condition()
        self._failure: Optional[BaseException] = None
        self._stopping = False
        self._closed = False
        self._decoder = _Decoder(self.box)
        try:
            self._line = (_Subscription(port_or_url, self.box, subscribe_key, publisher_key) if subscribed
                          else _SerialLine(port_or_url, baud))
        except BaseException:
            self._decoder.close()
            raise
        if record is not None:
            try:
                self._decoder.record(record, port_or_url, baud)
            except BaseException:
                self._line.close()
                self._decoder.close()
                raise
        self._reader = threading.Thread(target=self._read, name=f"kqlib.LiveBox {port_or_url}", daemon=True)
        self._reader.start()

    def _read(self) -> None:
        try:
            while not self._stopping:
                pieces = self._line.read()
                if not pieces:
                    continue
                arrival = self._clock()
                events, gaps = [], []
                for piece in pieces:
                    if piece.gone is not None:
                        self._decoder.lost(piece.arrival_us, piece.gone)
                        gaps.append(LiveGap(self.box, piece.arrival_us, piece.gone))
                    elif piece.back:
                        self._decoder.back(piece.arrival_us)
                    else:
                        events += [LiveEvent(box, kind, line, value, code, arrival, stamp, piece.arrival_us)
                                   for box, kind, line, code, value, stamp in
                                   self._decoder.feed(piece.arrival_us, piece.data)]
                if events or gaps:
                    with self._changed:
                        self._pending.extend(events)
                        self._gaps.extend(gaps)
                        self._changed.notify_all()
        except BaseException as error:  # anything: the caller hears of it, the thread just ends
            if not self._stopping:
                with self._changed:
                    self._failure = error
                    self._changed.notify_all()
                self._decoder.lost(time.time_ns() // 1000, str(error) or type(error).__name__)

    def _raise_failure(self) -> None:
        """Called holding the condition: raises once the reader has failed, handing over what was pending."""
        if self._failure is None:
            return
        events = list(self._pending)
        self._pending.clear()
        error = LineLostError(f"{self.port}: the line was lost: {self._failure}", events)
        raise error from self._failure

    def get_events(self) -> list[LiveEvent]:
        """Every pending event, oldest first; an empty list when none."""
        with self._changed:
            self._raise_failure()
            events = list(self._pending)
            self._pending.clear()
            return events

    def wait_event(self, timeout: Optional[float] = None) -> Optional[LiveEvent]:
        """The oldest pending event, waiting for one up to ``timeout`` seconds
        (None: as long as it takes); None when none came. Once the LiveBox
        is closed (also while waiting), no event can come: the events still
        pending are handed out, then it raises ``ValueError``."""
        with self._changed:
            self._changed.wait_for(lambda: self._pending or self._failure is not None or self._closed, timeout)
            self._raise_failure()
            if self._pending:
                return self._pending.popleft()
            if self._closed:
                raise ValueError(f"{self.port}: the LiveBox is closed, so no event can come")
            return None

    def get_gaps(self) -> list[LiveGap]:
        """The gaps of a subscribed box since the last call, oldest first
        (a serial line has none: its loss is ``LineLostError``)."""
        with self._changed:
            gaps = list(self._gaps)
            self._gaps.clear()
            return gaps

    def clear(self) -> None:
        """Drops the pending events, e.g. those of a previous trial."""
        with self._changed:
            self._raise_failure()
            self._pending.clear()

    def close(self) -> None:
        """Stops the reader, closes the line and ends the recording (OSError
        if writing it failed). Events read before stay pending; a thread
        waiting in ``wait_event`` is woken."""
        with self._changed:
            self._stopping = True
            self._closed = True
            self._changed.notify_all()  # a wait_event() in another thread ends now
        if self._reader.is_alive():
            self._reader.join()
        self._line.close()
        self._decoder.close()

    def __enter__(self) -> LiveBox:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kqlib.LiveBox {self.port!r} box {self.box}>"
