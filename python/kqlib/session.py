"""Recorded sessions and whole buffers, through the package's native part.

``open_session(folder)`` replays a session folder with kqmon's own code (in
libkqsession, see ``_native``) and gives what kqmon's replay and summary
give, as columns; ``decode(box, data)`` decodes a whole buffer in one call.
"""

from __future__ import annotations

import ctypes
import datetime
import json
import operator
import os
import re
import sys
from typing import Any, Iterator, NamedTuple, Optional, Union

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
    markers: str = ""
    """Where the run took markers (kqmon --markers ENDPOINT); "" when it took none."""


class Gap(NamedTuple):
    """A time the box's source was gone; a gap open at the end runs to the session's latest time."""

    box: int
    from_us: int
    to_us: int
    reason: str


class Slip(NamedTuple):
    """A framing slip as the summary counts it, with its first trace."""

    box: int
    arrival_us: int
    offset: int
    """The box's byte, from 0, where the slip first shows."""
    same_as_last: bool
    """Always False: the further traces of a slip are counted in ``traces``
    (and are rows of ``Session.slip_traces``)."""
    what: str
    traces: int = 1
    """How many traces the slip left, the first included."""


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


TimeBound = Union[None, int, float, datetime.datetime]
_EARLIEST, _LATEST = -(1 << 63), (1 << 63) - 1


def time_zero_us(header: Header) -> int:
    """The instant a session's seconds count from (``time_s``, and ``start``
    and ``end`` given as numbers), µs since 1970: the header's start."""
    return header.start_us


def _seconds_from(arrival_us, zero_us: int):
    """Seconds from ``zero_us``, made in one array (no temporary as long as the column)."""
    if _native.numpy is not None:
        seconds = _native.numpy.subtract(arrival_us, zero_us, dtype=_native.numpy.float64)
        seconds /= 1e6
        return seconds
    seconds = _native.new_column("d", len(arrival_us))
    for i, us in enumerate(arrival_us):
        seconds[i] = (us - zero_us) / 1e6
    return seconds


class _Reader:
    """A session folder read a stretch at a time through libkqsession, which
    skips what comes before the first stretch unread."""

    def __init__(self, folder: str, box_clocks: dict[int, float], summary: bool = True) -> None:
        self.folder = folder
        self.box_clocks = box_clocks
        self.lib = _native.native()
        with _native.lock:
            self.handle = self.lib.kqs_reader_open(_native.path_argument(folder, "the session folder"),
                                                   _native.clocks_argument(box_clocks))
        if not self.handle:
            raise MemoryError(f"{folder}: out of memory reading the session")
        if not summary:
            self.lib.kqs_reader_events_only(self.handle)
        error = self.lib.kqs_reader_error(self.handle)
        # The header's start, as time_zero_us takes it from a read header.
        self.zero_us = None if error is not None else time_zero_us(Header(
            0, "", "", 0, self.lib.kqs_reader_start_us(self.handle), {}))

    def __enter__(self) -> "_Reader":
        return self

    def __exit__(self, *_) -> None:
        self.close()

    def close(self) -> None:
        if self.handle:
            self.lib.kqs_reader_close(self.handle)
            self.handle = None

    def bound_us(self, bound: TimeBound, unbounded: int) -> int:
        """A window's bound as µs since 1970: a number is seconds from the session's time zero, a
        datetime a moment (it must say its time zone)."""
        if bound is None:
            return unbounded
        if isinstance(bound, datetime.datetime):
            if bound.tzinfo is None:
                raise ValueError(f"{bound!r} has no time zone: give it one (datetime.timezone.utc), or seconds "
                                 "from the session's start")
            since = bound - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
            return (since.days * 86_400 + since.seconds) * 1_000_000 + since.microseconds
        if isinstance(bound, bool) or not isinstance(bound, (int, float)) or bound != bound:
            raise TypeError(f"a window's bound is seconds from the session's start or a datetime, not {bound!r}")
        if self.zero_us is None:
            return unbounded  # the session cannot be read; reading says why
        return max(_EARLIEST, min(_LATEST, self.zero_us + round(bound * 1e6)))

    def read_into(self, session: "Session", from_us: int, to_us: int) -> None:
        with _native.lock:
            handle = self.lib.kqs_read(self.handle, from_us, to_us)
        if not handle:
            raise MemoryError(f"{self.folder}: out of memory reading the session")
        try:
            error = self.lib.kqs_error(handle)
            if error is not None:
                raise SessionError(error.decode("utf-8", "replace"))
            session._read(self.lib, handle)
        finally:
            self.lib.kqs_close(handle)

    def done(self) -> bool:
        with _native.lock:
            return bool(self.lib.kqs_reader_done(self.handle))


class Session:
    """A recorded session replayed as kqmon replays it. Made by ``open_session``
    (the whole session, or a window of it) and ``session_windows``."""

    events: Columns
    """One row per event, in the order kqmon prints them: box, kind, line,
    code, value, arrival_us (µs since 1970), time_s (seconds from the
    header's start), stamp (the box's last time stamp at the event, -1
    before any), box_time_s (that stamp in seconds of the box's clock, NaN
    without its rate), host_us (the host time that stamp implies through the
    box's clock fit, µs since 1970 as a float, NaN without a fit)."""
    stamps: Columns
    """Every time-stamp frame: box, value, arrival_us, excluded (judged misframed, left out of the fit)."""

    slips: list[Slip]
    """The framing slips kqmon's summary counts, each with its first trace and its number of traces."""
    slip_traces: Columns
    """Every trace of a framing slip: box, arrival_us, offset, same_as_last
    (a further trace of the slip before). A noisy line leaves millions."""
    markers: Columns
    """The markers an experiment sent into the run (kqmon --markers), in
    arrival order: arrival_us (µs since 1970, on the clock the events'
    arrivals are on), time_s (seconds from the header's start, as the
    events'), sent_us (the sender's own clock, µs; None where it gave none),
    label (str), fields (a dict of what it sent; {} when none). arrival_us
    and time_s are arrays as the events' columns; sent_us, label and fields
    are lists."""

    def __init__(self, folder: PathLike, box_clocks: Optional[dict[int, float]] = None,
                 start: TimeBound = None, end: TimeBound = None, summary: bool = True) -> None:
        _native.path_argument(folder, "the session folder")
        _native.clocks_argument(box_clocks)
        self.folder = os.fspath(folder)
        self.box_clocks = dict(box_clocks or {})
        with _Reader(self.folder, self.box_clocks, summary) as reader:
            reader.read_into(self, reader.bound_us(start, _EARLIEST), reader.bound_us(end, _LATEST))

    @classmethod
    def _stretch(cls, folder: str, box_clocks: dict[int, float]) -> "Session":
        session = cls.__new__(cls)
        session.folder = folder
        session.box_clocks = box_clocks
        return session

    def _read(self, lib, handle) -> None:
        def rows(table: str) -> int:
            return lib.kqs_rows(handle, table.encode())

        def column(name: str, typecode: str, table: str):
            # The native side's memory becomes the array's: nothing is copied.
            size = ctypes.c_size_t()
            values = lib.kqs_take(handle, name.encode(), ctypes.byref(size))
            if not values:
                raise MemoryError(f"libkqsession cannot hand over the column {name}")
            return _native.adopt(lib, values, rows(table), size.value, typecode)

        def texts(name: str, table: str) -> list[Optional[str]]:
            cells = (lib.kqs_text(handle, name.encode(), row) for row in range(rows(table)))
            return [None if cell is None else cell.decode("utf-8", "replace") for cell in cells]

        header = dict(zip(texts("header_key", "header"), texts("header_value", "header")))
        self.header = Header(
            version=int(header["version"]), kqmon=header["kqmon"], kqlib=header["kqlib"], baud=int(header["baud"]),
            start_us=int(header["start_us"]),
            sources={int(key.split()[1]): value for key, value in header.items() if key.startswith("box ")},
            note=header.get("note", ""), markers=header.get("markers", ""),
            box_clocks={int(key.split()[1]): float(value) for key, value in header.items() if key.startswith("clock ")})

        events = {name: column("event_" + name, code, "events") for name, code in (
            ("box", "B"), ("kind", "B"), ("line", "B"), ("code", "I"), ("value", "I"), ("arrival_us", "q"))}
        events["time_s"] = _seconds_from(events["arrival_us"], time_zero_us(self.header))
        for name, code in (("stamp", "q"), ("box_time_s", "d"), ("host_us", "d")):
            events[name] = column("event_" + name, code, "events")
        self.events = Columns(events)
        self.stamps = Columns({name: column("stamp_" + name, code, "stamps") for name, code in (
            ("box", "B"), ("value", "I"), ("arrival_us", "q"), ("excluded", "B"))})

        self.gaps = [Gap(int(box), int(start), int(end), reason) for box, start, end, reason in zip(
            column("gap_box", "B", "gaps"), column("gap_from_us", "q", "gaps"), column("gap_to_us", "q", "gaps"),
            texts("gap_reason", "gaps"))]
        self.slips = [Slip(int(box), int(at), int(offset), False, what, int(traces))
                      for box, at, offset, traces, what in zip(
                          column("slip_box", "B", "slips"), column("slip_arrival_us", "q", "slips"),
                          column("slip_offset", "q", "slips"), column("slip_traces", "Q", "slips"),
                          texts("slip_what", "slips"))]
        self.slip_traces = Columns({name: column("trace_" + name, code, "traces") for name, code in (
            ("box", "B"), ("arrival_us", "q"), ("offset", "q"), ("same_as_last", "B"))})
        never = -(1 << 63)  # marker_sent_us where the sender gave no clock
        self.markers = Columns({
            "arrival_us": column("marker_arrival_us", "q", "markers"),
            "time_s": column("marker_time_s", "d", "markers"),
            "sent_us": [None if us == never else int(us) for us in column("marker_sent_us", "q", "markers")],
            "label": [label or "" for label in texts("marker_label", "markers")],
            "fields": [json.loads(text) if text else {} for text in texts("marker_fields", "markers")]})
        # Where each marker comes among the events, for to_dataframe's timeline.
        self._markers_events_before = [int(n) for n in column("marker_events_before", "Q", "markers")]
        ends = list(zip(column("end_us", "q", "end"), texts("end_failure", "end")))
        self.end: Optional[End] = End(int(ends[0][0]), ends[0][1]) if ends else None
        """How the recording ended; None: it has no end record (cut short), or the part read ends before it."""
        self.still_recorded: bool = header.get("still_recorded") == "1"
        """The recording was still going when read (its kqmon holds the index's lock): the session
        holds what was recorded so far, ``end`` is None, and nothing is missing for lack of an end."""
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
        (Debian: python3-pandas; pip: pandas).

        A session with markers (kqmon --markers) gives one timeline: the
        markers are rows among the events, in the order kqmon prints them,
        with three more columns: ``marker`` (the label; None on an event's
        row), ``fields`` (a dict; None on an event's row) and ``sent_us``;
        the events' integer columns are then pandas' nullable Int64, <NA>
        on a marker's row. ``df[df.marker.notna()]`` are the markers,
        ``df[df.marker.isna()]`` the events. A session without markers
        gives the events alone, as ever."""
        try:
            import pandas
        except ImportError as error:
            raise ImportError("Session.to_dataframe() needs pandas: " + _how_to_get("pandas")) from error
        # The columns are kept compact, but a frame is for arithmetic: an
        # unsigned 8- or 32-bit column would wrap (line 0 minus 1 is 255),
        # so integers become int64, as pandas reads kqmon's CSV.
        events = pandas.DataFrame({name: list(values) if not hasattr(values, "dtype") else
                                   values.astype("int64") if values.dtype.kind in "ui" else values
                                   for name, values in self.events.columns.items()})
        markers = getattr(self, "markers", None)
        if markers is None or len(markers) == 0:
            return events
        # Each marker goes before the events handed out after it: a stable
        # sort on the events' row numbers, a marker taking the place of the
        # first event after it.
        events = events.astype({name: "Int64" for name, dtype in events.dtypes.items() if dtype.kind in "iu"})
        events["marker"] = pandas.Series([None] * len(events), dtype=object)
        events["fields"] = pandas.Series([None] * len(events), dtype=object)
        events["sent_us"] = pandas.Series([pandas.NA] * len(events), dtype="Int64")
        events["_place"] = range(len(events))
        rows = pandas.DataFrame({
            "arrival_us": pandas.Series(list(markers.arrival_us), dtype="Int64"),
            "time_s": list(markers.time_s),
            "marker": pandas.Series(list(markers.label), dtype=object),
            "fields": pandas.Series(list(markers.fields), dtype=object),
            "sent_us": pandas.Series(list(markers.sent_us), dtype="Int64"),
            "_place": [n - 0.5 for n in self._markers_events_before]})
        frame = pandas.concat([events, rows], ignore_index=True)
        frame = frame.sort_values("_place", kind="stable").drop(columns="_place").reset_index(drop=True)
        return frame

    def to_bids(self, path: PathLike, labels: Optional[dict] = None, zero: Union[None, str, tuple,
                datetime.datetime] = None, *, subject: Optional[str] = None, session: Optional[str] = None,
                task: Optional[str] = None, acquisition: Optional[str] = None,
                run: Union[None, int, str] = None) -> str:
        """Writes the events as ``kqmon --replay F --format bids`` prints them,
        and the sidecar kqmon writes beside a recording, with this session's
        box clocks. ``labels``: names for lines as kqmon's --label gives them,
        ``{(box, kind, line): name}`` or ``{"B:K:L": name}`` (the column
        trial_type); ``zero``: kqmon's --zero, a timezone-aware datetime or
        the ``(box, kind, line)`` (or ``"B:K:L"``) whose first event's arrival
        is onset 0.

        Without ``subject``: PATH/events.tsv and PATH/events.json. With it,
        PATH is a BIDS dataset: PATH/sub-S[/ses-X]/beh/
        sub-S[_ses-X]_task-T[_acq-A][_run-R]_events.tsv and its .json, and
        PATH/dataset_description.json when PATH has none. ``task`` is then
        needed; each entity is letters and digits only (``run`` a number),
        as BIDS labels are and file names may safely hold. PATH is created
        when missing. Returns the events file's path."""
        _native.path_argument(path, "the BIDS folder")
        names = _bids_labels(labels)
        zero_us, zero_event = _bids_zero(zero)
        folder = os.fspath(path)
        if subject is None:
            if any(e is not None for e in (session, task, acquisition, run)):
                raise ValueError("a BIDS entity (session, task, acquisition, run) goes with subject=")
            tsv, sidecar = os.path.join(folder, "events.tsv"), os.path.join(folder, "events.json")
        else:
            if task is None:
                raise ValueError("a BIDS events file names its task: give task=")
            entities = [("sub", subject), ("ses", session), ("task", task), ("acq", acquisition),
                        ("run", None if run is None else _bids_run(run))]
            for key, value in entities:
                if value is not None and not (isinstance(value, str) and value.isascii() and value.isalnum()):
                    raise ValueError(f"BIDS {key} label {value!r}: letters and digits only")
            stem = "_".join(f"{key}-{value}" for key, value in entities if value is not None)
            where = [f"sub-{subject}"] + ([f"ses-{session}"] if session is not None else []) + ["beh"]
            data = os.path.join(folder, *where)
            tsv, sidecar = os.path.join(data, stem + "_events.tsv"), os.path.join(data, stem + "_events.json")
        os.makedirs(os.path.dirname(tsv), exist_ok=True)
        error = ctypes.create_string_buffer(1024)
        lib = _native.native()
        label_array = (ctypes.c_char_p * 60)(*names)
        zero_time = ctypes.c_int64(zero_us) if zero_us is not None else None
        zero_key = (ctypes.c_uint * 3)(*zero_event) if zero_event is not None else None
        with _native.lock:
            failed = lib.kqs_write_bids_as(os.fsencode(self.folder), _native.clocks_argument(self.box_clocks),
                                           ctypes.cast(label_array, ctypes.c_void_p),
                                           None if zero_time is None else ctypes.addressof(zero_time),
                                           None if zero_key is None else ctypes.addressof(zero_key),
                                           os.fsencode(tsv), os.fsencode(sidecar), error, len(error))
        if failed:
            raise SessionError(error.value.decode("utf-8", "replace"))
        if subject is not None:
            _write_dataset_description(folder)
        return tsv

    def __repr__(self) -> str:
        return (f"<kqlib.Session {self.folder!r}: boxes {sorted(self.summary)}, {len(self.events)} events, "
                f"{len(self.stamps)} time stamps, {len(self.gaps)} gaps>")


_LABEL_NAME = re.compile(r"[A-Za-z0-9_.\-]{1,64}")


def _event_key(key) -> tuple[int, int, int]:
    """A box, kind and line as kqmon's --label and --zero take them: (B, K, L) or "B:K:L"."""
    parts = key.split(":") if isinstance(key, str) else key
    try:
        box, kind, line = (int(part) for part in parts)
    except (TypeError, ValueError):
        raise ValueError(f"{key!r} is not a box, kind and line (B:K:L)") from None
    if not (0 <= box <= 4 and 2 <= kind <= 4 and 0 <= line <= (0 if kind == 4 else 3)):
        raise ValueError(f"{key!r}: a box is 0 to 4, a kind 2, 3 or 4 (a start notice, line 0), a line 0 to 3")
    return box, kind, line


def _bids_labels(labels: Optional[dict]) -> list[Optional[bytes]]:
    """kqmon's --label names in the order kqs_write_bids_as takes them, checked as kqmon checks them."""
    names: list[Optional[bytes]] = [None] * 60
    for key, name in (labels or {}).items():
        box, kind, line = _event_key(key)
        if not isinstance(name, str) or not _LABEL_NAME.fullmatch(name):
            raise ValueError(f"label {name!r}: 1 to 64 letters, digits, _, - and .")
        slot = (box * 3 + kind - 2) * 4 + line
        if names[slot] is not None:
            raise ValueError(f"{box}:{kind}:{line} is named twice")
        names[slot] = name.encode()
    return names


def _bids_zero(zero) -> tuple[Optional[int], Optional[tuple[int, int, int]]]:
    """kqmon's --zero: a moment (µs since 1970), or the key of the trigger event."""
    if zero is None:
        return None, None
    if isinstance(zero, datetime.datetime):
        if zero.tzinfo is None:
            raise ValueError(f"zero {zero!r} has no time zone: give it one (datetime.timezone.utc)")
        since = zero - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return (since.days * 86_400 + since.seconds) * 1_000_000 + since.microseconds, None
    key = _event_key(zero)
    if key[0] == 4:
        raise ValueError(f"zero {zero!r}: box 4's events are never handed out")
    return None, key


def _bids_run(run) -> str:
    if isinstance(run, bool) or not (isinstance(run, int) and run >= 0 or isinstance(run, str) and run.isdigit()):
        raise ValueError(f"BIDS run {run!r}: a number, 0 or above")
    return str(run)


def _write_dataset_description(folder: str) -> None:
    """The file that makes a folder a BIDS dataset, when it has none: a dataset's own is never replaced."""
    from . import __version__
    description = {"Name": os.path.basename(os.path.abspath(folder)), "BIDSVersion": "1.9.0",
                   "DatasetType": "raw", "GeneratedBy": [{"Name": "kqlib", "Version": __version__}]}
    try:
        with open(os.path.join(folder, "dataset_description.json"), "x", encoding="utf-8") as file:
            json.dump(description, file, indent=2)
            file.write("\n")
    except FileExistsError:
        pass


def open_session(folder: PathLike, box_clocks: Optional[dict[int, float]] = None, *,
                 start: TimeBound = None, end: TimeBound = None, summary: bool = True) -> Session:
    """Replays the recorded session in ``folder`` (versions 1 and 2) as
    ``kqmon --replay folder`` does, and returns it whole, or the window from
    ``start`` to ``end``: seconds from the session's start (as ``time_s``
    counts them) or timezone-aware datetimes; the records from the first at
    or after ``start`` to the last before the first at or after ``end``, in
    the order they were recorded. A window reads only what it needs: the
    index's records before it are passed over, the boxes' bytes there are
    not decoded, and each box's state at its start (its framing, its last
    time stamp, its start notice) is found from its last bytes before it,
    so the window's events and stamps are the whole session's; its summary,
    clock fit and slips are the window's own. ``box_clocks``: each box's clock
    rate in ticks per second, where known (kqmon's --box-clock), for
    box_time_s and the clock fit's drift. ``summary=False`` leaves out
    what costs as much again as the events: the summary (``summary`` is
    empty, ``clock_fit`` raises KeyError), the clock fits (``host_us`` is NaN)
    and the slips. Raises ``SessionError`` with kqmon's message for a
    session that cannot be read to its end, ``NativePartNotFoundError``
    without libkqsession."""
    return Session(folder, box_clocks, start, end, summary)


def session_windows(folder: PathLike, seconds: float, box_clocks: Optional[dict[int, float]] = None, *,
                    start: TimeBound = None, end: TimeBound = None, summary: bool = True) -> Iterator[Session]:
    """The session in ``folder`` as consecutive windows of ``seconds`` each,
    one ``Session`` at a time, for sessions larger than memory: window k
    holds the records from ``start`` + k * ``seconds`` (the first window also
    those before it when ``start`` is not given; the session's start is 0)
    up to the next window's. One replay goes through them all, each window
    going on where the one before ended, so together they hold the whole
    session's events exactly once. ``end`` stops early; ``summary`` as for
    ``open_session`` (each window's summary and clock fits are its own)."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not seconds > 0:
        raise ValueError(f"a window is a number of seconds above 0, not {seconds!r}")
    folder = os.fspath(folder)
    clocks = dict(box_clocks or {})
    with _Reader(folder, clocks, summary) as reader:
        from_us = reader.bound_us(start, _EARLIEST)
        last_us = reader.bound_us(end, _LATEST)
        edge_us = reader.bound_us(0 if start is None else start, _EARLIEST)
        while True:
            edge_us = min(edge_us + round(seconds * 1e6), last_us)
            window = Session._stretch(folder, clocks)
            reader.read_into(window, from_us, edge_us)
            yield window
            from_us = edge_us
            if edge_us >= last_us or reader.done():
                return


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
