#!/usr/bin/env python3
"""Per line of each box in a recorded session: how many presses, and the
median interval between them; and a histogram of all the intervals, saved
as a PNG (matplotlib, Debian python3-matplotlib).

    examples/session_intervals.py [SESSION] [--kind 2|3] [--png intervals.png]

SESSION is a folder kqmon recorded (default: the sample session beside this
script). A press is an event of one kind: kind 2 (start bytes 0xE8-0xEB),
or kind 3 (0xEC-0xEF) for a box that sends its presses so; events of the
other kind and start notices are not presses. Intervals are between
arrivals of the presses of one line, in milliseconds. Without matplotlib
the table is printed and the histogram left out (exit status 1).
"""

import argparse
import statistics
import sys
from collections import defaultdict
from pathlib import Path

import kqlib


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("session", nargs="?", default=str(Path(__file__).resolve().parent),
                        help="a session folder (default: the sample)")
    parser.add_argument("--kind", type=int, choices=(kqlib.KIND_EVENT2, kqlib.KIND_EVENT3), default=kqlib.KIND_EVENT2,
                        help="the kind of event a press is (default 2)")
    parser.add_argument("--png", default="intervals.png", help="where the histogram goes (default intervals.png)")
    options = parser.parse_args()

    session = kqlib.open_session(options.session)
    events = session.events
    arrivals = defaultdict(list)  # (box, line) -> arrival times, µs
    for box, kind, line, arrival in zip(events.box, events.kind, events.line, events.arrival_us):
        if kind == options.kind:
            arrivals[int(box), int(line)].append(int(arrival))

    all_intervals = []
    print("box line presses median_interval_ms")
    for (box, line), times in sorted(arrivals.items()):
        intervals = [(b - a) / 1000 for a, b in zip(times, times[1:])]
        all_intervals += intervals
        median = f"{statistics.median(intervals):.3f}" if intervals else "n/a"
        print(f"{box} {line} {len(times)} {median}")
    sys.stdout.flush()

    try:
        import matplotlib
    except ImportError:
        print("no histogram: drawing it needs matplotlib (Debian: python3-matplotlib)", file=sys.stderr)
        return 1
    matplotlib.use("Agg")  # a file, not a window
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(6, 4))
    axes.hist(all_intervals, bins=30)
    axes.set_xlabel(f"interval between presses (kind {options.kind}) of a line (ms)")
    axes.set_ylabel("intervals")
    axes.set_title(f"{Path(options.session).resolve().name}: {len(all_intervals)} intervals")
    figure.tight_layout()
    figure.savefig(options.png)
    print(f"histogram: {options.png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
