#!/usr/bin/python3
"""kqmon's lab timing end to end, on recorded sessions whose truth is known
(make_timing_session): the summary's clock fit and slip count; the BIDS
events file and its sidecar, checked against the rules BIDS sets for
events files; and the --plot picture, parsed as SVG (a lane per box and
line, each counting its events) and rendered by headless Chromium, whose
pixels must show every lane.

    timing_test.py KQMON MAKE_TIMING_SESSION EXAMPLES_DIR"""
import csv
import io
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zlib

kqmon, make_session, examples = sys.argv[1:4]
failures = 0
SVG = "{http://www.w3.org/2000/svg}"
# The plot's colours.
KIND2, KIND3, NOTICE, STAMP, GAP_ON_LANE = (0x1F, 0x5F, 0xBF), (0xE0, 0x70, 0x00), (0x1A, 0x9A, 0x3A), \
    (0x66, 0x66, 0x66), (0xD2, 0xD2, 0xD2)


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)))
    failures += 0 if ok else 1


def run(*args):
    result = subprocess.run([kqmon, *args], capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise SystemExit(f"kqmon {' '.join(args)} exited {result.returncode}: {result.stderr}")
    return result.stdout


def summary(session, *extra):
    rows = csv.DictReader(io.StringIO(run("--replay", session, "--summary", "--format", "csv", *extra)))
    return {int(row["box"]): row for row in rows}


def read_png(path):
    """The pixels of an 8-bit RGB or RGBA PNG, as rows of (r, g, b)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG layout"
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw, step = zlib.decompress(idat), 3 if colour == 2 else 4
    stride, rows, previous = width * step, [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, corner = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return rows


def render(svg_path, work):
    root = ET.parse(svg_path).getroot()
    width, height = int(float(root.get("width"))), int(float(root.get("height")))
    png = os.path.join(work, "plot.png")
    profile = tempfile.mkdtemp(dir=work)
    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                    "--no-first-run", "--user-data-dir=" + profile, "--screenshot=" + png,
                    f"--window-size={width},{height}", "file://" + os.path.abspath(svg_path)],
                   capture_output=True, timeout=120, check=True)
    return read_png(png)


def near(pixel, colour, by=24):
    return all(abs(a - b) <= by for a, b in zip(pixel, colour))


LANE = (0xF4, 0xF4, 0xF4)


def shade_of(pixel, colour):
    """Whether the pixel is the colour at one of the plot's shades (the
    faintest 0.45 opaque) over a lane."""
    return any(near(pixel, tuple(round(a * c + (1 - a) * l) for c, l in zip(colour, LANE)), 12)
               for a in (0.45, 0.5875, 0.725, 0.8625, 1))


def lanes_of(svg_path):
    """(box, line) -> (y, height, {kind: events}) of the picture's lanes, and
    the number of columns whose marks each lane draws per kind."""
    lanes, drawn = {}, {}
    for g in ET.parse(svg_path).getroot().iter(SVG + "g"):
        if g.get("class") != "lane":
            continue
        lane = (int(g.get("data-box")), g.get("data-line"))
        kinds = {k: int(g.get(f"data-k{k}")) for k in (2, 3, 4) if int(g.get(f"data-k{k}"))}
        lanes[lane] = (float(g.get("data-y")), float(g.get("data-height")), kinds)
        for path in g.iter(SVG + "path"):
            classes = (path.get("class") or "").split()
            kind = int(classes[1][1:]) if classes[0] == "events" else 4 if classes[0] == "notices" else None
            if kind:
                drawn.setdefault(lane, {}).setdefault(kind, 0)
                drawn[lane][kind] += path.get("d").count("M")
    return lanes, drawn


def check_plot(name, session, work, rendered=True):
    svg = os.path.join(work, name + ".svg")
    events = [json.loads(line) for line in run("--replay", session, "--format", "jsonl", "--plot", svg).splitlines()]
    want = {}
    for e in events:
        lane = (e["box"], "stamps" if e["kind"] == 4 else str(e["line"]))
        want.setdefault(lane, {}).setdefault(e["kind"], 0)
        want[lane][e["kind"]] += 1
    boxes = {int(b) for b in summary(session).keys()}
    lanes, drawn = lanes_of(svg)
    check(f"{name}: a lane per box and line with events", set(lanes) ==
          set(want) | {(b, "stamps") for b in boxes}, sorted(lanes))
    check(f"{name}: each lane counts its events", all(lanes.get(lane, (0, 0, {}))[2] == kinds
                                                     for lane, kinds in want.items()),
          {lane: (lanes.get(lane, (0, 0, {}))[2], kinds) for lane, kinds in want.items()})
    # Columns shaded, a run of them one mark: at least one and at most one per event.
    check(f"{name}: marks for each kind of event in its lane",
          all(1 <= drawn.get(lane, {}).get(k, 0) <= n for lane, kinds in want.items() for k, n in kinds.items()),
          drawn)
    if not rendered:
        return svg, None

    pixels = render(svg, work)
    for lane, (y, height, kinds) in sorted(lanes.items()):
        band = [p for row in pixels[int(y):int(y + height)] for p in row]
        colours = {2: KIND2, 3: KIND3, 4: NOTICE}
        shown = all(any(shade_of(p, colours[k]) for p in band) for k in kinds)
        if lane[1] == "stamps" and any(s for s in stamp_boxes(svg) if s == lane[0]):
            shown = shown and any(shade_of(p, STAMP) for p in band)
        check(f"{name}: lane box {lane[0]} {lane[1]} rendered", shown and (kinds or lane[1] == "stamps"))
    return svg, pixels


def stamp_boxes(svg):
    return [int(g.get("data-box")) for g in ET.parse(svg).getroot().iter(SVG + "g")
            if g.get("class") == "lane" and any(p.get("class") == "stamps" for p in g.iter(SVG + "path"))]


def check_bids(name, tsv, events, sidecar=None):
    """BIDS events.tsv rules: tab-separated with a header, onset then
    duration first, n/a for a missing value and never an empty cell, onset
    a number of seconds, duration a non-negative number or n/a; every column
    described by the sidecar when there is one."""
    lines = tsv.split("\n")
    check(f"{name}: ends in a newline", lines[-1] == "", repr(tsv[-40:]))
    rows = [line.split("\t") for line in lines[:-1]]
    header = rows[0]
    check(f"{name}: header", header == ["onset", "duration", "value", "box", "kind", "line", "box_time", "data"],
          header)
    body = rows[1:]
    check(f"{name}: a row per event", len(body) == len(events), (len(body), len(events)))
    check(f"{name}: every row as wide as the header, no empty cell",
          all(len(r) == len(header) and all(cell != "" for cell in r) for r in body),
          [r for r in body if len(r) != len(header) or "" in r][:3])

    def number(cell):
        try:
            return float(cell)
        except ValueError:
            return None
    onsets = [number(r[0]) for r in body]
    check(f"{name}: onset in seconds from the first byte, in order",
          all(o is not None and o >= 0 for o in onsets) and onsets == sorted(onsets), onsets[:5])
    check(f"{name}: duration n/a", all(r[1] == "n/a" for r in body))
    wanted = [(e["code"], e["box"], e["kind"], "n/a" if e["kind"] == 4 else str(e["line"]), e["value"])
              for e in events]
    got = [(int(r[2]), int(r[3]), int(r[4]), r[5], int(r[7])) for r in body]
    check(f"{name}: value the event code, box, kind, line, data as printed", got == wanted,
          [(g, w) for g, w in zip(got, wanted) if g != w][:3])
    check(f"{name}: box_time seconds or n/a", all(r[6] == "n/a" or number(r[6]) is not None for r in body))
    if sidecar is not None:
        described = json.loads(sidecar)
        check(f"{name}: sidecar describes every column",
              all(isinstance(described.get(c), dict) and described[c].get("Description") for c in header),
              sorted(described))
    return body


def live_slips_told_once():
    """A live box (a pseudo-terminal) that slips twice within a minute: one
    line on standard error, both counted."""
    master, slave = os.openpty()
    kq = subprocess.Popen([kqmon, "--box", "0=" + os.ttyname(slave), "--summary", "--format", "csv"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        frame = bytes([0xE8, 1, 0, 0, 0])
        # An added byte, then frames enough to make the next a slip of its own.
        os.write(master, frame + b"\x42" + frame * 20 + b"\x42\x43" + frame)
        time.sleep(1)  # let kqmon read it; a slower read only delays the end
        kq.send_signal(signal.SIGTERM)
        out, err = kq.communicate(timeout=60)
    finally:
        if kq.poll() is None:
            kq.kill()
        os.close(master)
        os.close(slave)
    row = next(csv.DictReader(io.StringIO(out)), {})
    check("live slips: both counted", row.get("slips") == "2", (out, err))
    check("live slips: told once a minute", err.count("box 0 is slipping") == 1 and
          "1 noise byte between frames at byte 5" in err, err)


def leb128(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def write_session(folder, box, pieces, start_us=1772442000000000):
    """A session of one box: each piece (arrival in µs, bytes) a chunk
    record, then the end record (docs/session-format.md)."""
    os.makedirs(folder)
    index = bytearray(f"kqmon session index 2\nkqmon 1.0.0\nkqlib 1.0.0\nbaud 9600\nstart {start_us} x\n"
                      f"box {box} /dev/ttyUSB{box}\nend\n".encode())
    last = start_us
    for arrival_us, data in pieces:
        index += bytes([box << 4]) + leb128(2 * (arrival_us - last)) + leb128(len(data))
        last = arrival_us
    index += bytes([0x0F]) + leb128(1) + leb128(0)
    with open(os.path.join(folder, "session.idx"), "wb") as f:
        f.write(index)
    with open(os.path.join(folder, f"box{box}.bin"), "wb") as f:
        f.write(b"".join(data for _, data in pieces))


def uncertainty_below_its_decimals(work, session):
    """A drift uncertainty below 0.01 ppm is never printed as an exact
    0.00: the table says "< 0.01", JSON and CSV keep a number, to two
    significant digits. One above prints alike in all three."""
    exact = os.path.join(work, "exact")
    # A 10 MHz box clock whose stamps, ten a second for 20 minutes, all
    # arrive without delay: the fit's uncertainty is a tick over the span,
    # 0.00017 ppm.
    write_session(exact, 0, [(1772442000000000 + i * 100000, struct.pack("<BI", 0xFF, i * 1000000 & 0xFFFFFFFF))
                             for i in range(12000)])
    for name, folder, small in (("an exact clock", exact, True), ("the drifting session", session, False)):
        table = run("--replay", folder, "--summary")
        row = next(line for line in table.splitlines() if line.startswith("drift uncertainty (ppm)"))
        shown = [cell.strip() for cell in row[len("drift uncertainty (ppm)"):].split("  ") if cell.strip()]
        csv_value = summary(folder)[0]["drift_uncertainty_ppm"]
        json_value = json.loads(run("--replay", folder, "--summary", "--format", "jsonl").splitlines()[0])[
            "drift_uncertainty_ppm"]
        if small:
            check(f"{name}: the table says the uncertainty is below 0.01 ppm", shown[0] == "< 0.01", row)
            check(f"{name}: CSV and JSON give it as a number, to two significant digits",
                  0 < float(csv_value) < 0.01 and len(csv_value.lstrip("0.").replace(".", "")) == 2 and
                  json_value == float(csv_value), (csv_value, json_value))
        else:
            check(f"{name}: the uncertainty alike in table, CSV and JSON, to two decimals",
                  shown[0] == csv_value == f"{json_value:.2f}" and float(csv_value) >= 0.01,
                  (row, csv_value, json_value))


def peak_rss_kib(stamps, *args):
    """Peak resident memory of kqmon reading `stamps` time-stamp frames from
    a pipe as a live box 0, until the pipe ends."""
    env = dict(os.environ)
    # A sanitizer build keeps freed memory aside for a while; not here.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
    kq = subprocess.Popen([kqmon, "--box", "0=-", *args], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, env=env)
    for start in range(0, stamps, 100000):
        kq.stdin.write(b"".join(struct.pack("<BI", 0xFF, v) for v in range(start, min(stamps, start + 100000))))
    kq.stdin.close()
    _, status, usage = os.wait4(kq.pid, 0)
    kq.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss


def live_memory_flat():
    """A live box keeps no stamps: fifteen times as many cost no memory,
    with or without the summary (it keeps bounded state)."""
    for args in ((), ("--summary",)):
        few, many = peak_rss_kib(100000, *args), peak_rss_kib(1500000, *args)
        check(f"live pipe {' '.join(args) or 'without analysis'}: memory flat", many - few < 16 * 1024,
              f"{few} KiB after 100 000 stamps, {many} KiB after 1 500 000")


def main():
    work = tempfile.mkdtemp()
    try:
        session = os.path.join(work, "session")
        os.mkdir(session)
        subprocess.run([make_session, session, "600"], check=True)

        # The truth: box 0 a 1000 Hz clock 50 ppm fast, box 1 32768 Hz 120 ppm slow.
        for extra, given in (((), "false"), (("--box-clock", "0=1000"), "true")):
            s = summary(session, *extra)
            check(f"box 0 clock 1000 Hz {' '.join(extra)}", s[0]["box_clock_hz"] == "1000" and
                  s[0]["box_clock_given"] == given, s[0])
            check(f"box 0 drift 50 ppm {' '.join(extra)}", abs(float(s[0]["drift_ppm"]) - 50) <= 5, s[0])
            check(f"box 1 clock 32768 Hz, drift -120 ppm {' '.join(extra)}", s[1]["box_clock_hz"] == "32768" and
                  s[1]["box_clock_given"] == "false" and abs(float(s[1]["drift_ppm"]) + 120) <= 5, s[1])
        # A rate given wrongly is only what the drift is measured against.
        s = summary(session, "--box-clock", "1024")
        check("drift against a given 1024 Hz", abs(float(s[0]["drift_ppm"]) - (1000.05 / 1024 - 1) * 1e6) <= 5 and
              s[0]["slips"] == "0" and s[1]["slips"] == "0", s[0])
        check("no slips in clean frames", s[0]["slips"] == "0" and s[1]["slips"] == "0", s)
        check("jitter in milliseconds", 0 < float(s[0]["jitter_median_ms"]) < float(s[0]["jitter_p99_ms"]) <=
              float(s[0]["jitter_max_ms"]), s[0])
        uncertainty_below_its_decimals(work, session)

        # The BIDS events file of the run, box 0's clock given.
        events = [json.loads(line) for line in run("--replay", session, "--format", "jsonl").splitlines()]
        body = check_bids("bids", run("--replay", session, "--format", "bids", "--box-clock", "0=1000"), events)
        box0 = [r for r in body if r[3] == "0" and r[6] != "n/a"]
        check("bids: box 0's box_time on its clock", len(box0) > len(events) / 2 and
              all(123.4 <= float(r[6]) <= 123.5 + 601 for r in box0), box0[:2])
        check("bids: box 1's box_time n/a without its rate", all(r[6] == "n/a" for r in body if r[3] == "1"))
        # Recorded: the sidecar beside the recording, never over one without --overwrite.
        record = os.path.join(work, "bids")
        sample = ["--box", "0=" + os.path.join(examples, "box0.bin"), "--box", "1=" + os.path.join(examples, "box1.bin")]
        tsv = run(*sample, "--record", record, "--format", "bids")
        sidecar = open(os.path.join(record, "events.json")).read()
        check_bids("bids recorded", tsv, [json.loads(line) for line in run(*sample, "--format", "jsonl").splitlines()],
                   sidecar)
        other = os.path.join(work, "other")
        os.mkdir(other)
        with open(os.path.join(other, "events.json"), "w") as f:
            f.write("a lab's own\n")
        again = subprocess.run([kqmon, *sample, "--record", other, "--format", "bids"], capture_output=True,
                               text=True, timeout=60)
        check("bids: an existing sidecar is not replaced, nothing recorded",
              again.returncode == 2 and "events.json" in again.stderr and
              open(os.path.join(other, "events.json")).read() == "a lab's own\n" and
              os.listdir(other) == ["events.json"], (again.stderr, os.listdir(other)))
        bad = subprocess.run([kqmon, "--replay", session, "--format", "bids", "--time", "utc"], capture_output=True,
                             text=True, timeout=60)
        check("bids: --time other than relative refused", bad.returncode == 2, bad.stderr)

        # --time box: each line at its box's last time stamp, in seconds of
        # the clock given; n/a where there is none.
        rows = list(csv.DictReader(io.StringIO(run("--replay", session, "--time", "box", "--box-clock", "0=1000",
                                                   "--show-stamps", "--format", "csv"))))
        last, wrong = {}, []
        for row in rows:
            box = row["box"]
            if row["event"] == "stamp_frame":
                last[box] = int(row["value"])
            want = f"{last[box] / 1000:.6f}" if box == "0" and box in last else "n/a"
            if row["time"] != want:
                wrong.append((row, want))
        check("--time box", rows and not wrong, wrong[:2])

        # One byte of box 0 lost in the middle: one slip, box 0 only, marked.
        dropped = os.path.join(work, "dropped")
        os.mkdir(dropped)
        subprocess.run([make_session, dropped, "600", "20003"], check=True)
        s = summary(dropped)
        check("a lost byte is one slip", s[0]["slips"] == "1" and s[1]["slips"] == "0", (s[0]["slips"], s[1]["slips"]))
        svg, _ = check_plot("dropped", dropped, work, rendered=False)
        slips = [p for p in ET.parse(svg).getroot().iter(SVG + "path") if p.get("class") == "slip"]
        check("the slip marked in the picture", len(slips) == 1, len(slips))

        # The gap in box 1's source is shaded across its lanes.
        svg, pixels = check_plot("synthetic", session, work)
        gaps = [r for r in ET.parse(svg).getroot().iter(SVG + "rect") if r.get("class") == "gap"]
        check("box 1's gap drawn", [g.get("data-box") for g in gaps] == ["1"], [g.attrib for g in gaps])
        if gaps:
            g = gaps[0]
            x = int(float(g.get("x")) + float(g.get("width")) / 2)
            top, bottom = int(float(g.get("y"))), int(float(g.get("y")) + float(g.get("height")))
            column = [pixels[y][x] for y in range(top, bottom)]
            check("box 1's gap shaded", sum(near(p, GAP_ON_LANE, 8) for p in column) > len(column) / 3, column[:8])

        # Five and a half hours, some 110 000 events: the picture is counted
        # per pixel column, so it is no larger than that of ten minutes.
        long = os.path.join(work, "long")
        os.mkdir(long)
        subprocess.run([make_session, long, "20000"], check=True)
        svg, pixels = check_plot("long", long, work)
        check("long: the picture stays small", os.path.getsize(svg) <= 300_000, os.path.getsize(svg))
        late = [p for p in ET.parse(svg).getroot().iter(SVG + "path") if p.get("class") == "late"]
        check("long: each box's lateness drawn, a bar per column", [p.get("data-box") for p in late] == ["0", "1"] and
              all(525 <= p.get("d").count("M") <= 1050 for p in late), [p.get("d").count("M") for p in late])

        live_slips_told_once()
        live_memory_flat()

        # The sample session: boxes 0, 1 and 4 (whose events kqlib keeps);
        # the README shows its picture, which must be what kqmon draws.
        svg, _ = check_plot("sample", examples, work)
        shown = os.path.join(examples, os.pardir, "docs", "sample-session.svg")
        check("the README's picture is the sample's", open(svg).read() == open(shown).read(),
              "regenerate it: kqmon --replay examples --plot docs/sample-session.svg --overwrite")
    finally:
        shutil.rmtree(work)
    return 1 if failures else 0


sys.exit(main())
