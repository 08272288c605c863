"""Markers an experiment sent into a run, read back by open_session: the
markers table, its place in to_dataframe's timeline, windows, and to_bids
byte for byte as kqmon's --format bids and --bids (a session written by
make_marker_session, read by the real kqmon and the real libkqsession)."""

import json
import os
import subprocess
from pathlib import Path

import pytest

import kqlib
from conftest import REPO

KQMON = Path(os.environ.get("KQMON") or REPO / "build/default/kqmon")
MAKE_MARKER_SESSION = Path(os.environ.get("MAKE_MARKER_SESSION") or REPO / "build/default/make_marker_session")

START_US = 1772442000000000
LABELS = ["before_any", "stim_on", 'quote"d,label', "stim_off"]
FIELDS = [{}, {"trial": 12, "side": "left"}, {"note": 'a, "b"', "ok": True, "x": None}, {"trial": 12}]
SENT = [None, START_US + 19_000, -5, START_US + 2_999_000]
ARRIVAL_US = [START_US + us for us in (0, 20_000, 2_000_000, 3_000_000)]


@pytest.fixture(scope="module")
def marked(tmp_path_factory) -> Path:
    assert MAKE_MARKER_SESSION.exists(), f"build make_marker_session first: {MAKE_MARKER_SESSION} is missing"
    folder = tmp_path_factory.mktemp("marked") / "session"
    subprocess.run([str(MAKE_MARKER_SESSION), str(folder)], check=True)
    return folder


def kqmon(*args) -> str:
    assert KQMON.exists(), f"build kqmon first: {KQMON} is missing"
    result = subprocess.run([str(KQMON), *map(str, args)], capture_output=True, check=True)
    return result.stdout.decode()


def test_markers_table(marked):
    session = kqlib.open_session(marked)
    m = session.markers
    assert session.header.markers == "tcp://127.0.0.1:5560"
    assert len(m) == 4
    assert [int(us) for us in m.arrival_us] == ARRIVAL_US
    assert [float(s) for s in m.time_s] == [0.0, 0.02, 2.0, 3.0]
    assert m.sent_us == SENT
    assert m.label == LABELS
    assert m.fields == FIELDS
    # A session without markers has an empty table, not none.
    assert len(kqlib.open_session(REPO / "examples").markers) == 0


@pytest.mark.parametrize("start, end, labels", [
    (0.015, 2.6, LABELS[1:3]),   # inside the window only
    (None, 0.02, LABELS[:1]),    # the end is not in it
    (3.0, None, LABELS[3:]),     # the start is
])
def test_a_window_keeps_the_markers_inside_it(marked, start, end, labels):
    assert kqlib.open_session(marked, start=start, end=end).markers.label == labels


def test_windows_hold_each_marker_once(marked):
    windows = list(kqlib.session_windows(marked, 1.0))
    assert [w.markers.label for w in windows] == [LABELS[:2], [], LABELS[2:3], LABELS[3:]]


def test_dataframe_is_one_timeline_in_kqmons_order(marked):
    pandas = pytest.importorskip("pandas")
    frame = kqlib.open_session(marked).to_dataframe()
    # The order kqmon prints: jsonl's lines, a marker's label or an event's code.
    printed = [json.loads(line) for line in kqmon("--replay", marked, "--format", "jsonl").splitlines()]
    assert [row.marker if row.marker is not None else int(row.code) for row in frame.itertuples()] == \
        [p["label"] if p["event"] == "marker" else p["code"] for p in printed]
    markers = frame[frame.marker.notna()]
    assert list(markers.fields) == FIELDS
    assert [None if v is pandas.NA else int(v) for v in markers.sent_us] == SENT
    assert list(markers.arrival_us) == ARRIVAL_US
    events = frame[frame.marker.isna()]
    # The events' integers stay integers (nullable), for arithmetic.
    assert str(events.box.dtype) == "Int64" and list(events.value) == [100, 1, 1000, 2, 3]


def test_dataframe_without_markers_is_the_events_alone():
    pytest.importorskip("pandas")
    frame = kqlib.open_session(REPO / "examples").to_dataframe()
    assert "marker" not in frame.columns and str(frame.box.dtype) == "int64"


def test_to_bids_is_kqmons_byte_for_byte(marked, tmp_path):
    tsv = kqlib.open_session(marked).to_bids(tmp_path / "py")
    assert Path(tsv).read_bytes().decode() == kqmon("--replay", marked, "--format", "bids")
    kqmon("--replay", marked, "--bids", tmp_path / "kq", "--subject", "01", "--task", "cue", "--quiet")
    stem = tmp_path / "kq" / "sub-01" / "beh" / "sub-01_task-cue_events"
    assert Path(tsv).read_bytes() == stem.with_suffix(".tsv").read_bytes()
    assert (tmp_path / "py" / "events.json").read_bytes() == stem.with_suffix(".json").read_bytes()
    rows = [line.split("\t") for line in Path(tsv).read_text().splitlines()[1:]]
    assert [r[2] for r in rows if r[5] == "marker"] == LABELS
