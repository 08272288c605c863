"""What open_session and to_bids are pointed at: a session's files are
regular files, and anything else in their place is refused at once by name,
as kqmon --replay refuses it (a named pipe blocked the open for good)."""

import os
import threading

import pytest

import kqlib
from conftest import EXAMPLES
from test_session import kqmon


def copy_sample(folder):
    folder.mkdir()
    for name in ("session.idx", "box0.bin", "box1.bin", "box4.bin"):
        (folder / name).write_bytes((EXAMPLES / name).read_bytes())


def in_time(call, seconds=20):
    """call()'s exception, or its result; fails the test if it is still running after `seconds`."""
    outcome = []

    def run():
        try:
            outcome.append(call())
        except BaseException as error:  # noqa: B902  (the exception is the test's subject)
            outcome.append(error)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    return outcome[0] if outcome else None


@pytest.mark.parametrize("name", ["session.idx", "box0.bin"])
@pytest.mark.parametrize("kind", ["named pipe", "folder"])
def test_a_session_file_that_is_not_a_regular_file_is_refused(tmp_path, name, kind):
    folder = tmp_path / "session"
    copy_sample(folder)
    (folder / name).unlink()
    if kind == "named pipe":
        os.mkfifo(folder / name)
    else:
        (folder / name).mkdir()
    try:
        replay = kqmon("--replay", folder)
        assert replay.returncode == 1
        said = replay.stderr.strip().removeprefix("kqmon: ")
        assert said == f"cannot replay {folder}: {folder / name} is not a regular file"
        for what, call in (("open_session", lambda: kqlib.open_session(folder)),
                           ("to_bids", lambda: kqlib.Session.to_bids(_session_of(folder), tmp_path / "bids"))):
            raised = in_time(call)
            assert raised is not None, f"{what} still blocked after 20 s"
            assert isinstance(raised, kqlib.SessionError), (what, raised)
            assert str(raised) == said
    finally:
        if kind == "named pipe":  # a reader still blocked in its open (a broken build) is let go
            try:
                os.close(os.open(folder / name, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass


def _session_of(folder):
    """A Session whose folder is `folder`, made without reading it (to_bids reads it itself)."""
    session = object.__new__(kqlib.Session)
    session.folder, session.box_clocks = os.fspath(folder), {}
    return session
