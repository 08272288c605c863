"""Sessions and bulk decoding through libkqsession, against kqmon run as a
process on the same folders: the sample sessions of both versions, the
timing tests' synthetic drifting hour and the session fuzzer's seeds
(damaged ones among them)."""

import ctypes
import datetime
import io
import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import kqlib
from conftest import EXAMPLES, REPO, frame

KQMON = Path(os.environ.get("KQMON") or REPO / "build/default/kqmon")
MAKE_TIMING_SESSION = Path(os.environ.get("MAKE_TIMING_SESSION") or REPO / "build/default/make_timing_session")
SEEDS = REPO / "fuzz/session-seeds"
HOUR_CLOCKS = {0: 1000.0, 1: 32768.0}


def unpack_seed(seed: Path, folder: Path) -> Path:
    """A session fuzzer input as the folder it stands for: five 2-byte sizes
    (0xFFFF: no such file), the box files, then session.idx."""
    data = seed.read_bytes()
    folder.mkdir(parents=True)
    position = 10
    for box, size in enumerate(struct.unpack_from("<5H", data)):
        if size != 0xFFFF:
            (folder / f"box{box}.bin").write_bytes(data[position:position + size])
            position += size
    (folder / "session.idx").write_bytes(data[position:])
    return folder


@pytest.fixture(scope="session")
def drifting_hour(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hour")
    assert MAKE_TIMING_SESSION.exists(), f"build make_timing_session first: {MAKE_TIMING_SESSION} is missing"
    subprocess.run([str(MAKE_TIMING_SESSION), str(folder), "3600"], check=True)
    return folder


def kqmon(*args):
    assert KQMON.exists(), f"build kqmon first: {KQMON} is missing"
    return subprocess.run([str(KQMON), *map(str, args)], capture_output=True, text=True)


def clock_options(clocks):
    return [option for box, rate in clocks.items() for option in ("--box-clock", f"{box}={rate:g}")]


def epoch_us(text: str) -> int:
    seconds, micros = text.split(".")
    return int(seconds) * 1_000_000 + int(micros)


def sessions(tmp_path_factory):
    """Every session the comparison runs on, by name."""
    found = {"sample": EXAMPLES, "sample version 1": EXAMPLES / "version-1"}
    seeds = tmp_path_factory.mktemp("seeds")
    for seed in sorted(SEEDS.iterdir()):
        found[f"seed {seed.name}"] = unpack_seed(seed, seeds / seed.name)
    return found


SESSION_NAMES = ["sample", "sample version 1", "drifting hour"] + [f"seed {s.name}" for s in sorted(SEEDS.iterdir())]


@pytest.fixture(scope="session")
def session_folders(tmp_path_factory, drifting_hour):
    found = sessions(tmp_path_factory)
    found["drifting hour"] = drifting_hour
    return found


def check_against_kqmon(folder, clocks):
    """open_session(folder) gives kqmon's events, stamps, notes and summary,
    or kqmon's message as the exception where kqmon fails."""
    replay = kqmon("--replay", folder, "--format", "jsonl", "--time", "epoch", "--show-stamps", *clock_options(clocks))
    # The session's note is said before the replay, and is the header's.
    messages = [line.removeprefix("kqmon: ") for line in replay.stderr.splitlines()
                if not line.startswith("kqmon: session note: ")]
    assert replay.returncode in (0, 1)
    try:
        session = kqlib.open_session(folder, clocks)
    except kqlib.SessionError as raised:
        # A session kqmon cannot replay: kqmon's last word is why, and Python gets it as an exception.
        assert replay.returncode == 1
        assert str(raised) == messages[-1]
        return
    # One that lacks some of its raw bytes replays the rest, in both; kqmon exits 1 for it, and for a
    # recording that ended on a failure or whose index's last record is cut short.
    assert (replay.returncode == 1) == (any(fields["missing_bytes"] for fields in session.summary.values())
                                        or bool(session.end and session.end.failure)
                                        or any("the last record is cut short" in note for note in session.notes))
    lines = [json.loads(line) for line in replay.stdout.splitlines()]
    events = [(epoch_us(e["time"]), e["box"], e["kind"], e["line"], e["code"], e["value"])
              for e in lines if e["event"] != "stamp_frame"]
    columns = session.events
    assert list(zip(*(map(int, columns.columns[c]) for c in ("arrival_us", "box", "kind", "line", "code",
                                                             "value")))) == events
    stamps = [(epoch_us(e["time"]), e["box"], e["value"]) for e in lines if e["event"] == "stamp_frame"]
    assert list(zip(map(int, session.stamps.arrival_us), map(int, session.stamps.box),
                    map(int, session.stamps.value))) == stamps
    assert session.notes == messages

    summary = kqmon("--replay", folder, "--summary", "--format", "jsonl", *clock_options(clocks))
    assert summary.returncode == replay.returncode
    expected = {}
    for line in summary.stdout.splitlines():
        fields = json.loads(line)
        del fields["event"]
        expected[fields.pop("box")] = fields
    assert session.summary == expected
    for box, fields in expected.items():
        gaps = [g for g in session.gaps if g.box == box]
        assert len(gaps) == fields["gaps"]
        assert sum(g.to_us - g.from_us for g in gaps) == round(fields["gap_ms"] * 1000)
        assert sum(not s.same_as_last for s in session.slips if s.box == box) == fields["slips"]


@pytest.mark.parametrize("name", SESSION_NAMES)
def test_session_equals_kqmon_replay_and_summary(session_folders, name):
    check_against_kqmon(session_folders[name], HOUR_CLOCKS if name == "drifting hour" else {})


def test_every_cut_of_the_sample_equals_kqmon(tmp_path):
    # A recording cut short anywhere: inside a record, between a source's
    # going and its coming back (a gap open at the end), before the end record.
    index = (EXAMPLES / "session.idx").read_bytes()
    for length in range(index.index(b"\nend\n") + 5, len(index)):
        folder = tmp_path / f"cut{length}"
        folder.mkdir()
        for box in (0, 1, 4):
            (folder / f"box{box}.bin").write_bytes((EXAMPLES / f"box{box}.bin").read_bytes())
        (folder / "session.idx").write_bytes(index[:length])
        check_against_kqmon(folder, {})


def test_drifting_hour_gives_each_event_its_box_and_host_time(drifting_hour):
    session = kqlib.open_session(drifting_hour, HOUR_CLOCKS)
    assert session.clock_fit(0).drift_ppm == pytest.approx(50, abs=1)
    assert session.clock_fit(1).drift_ppm == pytest.approx(-120, abs=1)
    events = session.events
    checked = 0
    for box, stamp, box_time, host, arrival in zip(events.box, events.stamp, events.box_time_s, events.host_us,
                                                   events.arrival_us):
        if stamp < 0:
            continue
        assert box_time == stamp / HOUR_CLOCKS[box]
        # The box's last stamp was sent before the event arrived, and no
        # arrival in this session is a second late.
        assert -1000 <= arrival - host <= 2_000_000
        checked += 1
    assert checked > 10_000


def test_note_and_box_clocks_kept_in_the_session_are_used(tmp_path):
    folder = tmp_path / "noted"
    recorded = kqmon("--box", f"0={EXAMPLES / 'box0.bin'}", "--record", folder, "--note", "subject 7\nrun 2",
                     "--box-clock", "0=1000")
    assert recorded.returncode == 0, recorded.stderr
    session = kqlib.open_session(folder)
    assert session.header.note == "subject 7\nrun 2"
    assert session.header.box_clocks == {0: 1000.0}
    assert [t for s, t in zip(session.events.stamp, session.events.box_time_s) if s >= 0][:1] == [5.0]
    check_against_kqmon(folder, {})


def test_session_header_gaps_and_end_of_the_sample():
    session = kqlib.open_session(EXAMPLES)
    assert session.header.version == 2 and session.header.baud == 9600
    assert session.header.start_us == 1772442000000000
    assert sorted(session.header.sources) == [0, 1, 4]
    assert session.gaps == [kqlib.Gap(1, 1772442001600000, 1772442002100000, "device hung up")]
    assert session.end is not None and session.end.failure is None
    assert kqlib.open_session(EXAMPLES / "version-1").end is None  # version 1 has no end record
    assert session.events.time_s[0] == pytest.approx(0.12025)


@pytest.mark.parametrize("damage", ["missing folder", "no index", "garbage index", "index cut in its header"])
def test_damaged_sessions_raise_kqmons_message(tmp_path, damage):
    folder = tmp_path / "session"
    if damage != "missing folder":
        folder.mkdir()
        (folder / "box0.bin").write_bytes(b"\xe8\x01\x00\x00\x00")
    if damage == "garbage index":
        (folder / "session.idx").write_bytes(os.urandom(64))
    if damage == "index cut in its header":
        (folder / "session.idx").write_bytes((EXAMPLES / "session.idx").read_bytes()[:40])
    replay = kqmon("--replay", folder, "--format", "jsonl")
    assert replay.returncode == 1
    with pytest.raises(kqlib.SessionError) as raised:
        kqlib.open_session(folder)
    assert "kqmon: " + str(raised.value) == replay.stderr.splitlines()[-1]


@pytest.mark.parametrize("clocks", [{}, {0: 1000.0}])
def test_to_bids_writes_what_kqmon_writes(tmp_path, clocks):
    kqlib.open_session(EXAMPLES, clocks).to_bids(tmp_path / "bids")
    printed = kqmon("--replay", EXAMPLES, "--format", "bids", *clock_options(clocks))
    assert (tmp_path / "bids/events.tsv").read_text() == printed.stdout
    # kqmon writes the sidecar beside a recording in this format.
    recorded = kqmon("--box", f"0={EXAMPLES / 'box0.bin'}", "--format", "bids", "--record", tmp_path / "recorded",
                     *clock_options(clocks))
    assert recorded.returncode == 0, recorded.stderr
    assert (tmp_path / "bids/events.json").read_text() == (tmp_path / "recorded/events.json").read_text()


def test_to_dataframe_has_the_event_columns():
    pandas = pytest.importorskip("pandas")
    session = kqlib.open_session(EXAMPLES)
    frame_ = session.to_dataframe()
    assert isinstance(frame_, pandas.DataFrame)
    assert list(frame_.columns) == list(session.events.columns)
    assert list(frame_["code"]) == list(session.events.code)


def test_to_dataframe_integers_are_int64_as_pandas_reads_kqmons_csv():
    pandas = pytest.importorskip("pandas")
    frame_ = kqlib.open_session(EXAMPLES).to_dataframe()
    printed = pandas.read_csv(io.StringIO(kqmon("--replay", EXAMPLES, "--format", "csv", "--no-time").stdout))
    for column in ("box", "kind", "line", "code", "value"):
        assert frame_[column].dtype == printed[column].dtype == "int64", column
        assert list(frame_[column]) == list(printed[column]), column
    # Arithmetic as on numbers: below line 0 is -1, a value that falls has a
    # negative difference, and nothing wraps at 2**8 or 2**32.
    assert (frame_.line - 1).min() == -1
    assert frame_.value.diff().min() == printed.value.diff().min() == 300 - 0xFFFFFFFF
    assert (frame_.value * 2).max() == 2 * 0xFFFFFFFF


def test_to_dataframe_without_pandas_names_the_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="python3-pandas"):
        kqlib.open_session(EXAMPLES).to_dataframe()


def test_without_numpy_columns_are_arrays(tmp_path):
    # A fresh interpreter in which numpy cannot be imported, as where it is not installed.
    script = (
        "import sys; sys.modules['numpy'] = None\n"
        "import array, json, kqlib\n"
        "s = kqlib.open_session(sys.argv[1])\n"
        "d = kqlib.decode(0, open(sys.argv[2], 'rb').read())\n"
        "assert all(isinstance(c, array.array) for c in [*s.events.columns.values(), *d.columns.values()])\n"
        "print(json.dumps([list(s.events.code), list(s.events.time_s), list(d.code)]))\n")
    run = subprocess.run([sys.executable, "-c", script, str(EXAMPLES), str(EXAMPLES / "box0.bin")],
                         capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
    assert run.returncode == 0, run.stderr
    codes, times, decoded = json.loads(run.stdout)
    session = kqlib.open_session(EXAMPLES)
    assert codes == list(map(int, session.events.code))
    assert times == list(map(float, session.events.time_s))
    assert decoded == list(map(int, kqlib.decode(0, (EXAMPLES / "box0.bin").read_bytes()).code))


def per_byte(kq, box, data):
    """The same bytes through the library's raw functions, one ctypes call each."""
    kq.open_box(box)
    events = []
    for i in range(0, len(data), 5):
        kq.feed(box, data[i:i + 5])
        events += [(e.box, e.kind, e.line, e.code, e.value) for e in kq.events()]
    return events


CAPTURES = {
    "sample box 0": (0, (EXAMPLES / "box0.bin").read_bytes()),
    "noise and split frames": (3, b"\x00\x01" + frame(0xFF, 7) + b"\xee" + frame(0xEA, 9)[1:] + frame(0xEF, 1 << 31)),
    "many": (1, b"".join(frame(0xE8 + i % 8, i) + (frame(0xFF, i) if i % 3 == 0 else b"") for i in range(5000))),
    "empty": (2, b""),
}


@pytest.mark.parametrize("name", CAPTURES)
def test_decode_equals_the_per_byte_path(kq, name):
    box, data = CAPTURES[name]
    decoded = kq.decode(box, data)
    assert list(zip(*(map(int, decoded.columns[c]) for c in ("box", "kind", "line", "code", "value")))) == \
        per_byte(kq, box, data)


def test_decode_gives_the_last_stamp_and_takes_any_bytes_like_data(kq):
    data = frame(0xE8, 1) + frame(0xFF, 70000) + frame(0xE9, 2)
    for given in (data, bytearray(data), memoryview(data)):
        decoded = kq.decode(1, given)
        assert list(decoded.kind) == [4, 2, 2] and list(decoded.stamp) == [-1, -1, 70000]
    # Each call is a run of its own: a frame cut at the end of one buffer is
    # not completed by the next.
    kq.decode(1, frame(0xEA, 5)[:3])
    assert list(kq.decode(1, data).value) == list(kq.decode(1, data).value) == [1000, 1, 2]
    assert len(kq.decode(4, data)) == 0  # box 4's events are never handed out
    with pytest.raises(ValueError):
        kq.decode(5, data)


def test_native_part_leaves_the_librarys_boxes_alone(kq):
    # Half a frame in kqlib's box 0, a whole session and a decode in between:
    # the frame still completes there, and nothing else appears.
    kq.open_box(0)
    list(kq.events())
    kq.feed(0, frame(0xE9, 77)[:3])
    kq.open_session(EXAMPLES)
    kq.decode(0, frame(0xEC, 5)[:2])
    assert kq.feed(0, frame(0xE9, 77)[3:]) == 1
    assert [(e.kind, e.line, e.value) for e in kq.events()] == [(4, 0, 1000), (2, 1, 77)]
    # Only its own interface is exported: kqlib's names stay inside.
    native = ctypes.CDLL(kq._native.native()._name)
    assert hasattr(native, "kqs_open") and not hasattr(native, "RX_data")


def test_missing_native_part_says_how_to_get_it(monkeypatch, tmp_path):
    monkeypatch.setenv("KQSESSION_LIBRARY", str(tmp_path / "libkqsession.so"))
    from conftest import fresh_kqlib_module
    kq = fresh_kqlib_module(monkeypatch)
    with pytest.raises(kq.NativePartNotFoundError, match="run.sh builds build/release/libkqsession.so"):
        kq.open_session(EXAMPLES)


def intervals_table(folder, kind):
    """What session_intervals.py prints for presses of `kind`, from kqmon's own replay."""
    replay = kqmon("--replay", folder, "--format", "jsonl", "--time", "epoch")
    arrivals = {}
    for line in replay.stdout.splitlines():
        event = json.loads(line)
        if event["kind"] == kind:
            arrivals.setdefault((event["box"], event["line"]), []).append(epoch_us(event["time"]))
    expected = ["box line presses median_interval_ms"]
    for (box, line), times in sorted(arrivals.items()):
        intervals = sorted((b - a) / 1000 for a, b in zip(times, times[1:]))
        median = "n/a" if not intervals else f"{(intervals[(len(intervals) - 1) // 2] + intervals[len(intervals) // 2]) / 2:.3f}"
        expected.append(f"{box} {line} {len(times)} {median}")
    return expected


# A press is one kind of event (2 unless --kind says 3), never both.
@pytest.mark.parametrize("which, kind", [("sample", None), ("sample", 3), ("drifting hour", None)])
def test_intervals_example_counts_and_draws(tmp_path, drifting_hour, which, kind):
    pytest.importorskip("matplotlib")
    folder = EXAMPLES if which == "sample" else drifting_hour
    png = tmp_path / "intervals.png"
    args = ([] if which == "sample" else [str(folder)]) + ([] if kind is None else ["--kind", str(kind)])
    run = subprocess.run([sys.executable, str(EXAMPLES / "session_intervals.py"), *args, "--png", str(png)],
                         capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
    assert run.returncode == 0, run.stderr
    assert png.read_bytes().startswith(b"\x89PNG") and png.stat().st_size > 1000
    expected = intervals_table(folder, kind or 2)
    assert len(expected) > 1
    assert run.stdout.splitlines()[:-1] == expected


def rows(columns, names):
    """The columns' rows as tuples, NaN as None so that equal rows compare equal."""
    cell = lambda value: None if value != value else float(value)
    return list(zip(*(list(map(cell, columns.columns[name])) for name in names)))


EVENT_COLUMNS = ("box", "kind", "line", "code", "value", "arrival_us", "time_s", "stamp", "box_time_s")


def test_a_window_holds_the_whole_sessions_rows_of_its_time(drifting_hour):
    whole = kqlib.open_session(drifting_hour, HOUR_CLOCKS)
    zero = whole.header.start_us
    cases = [(1200, 1800), (1200.5, 1200.75), (-5, 30), (3590, 7200), (4000, 5000)]
    # Seconds from the start, and the same moments as datetimes.
    moment = lambda s: datetime.datetime.fromtimestamp((zero + s * 1e6) / 1e6, datetime.timezone.utc)
    for start, end in cases + [(moment(1200), moment(1800))]:
        window = kqlib.open_session(drifting_hour, HOUR_CLOCKS, start=start, end=end)
        first = zero + round(start * 1e6) if not isinstance(start, datetime.datetime) else zero + 1200 * 10**6
        last = zero + round(end * 1e6) if not isinstance(end, datetime.datetime) else zero + 1800 * 10**6
        inside = lambda us: first <= us < last
        expected = [r for r in rows(whole.events, EVENT_COLUMNS) if inside(r[5])]
        assert rows(window.events, EVENT_COLUMNS) == expected, (start, end)
        assert [r for r in rows(whole.stamps, ("box", "value", "arrival_us")) if inside(r[2])] == \
            rows(window.stamps, ("box", "value", "arrival_us"))
    # Box 1's line is gone for five seconds from the middle: the window that holds it has the gap.
    assert [(g.box, g.to_us - g.from_us) for g in kqlib.open_session(drifting_hour, start=1790, end=1820).gaps] == \
        [(g.box, g.to_us - g.from_us) for g in whole.gaps]


def test_windows_one_after_another_hold_the_whole_session_once(drifting_hour):
    whole = kqlib.open_session(drifting_hour, HOUR_CLOCKS)
    windows = list(kqlib.session_windows(drifting_hour, 600, HOUR_CLOCKS))
    assert len(windows) == 6
    assert sum(len(w.events) for w in windows) == len(whole.events)
    assert [r for w in windows for r in rows(w.events, EVENT_COLUMNS)] == rows(whole.events, EVENT_COLUMNS)
    assert [r for w in windows for r in rows(w.stamps, ("box", "value", "arrival_us", "excluded"))] == \
        rows(whole.stamps, ("box", "value", "arrival_us", "excluded"))
    # The start notices are the whole session's: one per box, in the first window.
    assert [int(k) for w in windows for k in w.events.kind if k == 4] == [4, 4]
    # Each window's summary is its own.
    assert [w.summary[0]["stamp_frames"] for w in windows] == [list(w.stamps.box).count(0) for w in windows]
    assert [w.summary[1]["start_notices"] for w in windows] == [1, 0, 0, 0, 0, 0]


MAKE_WEEK_SESSION = MAKE_TIMING_SESSION.with_name("make_week_session")
WEEK_START = datetime.datetime(2026, 3, 2, 9, tzinfo=datetime.timezone.utc)  # the hour make_week_session starts in


def hours(n: float) -> datetime.datetime:
    return WEEK_START + datetime.timedelta(hours=n)


@pytest.fixture(scope="session")
def three_days(tmp_path_factory):
    """make_week_session's three boxes over 72 hours: box 0 an event frame and box 2 a time stamp frame across
    every hour boundary, box 1 away from 5 minutes before hour 37 to 5 minutes after; stamps every minute, and
    every two hours in the sparse one (its boxes' last stamp lies far back); and a cut of the first."""
    made = {}
    for name, stamp_s in (("minutely", "60"), ("sparse", "7200")):
        made[name] = tmp_path_factory.mktemp(name)
        subprocess.run([str(MAKE_WEEK_SESSION), str(made[name]), "72", stamp_s], check=True)
    made["cut"] = tmp_path_factory.mktemp("cut") / "cut"
    utc = lambda moment: moment.strftime("%Y-%m-%dT%H:%M:%SZ")
    cut = kqmon("--replay", made["minutely"], "--from", utc(hours(10.5)), "--to", utc(hours(50)),
                "--record", made["cut"], "--format", "csv")
    assert cut.returncode == 0, cut.stderr
    return made


def window_equals_the_whole_cut(whole, window, first: int, last: int):
    inside = lambda us: first <= us < last
    assert rows(window.events, EVENT_COLUMNS) == [r for r in rows(whole.events, EVENT_COLUMNS) if inside(r[5])]
    stamp_columns = ("box", "value", "arrival_us")
    assert rows(window.stamps, stamp_columns) == [r for r in rows(whole.stamps, stamp_columns) if inside(r[2])]


@pytest.mark.parametrize("name", ["minutely", "sparse", "cut"])
def test_a_window_read_alone_equals_the_same_window_of_the_whole(three_days, name):
    """A window passes over what comes before it unread: each box's framing, last stamp and start notice at its
    start are found from its last bytes, never from its first event in the window."""
    folder = three_days[name]
    whole = kqlib.open_session(folder)
    assert len(whole.events) > 0
    us = lambda moment: round(moment.timestamp() * 1e6)
    cases = [
        (hours(12), hours(13)),  # frames of boxes 0 and 2 begun before its start
        (hours(12) + datetime.timedelta(microseconds=1), hours(12.5)),  # the stamp across it already taken in
        (hours(36) - datetime.timedelta(minutes=4), hours(38)),  # box 1 away at its start, back in it
        (hours(37), hours(37) + datetime.timedelta(minutes=2)),  # box 1 away throughout
        (hours(49.99), hours(80)),  # to the end
    ]
    for start, end in cases:
        window = kqlib.open_session(folder, start=start, end=end)
        window_equals_the_whole_cut(whole, window, us(start), us(end))
    # Box 1 comes back 5 minutes after hour 37: the gap it was away for is the whole session's.
    gaps = lambda session: [(g.box, g.from_us, g.to_us, g.reason) for g in session.gaps]
    assert gaps(kqlib.open_session(folder, start=hours(37), end=hours(38))) == \
        [g for g in gaps(whole) if us(hours(37)) <= g[2] < us(hours(38))] != []


@pytest.mark.parametrize("name", SESSION_NAMES)
def test_a_window_after_the_end_meets_what_the_whole_read_meets(session_folders, name):
    """Passing over the records before a window still reads each of them: a window after the last one meets
    a damaged record, a raw file shorter than its index and the end record as the whole read does."""
    folder = session_folders[name]
    try:
        whole = kqlib.open_session(folder)
    except kqlib.SessionError as raised:
        with pytest.raises(kqlib.SessionError) as after:
            kqlib.open_session(folder, start=10 ** 9)
        assert str(after.value) == str(raised)
        return
    after = kqlib.open_session(folder, start=10 ** 9)
    assert len(after.events) == len(after.stamps) == 0
    assert (after.notes, after.end, after.still_recorded) == (whole.notes, whole.end, whole.still_recorded)
    assert {box: fields["missing_bytes"] for box, fields in after.summary.items()} == \
        {box: fields["missing_bytes"] for box, fields in whole.summary.items()}


def write_session(folder: Path, chunks) -> Path:
    """A session of box 0 from (microseconds after the one before, bytes) pieces."""
    def leb128(value: int) -> bytes:
        out = bytearray()
        while True:
            out.append(value & 0x7F | (0x80 if value > 0x7F else 0))
            value >>= 7
            if not value:
                return bytes(out)
    folder.mkdir()
    index = bytearray(b"kqmon session index 2\nkqmon 1.0.0\nkqlib 1.0.0\nbaud 9600\n"
                      b"start 1772442000000000 2026-03-02T09:00:00.000000Z\nbox 0 /dev/ttyUSB0\nend\n")
    for delta, data in chunks:
        index += b"\x00" + leb128(2 * delta) + leb128(len(data))
    index += b"\x0f" + leb128(1) + leb128(0)
    (folder / "box0.bin").write_bytes(b"".join(data for _, data in chunks))
    (folder / "session.idx").write_bytes(bytes(index))
    return folder


@pytest.mark.parametrize("before, window", [
    # Only stamp start bytes: the bytes just before the window fit five framings equally well, and only
    # the noise byte at the box's start tells which is the box's. The window begins with the frame's last 3 bytes.
    (b"\x0d" + b"\xff" * (5 * 3000 + 2), b"\xff" * 23),
    # Events alone for long before the window: the last stamp lies far back, and the start notice was given.
    (frame(0xFF, 77) + b"".join(frame(0xE8 + i % 8, i) for i in range(5000)) + b"\xec\x01",
     b"\x02\x03\x04" + frame(0xE9, 9)),
    # No event ever before it: the start notice comes with the window's first event.
    (b"\x0d" * 9000 + frame(0xFF, 5) + b"\x0d" * 20, frame(0xEA, 1)),
], ids=["one framing of five", "last stamp far back", "no event before"])
def test_a_window_finds_the_boxs_state_however_far_back_it_was_set(tmp_path, before, window):
    pieces = [(1000, before[at:at + 4096]) for at in range(0, len(before), 4096)] + [(10_000_000, window)]
    folder = write_session(tmp_path / "session", pieces)
    whole = kqlib.open_session(folder)
    start_us = 1772442000000000 + 1000 * (len(pieces) - 1) + 5_000_000
    part = kqlib.open_session(folder, start=datetime.datetime.fromtimestamp(start_us / 1e6, datetime.timezone.utc))
    assert len(part.events) + len(part.stamps) > 0
    window_equals_the_whole_cut(whole, part, start_us, 1 << 62)


@pytest.mark.parametrize("bad", ["soon", float("nan"), True])
def test_a_window_bound_that_is_no_time_is_refused(bad):
    with pytest.raises(TypeError):
        kqlib.open_session(EXAMPLES, start=bad)


def test_naive_datetime_and_bad_window_length_are_refused():
    with pytest.raises(ValueError, match="time zone"):
        kqlib.open_session(EXAMPLES, end=datetime.datetime(2026, 3, 2, 9))
    for seconds in (0, -1, "60"):
        with pytest.raises(ValueError):
            next(kqlib.session_windows(EXAMPLES, seconds))


def noisy_session(folder, size=400_000):
    """Random bytes with frames among them, in 4 KiB pieces: a slip trace every few bytes."""
    sys.path.insert(0, str(REPO / "bench"))
    from python_session import write_noisy_session
    write_noisy_session(folder, size)
    return folder


def test_slips_are_counted_as_the_summary_counts_them(tmp_path):
    session = kqlib.open_session(noisy_session(tmp_path / "noisy"))
    traces = session.slip_traces
    assert len(traces) > 10 * len(session.slips) > 0
    assert len(session.slips) == session.summary[0]["slips"]
    assert sum(s.traces for s in session.slips) == len(traces)
    # Each counted slip is its first trace; the traces after it until the next are its further ones.
    firsts = [i for i, same in enumerate(traces.same_as_last) if not same]
    assert [(s.arrival_us, s.offset) for s in session.slips] == \
        [(int(traces.arrival_us[i]), int(traces.offset[i])) for i in firsts]
    assert all(not s.same_as_last and s.what for s in session.slips)


MEMORY = r"""
import json, sys
import kqlib
kqlib.open_session(sys.argv[1], start=0, end=0)
before = int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0]) * 1024
session = kqlib.open_session(sys.argv[1])
# VmHWM, not ru_maxrss: the latter keeps the forking parent's size across exec.
peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024 - before
arrays = sum(c.nbytes for t in (session.events, session.stamps, session.slip_traces) for c in t.columns.values())
print(json.dumps([peak, arrays]))
"""


@pytest.mark.parametrize("which", ["a day", "noisy"])
def test_open_session_holds_little_beyond_its_arrays(tmp_path, which):
    pytest.importorskip("numpy")
    if which == "noisy":
        folder = noisy_session(tmp_path / "noisy", 4_000_000)
    else:
        folder = tmp_path / "hours"
        folder.mkdir()
        subprocess.run([str(MAKE_TIMING_SESSION), str(folder), str(24 * 3600)], check=True)
    run = subprocess.run([sys.executable, "-c", MEMORY, str(folder)], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
    assert run.returncode == 0, run.stderr
    peak, arrays = json.loads(run.stdout)
    assert arrays > 5_000_000
    # Columns copied once more, or grown by copying, hold twice the arrays.
    assert peak <= 1.5 * arrays + 8_000_000, (peak, arrays)


def test_without_the_summary_the_events_are_the_same(tmp_path, drifting_hour):
    for folder in (drifting_hour, noisy_session(tmp_path / "noisy")):
        whole = kqlib.open_session(folder, HOUR_CLOCKS)
        events = kqlib.open_session(folder, HOUR_CLOCKS, summary=False)
        assert rows(events.events, EVENT_COLUMNS) == rows(whole.events, EVENT_COLUMNS)
        assert rows(events.stamps, ("box", "value", "arrival_us")) == rows(whole.stamps, ("box", "value", "arrival_us"))
        assert events.summary == {} and events.slips == [] and len(events.slip_traces) == 0
        assert all(h != h for h in events.events.host_us)  # NaN: no clock fit


BIDS_LABELS = {(0, 2, 0): "trigger", "0:3:1": "button_left", (1, 4, 0): "box1_start"}


@pytest.mark.parametrize("zero", [None, (0, 2, 0), "1:3:0",
                                  datetime.datetime(2026, 3, 2, 9, 0, 0, 250000, datetime.timezone.utc)])
def test_to_bids_with_labels_and_zero_writes_what_kqmon_writes(tmp_path, zero):
    options = [o for key, name in BIDS_LABELS.items()
               for o in ("--label", f"{key if isinstance(key, str) else ':'.join(map(str, key))}={name}")]
    if zero is not None:
        options += ["--zero", zero.strftime("%Y-%m-%dT%H:%M:%S.%fZ") if isinstance(zero, datetime.datetime)
                    else zero if isinstance(zero, str) else ":".join(map(str, zero))]
    session = kqlib.open_session(EXAMPLES, {0: 1000.0})
    tsv = Path(session.to_bids(tmp_path / "ds", BIDS_LABELS, zero, subject="01", session="2", task="press", run=3))
    assert tsv == tmp_path / "ds/sub-01/ses-2/beh/sub-01_ses-2_task-press_run-3_events.tsv"
    printed = kqmon("--replay", EXAMPLES, "--format", "bids", "--box-clock", "0=1000", *options)
    assert printed.returncode == 0, printed.stderr
    assert tsv.read_text() == printed.stdout
    # The sidecar is the one kqmon keeps beside a recording with the same options (a replay makes none).
    kqmon("--box", f"0={EXAMPLES / 'box0.bin'}", "--format", "bids", "--box-clock", "0=1000", *options,
          "--record", tmp_path / "recorded")
    assert tsv.with_suffix(".json").read_text() == (tmp_path / "recorded/events.json").read_text()
    description = json.loads((tmp_path / "ds/dataset_description.json").read_text())
    assert description["BIDSVersion"] and description["Name"] == "ds"


def test_to_bids_keeps_a_datasets_own_description(tmp_path):
    (tmp_path / "ds").mkdir()
    (tmp_path / "ds/dataset_description.json").write_text('{"Name": "the lab\'s", "BIDSVersion": "1.9.0"}\n')
    kqlib.open_session(EXAMPLES).to_bids(tmp_path / "ds", subject="01", task="press")
    assert "the lab's" in (tmp_path / "ds/dataset_description.json").read_text()
    assert (tmp_path / "ds/sub-01/beh/sub-01_task-press_events.tsv").exists()


@pytest.mark.parametrize("arguments, message", [
    ({"subject": "../x", "task": "a"}, "letters and digits"),
    ({"subject": "01", "task": "a b"}, "letters and digits"),
    ({"subject": "01", "task": "a", "session": "1_2"}, "letters and digits"),
    ({"subject": "01", "task": "a", "acquisition": "é"}, "letters and digits"),
    ({"subject": "01", "task": "a", "run": -1}, "run"),
    ({"subject": "01", "task": "a", "run": "1a"}, "run"),
    ({"subject": "01"}, "task"),
    ({"task": "a"}, "subject"),
    ({"labels": {(0, 2, 0): "has space"}}, "letters"),
    ({"labels": {(0, 2, 9): "x"}}, "line"),
    ({"labels": {"0:2:0": "a", (0, 2, 0): "b"}}, "twice"),
    ({"zero": (4, 2, 0)}, "box 4"),
    ({"zero": datetime.datetime(2026, 3, 2, 9)}, "time zone"),
])
def test_to_bids_refuses_what_kqmon_refuses_and_writes_nothing(tmp_path, arguments, message):
    with pytest.raises(ValueError, match=message):
        kqlib.open_session(EXAMPLES).to_bids(tmp_path / "ds", **arguments)
    assert not (tmp_path / "ds").exists()


def test_to_bids_with_a_trigger_that_never_comes_writes_nothing(tmp_path):
    with pytest.raises(kqlib.SessionError, match="--zero 3:2:0"):
        kqlib.open_session(EXAMPLES).to_bids(tmp_path / "ds", zero=(3, 2, 0))
    assert not (tmp_path / "ds/events.tsv").exists()
def test_intervals_example_without_matplotlib_prints_the_table(tmp_path):
    # A fresh interpreter in which matplotlib cannot be imported, as where it is not installed.
    png = tmp_path / "intervals.png"
    script = ("import runpy, sys; sys.modules['matplotlib'] = None\n"
              "sys.argv = sys.argv[1:]\n"
              "runpy.run_path(sys.argv[0], run_name='__main__')\n")
    run = subprocess.run([sys.executable, "-c", script, str(EXAMPLES / "session_intervals.py"), "--png", str(png)],
                         capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
    assert run.returncode == 1
    assert run.stdout.splitlines() == intervals_table(EXAMPLES, 2)
    assert "python3-matplotlib" in run.stderr and "Traceback" not in run.stderr, run.stderr
    assert not png.exists()
