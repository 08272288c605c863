"""The example scripts, run as a user runs them: the capture replay against
kqmon's own output, the live script on a pseudo-terminal standing in for
the serial line."""

import os
import pty
import selectors
import signal
import subprocess
import sys
import time
import tty
from pathlib import Path

import pytest

import kqlib
from conftest import EXAMPLES, REPO, frame

KQMON = Path(os.environ.get("KQMON") or REPO / "build/default/kqmon")


def script_environment(library):
    """As a user runs the scripts: output to a pipe is buffered unless they flush."""
    environment = dict(os.environ, KQLIB_LIBRARY=str(library), PYTHONPATH=str(REPO / "python"),
                       PYTHONDONTWRITEBYTECODE="1")
    environment.pop("PYTHONUNBUFFERED", None)
    return environment


def replay(library, *args):
    return subprocess.run([sys.executable, str(EXAMPLES / "replay_capture.py"), *args], env=script_environment(library),
                          capture_output=True, text=True, check=True).stdout


def test_replay_prints_the_sample_as_kqmon_does(library_copy):
    sample = ["--box", f"0={EXAMPLES / 'box0.bin'}", "--box", f"1={EXAMPLES / 'box1.bin'}",
              "--box", f"4={EXAMPLES / 'box4.bin'}", "--stamps"]
    assert replay(library_copy, *sample) == (EXAMPLES / "expected.jsonl").read_text()


def test_replay_interleaves_long_captures_as_kqmon_does(library_copy, tmp_path):
    # Captures longer than one read, so the boxes' events interleave.
    captures = {
        2: b"".join(frame(0xE8 + i % 8, i) for i in range(2000)),
        0: b"".join(frame(0xFF, i) + b"\x00" + frame(0xEC, i) for i in range(900)),
        1: b"".join(frame(0xE9, i) for i in range(10)),
    }
    args = []
    for box, data in captures.items():
        (tmp_path / f"box{box}.bin").write_bytes(data)
        args += ["--box", f"{box}={tmp_path / f'box{box}.bin'}"]
    assert KQMON.exists(), f"build kqmon first: {KQMON} is missing"
    from_kqmon = subprocess.run([str(KQMON), *args, "--format", "jsonl", "--no-time", "--stamps"],
                                capture_output=True, text=True, check=True).stdout
    assert from_kqmon.count("\n") == 3 + 2000 + 900 + 10 + 3
    assert replay(library_copy, *args, "--stamps") == from_kqmon


@pytest.mark.parametrize("script", ["replay_capture.py", "live_box.py", "session_intervals.py", "reaction_times.py"])
def test_help_says_the_whole_first_sentence(script):
    first_paragraph = (EXAMPLES / script).read_text().split('"""')[1].split("\n\n")[0]
    result = subprocess.run([sys.executable, str(EXAMPLES / script), "--help"], env=dict(
        os.environ, PYTHONPATH=str(REPO / "python")), capture_output=True, text=True, check=True)
    assert " ".join(first_paragraph.split()) in " ".join(result.stdout.split())


def test_the_package_and_kqmon_are_the_same_release():
    assert KQMON.exists(), f"build kqmon first: {KQMON} is missing"
    versions = subprocess.run([str(KQMON), "--version"], capture_output=True, text=True, check=True).stdout
    assert versions.splitlines()[0] == f"kqmon {kqlib.__version__}"


def test_replay_refuses_a_box_given_twice(library_copy):
    result = subprocess.run([sys.executable, str(EXAMPLES / "replay_capture.py"), "--box", "0=a", "--box", "0=b"],
                            env=script_environment(library_copy), capture_output=True, text=True)
    assert result.returncode == 2 and "twice" in result.stderr


def read_lines(stream, count, deadline_seconds=20):
    """Reads count lines, or fewer if the deadline passes (so a fault fails rather than hangs)."""
    lines, buffer = [], b""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        deadline = time.monotonic() + deadline_seconds
        while len(lines) < count and selector.select(max(0, deadline - time.monotonic())):
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
            *done, buffer = buffer.split(b"\n")
            lines += [line.decode() for line in done]
    return lines


def test_live_box_prints_events_from_a_serial_line(library_copy):
    controller, line = pty.openpty()
    tty.setraw(line)  # as the box's bytes would arrive: untouched, whatever the script is doing yet
    script = subprocess.Popen([sys.executable, str(EXAMPLES / "live_box.py"), os.ttyname(line), "--box", "2"],
                              env=script_environment(library_copy), stdout=subprocess.PIPE)
    try:
        # Opening the port discards what arrived before, so wait until it is open.
        assert read_lines(script.stdout, 1) == [f"box 2 on {os.ttyname(line)} at 9600 baud; Ctrl-C ends"]
        os.write(controller, (EXAMPLES / "box0.bin").read_bytes())
        assert read_lines(script.stdout, 5) == [
            "box 2 start notice, time stamp 5000",
            "box 2 kind 2 line 0 value 0x00000001",
            "box 2 kind 3 line 2 value 0xDEADBEEF",
            "box 2 kind 2 line 3 value 0x0000012C",
            "box 2 kind 3 line 1 value 0x00FFE8FF",
        ]
        script.send_signal(signal.SIGINT)
        assert read_lines(script.stdout, 1) == ["box 2 last time stamp 5250"]
        assert script.wait(60) == 0
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        script.stdout.close()
        os.close(controller)
        os.close(line)


def test_reaction_times_answers_each_cue_and_records(library_copy, tmp_path):
    controller, line = pty.openpty()
    tty.setraw(line)
    pressed = [2, 0, 3]
    script = subprocess.Popen([sys.executable, str(EXAMPLES / "reaction_times.py"), os.ttyname(line), "--box", "1",
                               "--trials", str(len(pressed)), "--pause", "0.05", "--timeout", "60",
                               "--record", str(tmp_path / "trials")],
                              env=script_environment(library_copy), stdout=subprocess.PIPE)
    try:
        answers = []
        for trial, press in enumerate(pressed, 1):
            assert read_lines(script.stdout, 1, 60) == [f"trial {trial}: go"]
            os.write(controller, frame(0xEC + press, trial))
            answers += read_lines(script.stdout, 1, 60)
        assert script.wait(60) == 0
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        script.stdout.close()
        os.close(controller)
        os.close(line)
    for trial, (press, answer) in enumerate(zip(pressed, answers), 1):
        words = answer.split()
        assert words[:5] == ["trial", f"{trial}:", "line", str(press), "after"] and words[6] == "ms"
        assert float(words[5]) >= 0
    session = kqlib.open_session(tmp_path / "trials")
    assert [(int(k), int(n), int(v)) for k, n, v in zip(session.events.kind, session.events.line,
                                                        session.events.value)] == [
        (4, 0, 1000), (3, 2, 1), (3, 0, 2), (3, 3, 3)]
