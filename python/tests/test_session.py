"""Sessions and bulk decoding through libkqsession, against kqmon run as a
process on the same folders: the sample sessions of both versions, the
timing tests' synthetic drifting hour and the session fuzzer's seeds
(damaged ones among them)."""

import ctypes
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
    # One that lacks some of its raw bytes replays the rest, in both; kqmon exits 1 for it alone.
    assert (replay.returncode == 1) == any(fields["missing_bytes"] for fields in session.summary.values())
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
