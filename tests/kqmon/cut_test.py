#!/usr/bin/env python3
"""Windows of a long session, cut out (--replay S --from --to --record OUT)
and replayed (--replay S --from --to), against the same window of the
whole replay: on a generated three-day session of three boxes whose frames
cross every hour boundary, one box's source away across one of them.

    cut_test.py KQMON MAKE_WEEK_SESSION
"""
import hashlib
import subprocess
import sys
import tempfile
from pathlib import Path

kqmon, make_week_session = sys.argv[1:3]
failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    failures += not ok


def run(*args, status=0):
    result = subprocess.run([kqmon, *map(str, args)], capture_output=True, text=True, timeout=300)
    if result.returncode != status:
        raise AssertionError(f"kqmon {' '.join(map(str, args))}: exit status {result.returncode}: {result.stderr}")
    return result


def rows(*args):
    """Every line, time stamps included, with its arrival (UTC) and its box
    time, in order."""
    common = ["--format", "csv", "--show-stamps", "--stamps", *args]
    utc = run(*common).stdout.splitlines()[1:]
    box = run(*common, "--time", "box").stdout.splitlines()[1:]
    assert len(utc) == len(box)
    return [(u.split(",", 1)[0], b) for u, b in zip(utc, box)]


def events_only(lines):
    # --stamps' closing lines have no time: they are the state at the end.
    return [r for r in lines if r[0]]


def differs(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"line {i + 1}: {x} against {y}"
    return f"{len(a)} lines against {len(b)}"


def digest(folder):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(Path(folder).iterdir())}


with tempfile.TemporaryDirectory() as scratch:
    work = Path(scratch)
    whole_dir = work / "whole"
    whole_dir.mkdir()
    subprocess.run([make_week_session, whole_dir, "72", "60"], check=True)
    before = digest(whole_dir)
    whole = rows("--replay", whole_dir)
    whole_events = events_only(whole)

    def nth(box, kind, line, n):
        found = [r for r in whole_events if r[1].split(",")[1:4] == [str(box), str(kind), str(line)]]
        return found[n - 1][0].rstrip("Z")

    # Windows by UTC time (an hour whose ends cut frames of boxes 0 and 2;
    # the hour box 1's source is away at the start of), by offset from the
    # start, and between two triggers.
    windows = [
        ("an hour by UTC times", "2026-03-03T10:00:00Z", "2026-03-03T11:00:00Z",
         "2026-03-03T10:00:00", "2026-03-03T11:00:00"),
        ("the hour box 1 is away into", "2026-03-03T22:00:00Z", "2026-03-03T23:00:00Z",
         "2026-03-03T22:00:00", "2026-03-03T23:00:00"),
        ("by offsets from the start", "+1d2h", "+1d3h30m", "2026-03-03T11:00:01.234567",
         "2026-03-03T12:30:01.234567"),
        ("between two triggers", "0:2:1#40", "0:2:1#47", nth(0, 2, 1, 40), nth(0, 2, 1, 47)),
        ("from a start notice", "2:4:0", "+30m", nth(2, 4, 0, 1), "2026-03-02T09:30:01.234567"),
    ]
    for name, frm, to, lo, hi in windows:
        expected = [r for r in whole_events if lo <= r[0].rstrip("Z") < hi]
        out = work / name.replace(" ", "_")
        run("--replay", whole_dir, "--from", frm, "--to", to, "--record", out, "--quiet", "--summary")
        cut = rows("--replay", out)
        check(f"{name}: the cut replays as the window of the whole ({len(expected)} lines)",
              events_only(cut) == expected and len(expected) > 20, differs(events_only(cut), expected))
        windowed = rows("--replay", whole_dir, "--from", frm, "--to", to)
        check(f"{name}: the replay's window is the cut's", windowed == cut, differs(windowed, cut))
        for extra in (["--summary", "--format", "jsonl"], ["--format", "hex", "--time", "epoch"]):
            a = run("--replay", out, *extra).stdout
            b = run("--replay", whole_dir, "--from", frm, "--to", to, *extra).stdout
            check(f"{name}: {' '.join(extra)} the same", a == b, differs(a.splitlines(), b.splitlines()))
        # Raw files hold only bytes the boxes sent: each a run of the whole's.
        for box in range(3):
            piece = (out / f"box{box}.bin").read_bytes()
            check(f"{name}: box{box}.bin is a part of the whole's", piece in (whole_dir / f"box{box}.bin").read_bytes())
        header = (out / "session.idx").read_bytes().split(b"\nend\n")[0].decode()
        check(f"{name}: the index says where it came from", f" {whole_dir}\n" in header + "\n" and "\ncut " in header,
              header)

    # Two neighbouring hours hold, together, what the two hours do: no byte
    # lost or doubled at the cut between them.
    parts = []
    for frm, to in (("2026-03-03T10:00:00Z", "2026-03-03T11:00:00Z"), ("2026-03-03T11:00:00Z", "2026-03-03T12:00:00Z"),
                    ("2026-03-03T10:00:00Z", "2026-03-03T12:00:00Z")):
        out = work / f"hours{len(parts)}"
        run("--replay", whole_dir, "--from", frm, "--to", to, "--record", out, "--quiet", "--summary")
        parts.append(out)
    for box in range(3):
        joined = b"".join((p / f"box{box}.bin").read_bytes() for p in parts[:2])
        check(f"two hours' box{box}.bin together are the two-hour cut's", joined == (parts[2] / f"box{box}.bin").read_bytes())

    # A window of a cut is that window of the whole: the cut's own box
    # states are followed.
    inner = rows("--replay", work / "an_hour_by_UTC_times", "--from", "2026-03-03T10:20:00Z", "--to",
                 "2026-03-03T10:40:00Z")
    check("a window of a cut", events_only(inner) == [r for r in whole_events
                                                       if "2026-03-03T10:20:00" <= r[0] < "2026-03-03T10:40:00"])

    # Without a window, a copy: the same bytes, the same replay.
    copy = work / "copy"
    run("--replay", whole_dir, "--record", copy, "--quiet", "--summary")
    check("a copy replays as the whole", rows("--replay", copy) == whole)
    check("a copy's raw files are the whole's",
          all((copy / f"box{b}.bin").read_bytes() == (whole_dir / f"box{b}.bin").read_bytes() for b in range(3)))

    # Split: hourly by the chunks' arrival, and by size. Each piece replays
    # as the window of the unsplit recording from its start to the next
    # piece's; the pieces' raw files, joined, are the whole's; the run's
    # summary covers the whole run.
    def start_of(folder):
        for line in (folder / "session.idx").read_bytes().split(b"\nend\n")[0].decode().splitlines():
            if line.startswith("start "):
                return int(line.split()[1])

    summary = run("--replay", whole_dir, "--summary", "--format", "jsonl").stdout
    for rule, pattern in (("hourly", "%Y%m%d%H"), ("8K", "%Y%m%d_%H%M%S")):
        out = work / f"split-{rule}"
        split = run("--replay", copy, "--split", rule, "--record", f"{out}/{pattern}", "--summary", "--format",
                    "jsonl", "--quiet")
        check(f"split {rule}: the run's summary is the whole's", split.stdout == summary)
        pieces = sorted(out.iterdir(), key=start_of)
        check(f"split {rule}: {len(pieces)} pieces", len(pieces) > 10 and (rule != "hourly" or len(pieces) == 73))
        for box in range(3):
            joined = b"".join((p / f"box{box}.bin").read_bytes() for p in pieces)
            check(f"split {rule}: the pieces' box{box}.bin joined are the whole's, no byte lost or doubled",
                  joined == (whole_dir / f"box{box}.bin").read_bytes())
        wrong = []
        for i, piece in enumerate(pieces):
            lo = start_of(piece)
            hi = start_of(pieces[i + 1]) if i + 1 < len(pieces) else None
            window = ["--from", f"+{(lo - start_of(copy)) / 1e6:.6f}"] if i else []
            window += ["--to", f"+{(hi - start_of(copy)) / 1e6:.6f}"] if hi else []
            if rows("--replay", piece) != rows("--replay", copy, *window):
                wrong.append(piece.name)
        check(f"split {rule}: every piece replays as its window of the unsplit recording", not wrong, str(wrong))
        hour = [p for p in pieces if p.name == "2026030310"]
        if rule == "hourly":
            check("split hourly: a piece holds exactly its hour of the whole",
                  events_only(rows("--replay", hour[0])) ==
                  [r for r in whole_events if "2026-03-03T10:00:00" <= r[0] < "2026-03-03T11:00:00"])

    # A live source split by size: standard input, a pipe read as it comes.
    live = work / "live"
    capture = (whole_dir / "box2.bin").read_bytes()
    reader = subprocess.Popen([kqmon, "--box", "0=-", "--split", "2K", "--record", f"{live}/%Y%m%d_%H%M%S",
                               "--format", "csv", "--no-time", "--quiet"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    printed, said = reader.communicate(capture, timeout=120)
    check("a live split: exit status 0", reader.returncode == 0, said.decode())
    pieces = sorted(live.iterdir(), key=start_of)
    check(f"a live split: {len(pieces)} pieces, joined the bytes sent",
          len(pieces) > 5 and b"".join((p / "box0.bin").read_bytes() for p in pieces) == capture)
    replayed = "".join(run("--replay", p, "--format", "csv", "--no-time").stdout.split("\n", 1)[1] for p in pieces)
    check("a live split: the pieces replayed one after another print what the run printed",
          replayed == printed.decode().split("\n", 1)[1] and replayed.count("start") == 1)

    # Never over what is replayed, --overwrite or not.
    refused = run("--replay", whole_dir, "--from", "+1h", "--record", whole_dir, "--overwrite", status=1)
    check("recording over the replayed session is refused", "session being replayed" in refused.stderr, refused.stderr)
    check("the replayed session is untouched", digest(whole_dir) == before)

sys.exit(1 if failures else 0)
