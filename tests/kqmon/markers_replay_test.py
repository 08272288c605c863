#!/usr/bin/python3
"""Markers an experiment sent, replayed from a recorded session
(make_marker_session) through the real kqmon: every format prints them as
rows of their own among the events, in arrival order (the golden files in
markers/), with labels and fields that need escaping read back whole by
Python's csv and json; --only never hides them; a window keeps those inside
it; --time box gives a marker's box time; --summary counts them in every
format; --plot draws their lane; --bids writes the rows --format bids
prints; a pyzmq subscriber receives them on the topic marker/.

    markers_replay_test.py KQMON MAKE_MARKER_SESSION"""
import csv
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import zmq

kqmon, make_session = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp(prefix="kqmon-markers-")
failures = []

LABELS = ["before_any", "stim_on", 'quote"d,label', "stim_off"]
FIELDS = [{}, {"trial": 12, "side": "left"}, {"note": 'a, "b"', "ok": True, "x": None}, {"trial": 12}]
SENT = [None, 1772442000019000, -5, 1772442002999000]
ARRIVAL_S = [0.0, 0.02, 2.0, 3.0]


def check(what, ok, detail=""):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        print("    " + str(detail)[:3000])
        failures.append(what)


def run(*args, code=0):
    result = subprocess.run([kqmon, *args], capture_output=True, text=True)
    if result.returncode != code:
        check(f"kqmon {' '.join(args)} exits {code}", False, result.stderr)
    return result.stdout


session = os.path.join(work, "session")
subprocess.run([make_session, session], check=True)

# Every format, against its golden file: the markers at their places among
# the events (before the first byte, between chunks, after the last).
for form in ("table", "csv", "jsonl", "hex", "bids"):
    args = ["--replay", session, "--format", form] + ([] if form == "bids" else ["--time", "relative"])
    with open(os.path.join(here, "markers", "replay." + form), encoding="utf-8") as f:
        want = f.read()
    got = run(*args)
    check(f"--format {form} prints the markers among the events as recorded", got == want, got)

# What needs escaping comes back whole.
rows = [r for r in csv.DictReader(io.StringIO(run("--replay", session, "--format", "csv"))) if r["event"] == "marker"]
check("csv: labels, fields and the sender's clock read back by Python's csv",
      [r["label"] for r in rows] == LABELS and [json.loads(r["fields"]) if r["fields"] else {} for r in rows] == FIELDS
      and [int(r["sent_us"]) if r["sent_us"] else None for r in rows] == SENT, rows)
lines = [json.loads(line) for line in run("--replay", session, "--format", "jsonl").splitlines()]
markers = [line for line in lines if line.get("event") == "marker"]
check("jsonl: labels, fields, sent_us and box 0's time at each marker",
      [(m["label"], m["fields"], m["sent_us"], m.get("box_time")) for m in markers] ==
      [(LABELS[0], FIELDS[0], SENT[0], None), (LABELS[1], FIELDS[1], SENT[1], {"0": 0.1}),
       (LABELS[2], FIELDS[2], SENT[2], {"0": 0.1}), (LABELS[3], FIELDS[3], SENT[3], {"0": 0.3})], markers)

# --only picks events: a marker is no box's, and stays.
only = run("--replay", session, "--format", "jsonl", "--no-time", "--only", "box=1").splitlines()
check("--only box=1 keeps every marker and box 1's events alone",
      [json.loads(line).get("label", json.loads(line).get("box")) for line in only] ==
      [LABELS[0], LABELS[1], 1, 1, LABELS[2], LABELS[3]], only)

# A window keeps the markers inside it, with the box times of the whole.
window = [json.loads(line) for line in
          run("--replay", session, "--format", "jsonl", "--from", "+0.015s", "--to", "+2.6s").splitlines()]
check("--from/--to keeps the markers inside the window, box times as in the whole replay",
      [(m["label"], m["box_time"]) for m in window if m.get("event") == "marker"] ==
      [(LABELS[1], {"0": 0.1}), (LABELS[2], {"0": 0.1})], window)

# --time box: a marker's time is the first box with a clock's time there.
box_times = [line.split()[0] for line in run("--replay", session, "--time", "box").splitlines()[1:]
             if " mark " in line]
check("--time box: each marker at box 0's time, n/a before its first stamp",
      box_times == ["n/a", "0.100000", "0.100000", "0.300000"], box_times)

# --summary counts them in every format.
summary = run("--replay", session, "--summary", "--format", "jsonl").splitlines()
check("--summary --format jsonl: a markers_summary line",
      json.loads(summary[-1]) == {"markers": 4, "refused": {}, "event": "markers_summary"}, summary[-1:])
check("--summary --format table: a markers line below the boxes'",
      run("--replay", session, "--summary").splitlines()[-1] == "markers: 4 taken")
check("--summary --format csv: a table of its own after an empty line",
      run("--replay", session, "--summary", "--format", "csv").endswith("\n\nmarkers,refused\n4,0\n"))

# --plot: a lane of their own, a tick a marker with its label.
plot = os.path.join(work, "plot.svg")
run("--replay", session, "--plot", plot, "--quiet")
with open(plot, encoding="utf-8") as f:
    svg = f.read()
lane = re.search(r'<g class="markers"[^>]*data-markers="(\d+)"', svg)
titles = re.findall(r'<line class="marker"[^>]*><title>([^<]*)</title>', svg)
check("--plot draws a markers lane with a tick and the label of each",
      lane and lane.group(1) == "4" and titles == LABELS, (lane, titles))

# --bids writes the rows --format bids prints, with a sidecar that says
# what a marker's row holds.
dataset = os.path.join(work, "bids")
run("--replay", session, "--bids", dataset, "--subject", "01", "--task", "cue", "--quiet")
stem = os.path.join(dataset, "sub-01", "beh", "sub-01_task-cue_events")
with open(stem + ".tsv", encoding="utf-8") as f:
    tsv = f.read()
with open(stem + ".json", encoding="utf-8") as f:
    sidecar = json.load(f)
check("--bids writes the marker rows of --format bids", tsv == run("--replay", session, "--format", "bids"))
check("the sidecar describes markers: trial_type, the kind's level, data",
      "marker" in sidecar["kind"]["Levels"] and "label" in sidecar["trial_type"]["Description"] and
      "fields" in sidecar["data"]["Description"], sidecar)


# The publisher: a subscriber to marker/ that joined before the replay's
# first record (three seconds in, at --speed realtime) gets every marker,
# in order, with what jsonl prints and the arrival.
def free_endpoint():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "tcp://127.0.0.1:%d" % probe.getsockname()[1]


late = os.path.join(work, "late")
subprocess.run([make_session, late, "3000000"], check=True)
endpoint = free_endpoint()
context = zmq.Context()
sub = context.socket(zmq.SUB)
sub.connect(endpoint)
sub.subscribe(b"marker/")
sub.subscribe(b"end")
publisher = subprocess.Popen([kqmon, "--replay", late, "--speed", "realtime", "--publish", endpoint, "--quiet"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
got = []
deadline = time.monotonic() + 60  # a liveness limit: a hang fails
while time.monotonic() < deadline:
    if not sub.poll(1000):
        continue
    topic, body = sub.recv_multipart()
    if topic == b"end":
        break
    got.append((topic, json.loads(body)))
publisher.wait(30)
start_us = 1772442000000000 + 3000000
want = [(b"marker/", {"time": None, "arrival_us": start_us + round(s * 1e6), "event": "marker", "label": label,
                      "fields": fields, "sent_us": sent if sent is None or sent < 0 else sent + 3000000, "seq": i})
        for i, (s, label, fields, sent) in enumerate(zip(ARRIVAL_S, LABELS, FIELDS, SENT))]
for _, body in got:
    body["time"] = None if re.fullmatch(r"2026-03-02T09:00:0\d\.\d{6}Z", body.get("time", "")) else body.get("time")
check("a pyzmq subscriber gets every marker on marker/, in order, with seq from 0", got == want, (got, want))
sub.close()
context.term()

shutil.rmtree(work)
if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
