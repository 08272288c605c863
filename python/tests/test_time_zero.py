"""One time zero: kqmon's --time relative, its BIDS onsets, Session.to_bids
and Session.events.time_s all count from the session's start (a cut
session's: its window's start), not from its first byte."""

import csv

import pytest

import kqlib
from test_session import drifting_hour, kqmon  # noqa: F401 (a fixture)


def first_rows(folder, *extra):
    """The first event's time as --time relative and as the BIDS onset."""
    relative = kqmon("--replay", folder, "--format", "csv", "--time", "relative", *extra)
    bids = kqmon("--replay", folder, "--format", "bids", *extra)
    assert relative.returncode == 0 and bids.returncode == 0, relative.stderr + bids.stderr
    rows = list(csv.DictReader(relative.stdout.splitlines()))
    onsets = list(csv.DictReader(bids.stdout.splitlines(), delimiter="\t"))
    return float(rows[0]["time"]), float(onsets[0]["onset"])


@pytest.mark.parametrize("cut", [False, True], ids=["whole", "cut"])
def test_every_output_counts_from_the_session_start(drifting_hour, tmp_path, cut):
    folder = drifting_hour
    if cut:
        folder = tmp_path / "cut"
        made = kqmon("--replay", drifting_hour, "--from", "+10m0.25s", "--to", "+20m", "--record", folder,
                     "--summary")
        assert made.returncode == 0, made.stderr
    session = kqlib.open_session(folder)
    relative, onset = first_rows(folder)
    # The first byte comes well after the start: a zero there would show.
    assert session.events.time_s[0] > 0.01
    assert relative == pytest.approx(session.events.time_s[0], abs=1e-6)
    assert onset == pytest.approx(relative, abs=1e-6)
    session.to_bids(tmp_path / "bids")
    with open(tmp_path / "bids/events.tsv") as tsv:
        assert float(next(csv.DictReader(tsv, delimiter="\t"))["onset"]) == pytest.approx(onset, abs=1e-6)
    if cut:
        # The cut's zero is its window's start, as that of the same window replayed.
        assert first_rows(drifting_hour, "--from", "+10m0.25s", "--to", "+20m") == (relative, onset)
