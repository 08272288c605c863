"""Recorded sessions and whole buffers, through the package's native part.

``open_session(folder)`` replays a session folder with kqmon's own code (in
libkqsession, see ``_native``) and gives what kqmon's replay and summary
give, as columns; ``decode(box, data)`` decodes a whole buffer in one call.
"""

from __future__ import annotations

import ctypes
import operator
import os
import sys
from typing import Any, NamedTuple, Optional, Union

from . import _native

PathLike = Union[str, "os.PathLike[str]"]


class SessionError(Exception):
    """A session folder that cannot be read to its end; the message is kqmon's."""


class Header(NamedTuple):
    """The session index's header."""

    version: int
    """The index's format version (1 or 2)."""
    kqmon: str
    """The kqmon version that recorded it."""
    kqlib: str
    """The kqlib version that kqmon was built with."""
    baud: int
    start_us: int
    """When the recording started, UTC, microseconds since 1970."""
    sources: dict[int, str]
    """Each box and its source as given on kqmon's command line."""
    note: str = ""
    """kqmon's --note, as given ("" without one)."""
    box_clocks: dict[int, float] = {}
    """kqmon's --box-clock rates, ticks per second, by box; used unless open_session is given others."""


class Gap(NamedTuple):
    """A time the box's source was gone; a gap open at the end runs to the session's latest time."""

    box: int
    from_us: int
    to_us: int
    reason: str


class Slip(NamedTuple):
    """A trace of a framing slip, as the summary finds them."""

    box: int
    arrival_us: int
    offset: int
    """The box's byte, from 0, where the slip shows."""
    same_as_last: bool
    """A further trace of the slip before, which the summary does not count again."""
    what: str


class End(NamedTuple):
    """The recording's end record."""

    time_us: int
    failure: Optional[str]
    """None when the recording ended cleanly, else what failed."""


class ClockFit(NamedTuple):
    """A box's clock against the host's, as kqmon --summary gives it (None where it gives no value)."""

    fit: Optional[str]
    """"fitted", or why there is no fit."""
    rate_hz: Optional[float]
    box_clock_hz: Optional[float]
    drift_ppm: Optional[float]
    drift_uncertainty_ppm: Optional[float]
    clock_zero: Optional[str]
    """When the box clock read 0 (UTC)."""
    jitter_median_ms: Optional[float]
    jitter_p99_ms: Optional[float]
    jitter_max_ms: Optional[float]


class Columns:
    """Equal-length columns by name: numpy arrays where numpy is installed,
    else ``array.array``. Each is an attribute too (``events.arrival_us``)."""

    def __init__(self, columns: dict[str, Any]) -> None:
        self.columns = columns
        for name, values in columns.items():
            setattr(self, name, values)

    def __len__(self) -> int:
        return len(next(iter(self.columns.values()))) if self.columns else 0

    def __repr__(self) -> str:
        return f"<kqlib.Columns {len(self)} rows: {', '.join(self.columns)}>"


def _how_to_get(module: str) -> str:
    """How to install a missing optional module, for this interpreter: a
    virtual environment made without --system-site-packages does not see
    Debian's python3-* packages even where they are installed."""
    config = os.path.join(sys.prefix, "pyvenv.cfg")
    try:
        with open(config, encoding="utf-8") as f:
            isolated = any(line.split("=")[0].strip() == "include-system-site-packages" and
                           line.split("=", 1)[1].strip().lower() == "false" for line in f if "=" in line)
    except OSError:
        isolated = False
    if isolated:
        return (f"this virtual environment ({sys.prefix}) does not see the system's packages: pip install "
                f"{module} in it, or make it again with python3 -m venv --system-site-packages to use "
                f"Debian's python3-{module}")
    return f"install Debian's python3-{module} (or pip install {module})"


def _summary_value(text: Optional[str], quoted: bool) -> Any:
    """A summary field as kqmon's JSON lines hold it: a string, a number, true or false, or None."""
    if text is None or quoted:
        return text
    if text in ("true", "false"):
        return text == "true"
    return float(text) if any(c in text for c in ".eE") or text in ("nan", "inf", "-inf") else int(text)


class Session:
    """A recorded session replayed as kqmon replays it. Made by ``open_session``."""

    events: Columns
    """One row per event, in the order kqmon prints them: box, kind, line,
    code, value, arrival_us (µs since 1970), time_s (seconds from the
    header's start), stamp (the box's last time stamp at the event, -1
    before any), box_time_s (that stamp in seconds of the box's clock, NaN
    without its rate), host_us (the host time that stamp implies through the
    box's clock fit, µs since 1970 as a float, NaN without a fit)."""
    stamps: Columns
    """Every time-stamp frame: box, value, arrival_us, excluded (judged misframed, left out of the fit)."""

    def __init__(self, folder: PathLike, box_clocks: Optional[dict[int, float]] = None) -> None:
        self.folder = os.fspath(folder)
        self.box_clocks = dict(box_clocks or {})
        lib = _native.native()
        with _native.lock:
            handle = lib.kqs_open(os.fsencode(self.folder), _native.clocks_argument(self.box_clocks))
        if not handle:
            raise MemoryError(f"{self.folder}: out of memory reading the session")
        try:
            error = lib.kqs_error(handle)
            if error is not None:
                raise SessionError(error.decode("utf-8", "replace"))
            self._read(lib, handle)
        finally:
            lib.kqs_close(handle)

    def _read(self, lib, handle) -> None:
        def rows(table: str) -> int:
            return lib.kqs_rows(handle, table.encode())

        def column(name: str, typecode: str, table: str):
            values = _native.new_column(typecode, rows(table))
            if lib.kqs_column(handle, name.encode(), 0, len(values), _native.address(values)) != 0:
                raise RuntimeError(f"libkqsession has no column {name}")
            return values

        def texts(name: str, table: str) -> list[Optional[str]]:
            cells = (lib.kqs_text(handle, name.encode(), row) for row in range(rows(table)))
            return [None if cell is None else cell.decode("utf-8", "replace") for cell in cells]

        header = dict(zip(texts("header_key", "header"), texts("header_value", "header")))
        self.header = Header(
            version=int(header["version"]), kqmon=header["kqmon"], kqlib=header["kqlib"], baud=int(header["baud"]),
            start_us=int(header["start_us"]),
            sources={int(key.split()[1]): value for key, value in header.items() if key.startswith("box ")},
            note=header.get("note", ""),
            box_clocks={int(key.split()[1]): float(value) for key, value in header.items() if key.startswith("clock ")})

        events = {name: column("event_" + name, code, "events") for name, code in (
            ("box", "B"), ("kind", "B"), ("line", "B"), ("code", "I"), ("value", "I"), ("arrival_us", "q"))}
        arrival = events["arrival_us"]
        if _native.numpy is not None:
            events["time_s"] = (arrival - self.header.start_us) / 1e6
        else:
            events["time_s"] = _native.new_column("d", len(arrival))
            for i, us in enumerate(arrival):
                events["time_s"][i] = (us - self.header.start_us) / 1e6
        for name, code in (("stamp", "q"), ("box_time_s", "d"), ("host_us", "d")):
            events[name] = column("event_" + name, code, "events")
        self.events = Columns(events)
        self.stamps = Columns({name: column("stamp_" + name, code, "stamps") for name, code in (
            ("box", "B"), ("value", "I"), ("arrival_us", "q"), ("excluded", "B"))})

        self.gaps = [Gap(int(box), int(start), int(end), reason) for box, start, end, reason in zip(
            column("gap_box", "B", "gaps"), column("gap_from_us", "q", "gaps"), column("gap_to_us", "q", "gaps"),
            texts("gap_reason", "gaps"))]
        self.slips = [Slip(int(box), int(at), int(offset), bool(same), what) for box, at, offset, same, what in zip(
            column("slip_box", "B", "slips"), column("slip_arrival_us", "q", "slips"),
            column("slip_offset", "q", "slips"), column("slip_same_as_last", "B", "slips"),
            texts("slip_what", "slips"))]
        ends = list(zip(column("end_us", "q", "end"), texts("end_failure", "end")))
        self.end: Optional[End] = End(int(ends[0][0]), ends[0][1]) if ends else None
        """How the recording ended; None: it has no end record (cut short)."""
        self.notes: list[str] = [note or "" for note in texts("note", "notes")]
        """What kqmon says of the session on standard error, a line each (a recording cut short...)."""

        self.summary: dict[int, dict[str, Any]] = {}
        """Per box, the fields of ``kqmon --replay F --summary`` by their JSON names, with JSON's types."""
        for box, quoted, name, value in zip(column("summary_box", "B", "summary"),
                                            column("summary_quoted", "B", "summary"),
                                            texts("summary_name", "summary"), texts("summary_value", "summary")):
            self.summary.setdefault(int(box), {})[name] = _summary_value(value, bool(quoted))

    def clock_fit(self, box: int) -> ClockFit:
        """The box's clock fit, from the summary."""
        fields = self.summary[box]
        return ClockFit(fit=fields.get("clock_fit"), **{name: fields.get(name) for name in ClockFit._fields[1:]})

    def to_dataframe(self):
        """The events as a pandas DataFrame, a column each. Needs pandas
        (Debian: python3-pandas; pip: pandas)."""
        try:
            import pandas
        except ImportError as error:
            raise ImportError("Session.to_dataframe() needs pandas: " + _how_to_get("pandas")) from error
        return pandas.DataFrame({name: list(values) if not hasattr(values, "dtype") else values
                                 for name, values in self.events.columns.items()})

    def to_bids(self, path: PathLike) -> None:
        """Writes PATH/events.tsv as ``kqmon --replay F --format bids`` prints it,
        and the sidecar PATH/events.json that kqmon writes beside it, with this
        session's box clocks. PATH is created when missing."""
        folder = os.fspath(path)
        os.makedirs(folder, exist_ok=True)
        error = ctypes.create_string_buffer(1024)
        lib = _native.native()
        with _native.lock:
            failed = lib.kqs_write_bids(os.fsencode(self.folder), _native.clocks_argument(self.box_clocks),
                                        os.fsencode(os.path.join(folder, "events.tsv")),
                                        os.fsencode(os.path.join(folder, "events.json")), error, len(error))
        if failed:
            raise SessionError(error.value.decode("utf-8", "replace"))

    def __repr__(self) -> str:
        return (f"<kqlib.Session {self.folder!r}: boxes {sorted(self.summary)}, {len(self.events)} events, "
                f"{len(self.stamps)} time stamps, {len(self.gaps)} gaps>")


def open_session(folder: PathLike, box_clocks: Optional[dict[int, float]] = None) -> Session:
    """Replays the recorded session in ``folder`` (versions 1 and 2) as
    ``kqmon --replay folder`` does, and returns it whole. ``box_clocks``:
    each box's clock rate in ticks per second, where known (kqmon's
    --box-clock), for box_time_s and the clock fit's drift. Raises
    ``SessionError`` with kqmon's message for a session that cannot be
    read to its end, ``NativePartNotFoundError`` without libkqsession."""
    return Session(folder, box_clocks)


def decode(box: int, data) -> Columns:
    """Decodes a whole buffer of one box's bytes in one call, as kqmon decodes
    a capture file of that box: a new run of the box (so a start notice
    first), every byte in order. Returns the events as columns box, kind,
    line, code, value and stamp (the box's last time stamp frame before the
    event, -1 before any). Uses the native part's own boxes: the library
    that ``load()`` returns is not touched. Box 4's events are never handed out."""
    number = operator.index(box)
    if not 0 <= number <= 4:
        raise ValueError(f"box number {box!r} is outside 0 to 4")
    view = memoryview(data).cast("B")
    capacity = len(view) // 5 + 1
    columns = {name: _native.new_column(typecode, capacity) for name, typecode in (
        ("box", "B"), ("kind", "B"), ("line", "B"), ("code", "I"), ("value", "I"), ("stamp", "q"))}
    lib = _native.native()
    if isinstance(data, bytes):
        source = data
    elif view.readonly:
        source = bytes(view)
    else:
        source = ctypes.addressof((ctypes.c_uint8 * len(view)).from_buffer(view))
    with _native.lock:
        count = lib.kqs_decode(number, source, len(view), capacity,
                               *(_native.address(values) for values in columns.values()))
    # numpy's slices are views; array.array's are copies, as long as the events.
    columns = {name: values[:count] for name, values in columns.items()}
    return Columns(columns)
