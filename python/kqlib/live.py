"""A box on a serial line, read on a background thread while an experiment
script runs: ``LiveBox``."""

from __future__ import annotations

import ctypes
import operator
import os
import threading
import time
from collections import deque
from typing import Callable, NamedTuple, Optional

from . import _native
from ._library import PathLike

_READ_TIMEOUT_S = 0.05  # how soon the reader sees that close() asked it to stop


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


class LiveBox:
    """Reads one box on a serial line on a background thread and keeps its
    events until they are asked for::

        with kqlib.LiveBox("/dev/ttyUSB0", box=2) as box:
            stimulus_at = show_stimulus()           # on time.perf_counter()
            event = box.wait_event(timeout=2.0)
            if event is not None:
                print(event.line, event.arrival - stimulus_at)

    ``port_or_url``: a device, or any URL pyserial opens (``rfc2217://host:port``,
    ``socket://host:port``). The line is read raw, 8N1, at ``baud``. Each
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
    ``get_events``, ``wait_event`` or ``clear`` raise ``LineLostError``.
    """

    def __init__(self, port_or_url: str, box: int = 0, baud: int = 9600,
                 clock: Callable[[], float] = time.perf_counter, record: Optional[PathLike] = None) -> None:
        self.box = operator.index(box)
        if not 0 <= self.box <= 3:
            raise ValueError(f"box number {box!r} is outside 0 to 3 (box 4's events are never handed out)")
        try:
            import serial
        except ImportError as error:
            raise ImportError("kqlib.LiveBox needs pyserial (Debian: python3-serial; pip: pyserial)") from error
        self.port = port_or_url
        self._clock = clock
        self._pending: deque[LiveEvent] = deque()
        self._changed = threading.Condition()
        self._failure: Optional[BaseException] = None
        self._stopping = False
        self._decoder = _Decoder(self.box)
        try:
            self._line = serial.serial_for_url(port_or_url, baudrate=baud, bytesize=serial.EIGHTBITS,
                                               parity=serial.PARITY_NONE, stopbits=serial.STOPBITS_ONE,
                                               timeout=_READ_TIMEOUT_S)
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
                data = self._line.read(max(1, self._line.in_waiting))
                if not data:
                    continue
                arrival = self._clock()
                arrival_us = time.time_ns() // 1000
                events = [LiveEvent(box, kind, line, value, code, arrival, stamp, arrival_us)
                          for box, kind, line, code, value, stamp in self._decoder.feed(arrival_us, data)]
                if events:
                    with self._changed:
                        self._pending.extend(events)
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
        (None: as long as it takes); None when none came."""
        with self._changed:
            self._changed.wait_for(lambda: self._pending or self._failure is not None, timeout)
            self._raise_failure()
            return self._pending.popleft() if self._pending else None

    def clear(self) -> None:
        """Drops the pending events, e.g. those of a previous trial."""
        with self._changed:
            self._raise_failure()
            self._pending.clear()

    def close(self) -> None:
        """Stops the reader, closes the line and ends the recording (OSError
        if writing it failed). Events read before stay pending."""
        self._stopping = True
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
