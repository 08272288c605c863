"""kqlib for Python: the boxes' bytes in, events and time stamps out.

The library keeps its five boxes (0 to 4) once per process, in the loaded
library itself, so this layer is a set of module-level functions over that
one library, not objects that could pretend to be separate boxes::

    import kqlib
    kqlib.open_box(2)
    kqlib.feed(2, bytes_read_from_box_2)
    for event in kqlib.events():
        print(event.box, event.kind, event.line, event.value)

The first call loads the library (see ``load``). Like the library, none of
this locks: a program that calls from several threads serialises the calls.
The raw functions, with the library's own behaviour, are on the object
``load()`` returns.
"""

from __future__ import annotations

import operator
import os
from typing import Iterator, NamedTuple, Optional

from ._library import (ENVIRONMENT_VARIABLE, KQEvent, Library, LibraryNotFoundError, PathLike,
                       binding_for, find_and_load)
from ._native import SESSION_ENVIRONMENT_VARIABLE, NativePartNotFoundError
from .live import LineLostError, LiveBox, LiveEvent, LiveGap
from .marker import Marker
from .session import (ClockFit, Columns, End, Gap, Header, Session, SessionError, Slip, decode, open_session,
                      session_windows)

__version__ = "1.0.0"
"""The kqlib release this package belongs to: KQLIB_VERSION of kqlib.h (the
build refuses to configure when the two differ)."""

__all__ = [
    "BOX_COUNT", "ClockFit", "Columns", "End", "ENVIRONMENT_VARIABLE", "EVENT2_STARTS", "EVENT3_STARTS", "Event",
    "FRAME_SIZE", "Gap", "Header",
    "KIND_EVENT2", "KIND_EVENT3", "KIND_START", "KQEvent", "Library", "LibraryNotFoundError",
    "LineLostError", "LiveBox", "LiveEvent", "LiveGap", "Marker",
    "NativePartNotFoundError", "QUEUE_CAPACITY", "SESSION_ENVIRONMENT_VARIABLE", "STAMP_START", "Session",
    "SessionError",
    "Slip", "binding_for", "decode", "events", "feed", "load", "open_box", "open_session", "session_windows", "time_stamp",
]

BOX_COUNT = 5
"""Boxes 0 to 4. Events of box 4 are never handed out by the library."""

QUEUE_CAPACITY = 32767
"""Events one box's queue holds (the library's fixed capacity, KQ_QUEUE_CAPACITY
in kqlib.h). Further events of that box are dropped until they are polled."""

KIND_EVENT2 = 2  # event frame, start byte 0xE8-0xEB
KIND_EVENT3 = 3  # event frame, start byte 0xEC-0xEF
KIND_START = 4   # start notice: first event after open_box, value = time stamp

FRAME_SIZE = 5
"""Bytes of a frame: its start byte, then its 32-bit value, least significant first."""
STAMP_START = 0xFF
"""The start byte of a time-stamp frame."""
EVENT2_STARTS = range(0xE8, 0xEC)
"""The start bytes of kind 2's event frames, lines 0 to 3."""
EVENT3_STARTS = range(0xEC, 0xF0)
"""The start bytes of kind 3's event frames, lines 0 to 3."""

_RX_EVENT = 2       # RX_data: the byte completed an event frame
_EVENT_OK = 0       # Get_Event: a record was written


class Event(NamedTuple):
    """One event as the library hands it out."""

    box: int
    kind: int
    """2 or 3 for event frames, 4 for a start notice."""
    line: int
    """0 to 3, from the frame's start byte (0 in a start notice)."""
    value: int
    """The frame's 32-bit value; in a start notice, the box's time stamp."""
    code: int
    """The library's event code, which the other fields are taken from."""

    @property
    def is_start(self) -> bool:
        """Whether this is the start notice that precedes a box's first event after ``open_box``."""
        return self.kind == KIND_START

    @classmethod
    def from_code(cls, code: int, value: int) -> Event:
        return cls(box=(code >> 2) & 3, kind=(code >> 8) & 7, line=code & 3, value=value, code=code)


_library: Optional[Library] = None


def load(path: Optional[PathLike] = None) -> Library:
    """Loads the library for this process and returns it, with its raw functions.

    Looks, in order, at ``path``, the environment variable ``KQLIB_LIBRARY``,
    beside this package, and the system's library search; raises
    ``LibraryNotFoundError`` listing every place it looked. Calling it is
    optional: the first of the functions below calls ``load()``.

    Once loaded, ``load()`` returns the same library. Asking for another
    file raises ``RuntimeError``: the boxes live in the loaded library, and a
    process works with one.
    """
    global _library
    if _library is None:
        _library = find_and_load(path)
    elif path is not None and not _same_file(path, _library.path):
        raise RuntimeError(f"kqlib is already loaded from {_library.path}; "
                           "its boxes live there, so a process uses that one library")
    return _library


def _same_file(a: PathLike, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _box(box: int) -> int:
    number = operator.index(box)
    if not 0 <= number < BOX_COUNT:
        raise ValueError(f"box number {box!r} is outside 0 to {BOX_COUNT - 1}")
    return number


def open_box(box: int) -> None:
    """Starts a new run on a box: discards its pending events, sets its time
    stamp to 1000 and makes its next event be preceded by a start notice.
    A partly received frame is kept. Raises ``ValueError`` for a box outside 0 to 4."""
    number = _box(box)
    load().OpenBox(number, 0)


def feed(box: int, data: bytes | bytearray | memoryview) -> int:
    """Hands the received bytes to a box, in order, and returns how many event
    frames they completed (counting those a full queue had to drop).

    ``data`` is any bytes-like object. A frame may be split across calls.
    Raises ``ValueError`` for a box outside 0 to 4."""
    number = _box(box)
    rx_data = load().RX_data
    completed = 0
    for byte in memoryview(data).cast("B"):
        if rx_data(number, byte) == _RX_EVENT:
            completed += 1
    return completed


def events() -> Iterator[Event]:
    """Hands out pending events until there are none: all of box 0's, oldest
    first, then box 1's, and so on to box 3. Box 4's are never handed out."""
    get_event = load().Get_Event
    record = KQEvent()
    while get_event(record) == _EVENT_OK:
        yield Event.from_code(record.Code, record.Data)


def time_stamp(box: int) -> int:
    """The box's last time stamp: 0 before any, 1000 right after ``open_box``,
    else the value of its latest time-stamp frame. Raises ``ValueError`` for a
    box outside 0 to 4."""
    number = _box(box)
    return load().Get_TStamp(number)
