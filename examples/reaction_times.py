#!/usr/bin/env python3
"""A reaction-time experiment: gives a cue, waits for a press on the box and
prints which line was pressed and how long after the cue.

    examples/reaction_times.py /dev/ttyUSB0 --box 2 --trials 10 --record trials

The cue here is a line of text; an experiment shows its stimulus instead and
takes its time from time.perf_counter(), the clock LiveBox gives arrivals
on. Needs pyserial (Debian: python3-serial).
"""

import argparse
import time

import kqlib


def next_press(box, deadline):
    """The next press before `deadline` (perf_counter seconds), or None."""
    while (left := deadline - time.perf_counter()) > 0:
        event = box.wait_event(timeout=left)
        if event is not None and not event.is_start:
            return event
    return None


def main():
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("device", help="the serial device (or pyserial URL) the box is on")
    parser.add_argument("--box", type=int, choices=range(4), default=0, help="box number, 0 to 3 (default 0)")
    parser.add_argument("--baud", type=int, default=9600, help="line speed (default 9600)")
    parser.add_argument("--trials", type=int, default=5, help="how many cues (default 5)")
    parser.add_argument("--pause", type=float, default=1.0, help="seconds between trials (default 1)")
    parser.add_argument("--timeout", type=float, default=3.0, help="seconds a trial waits for a press (default 3)")
    parser.add_argument("--record", help="a new folder to record the box into, for kqmon --replay")
    args = parser.parse_args()

    with kqlib.LiveBox(args.device, box=args.box, baud=args.baud, record=args.record) as box:
        for trial in range(1, args.trials + 1):
            time.sleep(args.pause)
            box.clear()  # a press before the cue answers nothing
            cue = time.perf_counter()  # taken as the cue is shown, so no answer to it is read before it
            print(f"trial {trial}: go", flush=True)
            press = next_press(box, cue + args.timeout)
            if press is None:
                print(f"trial {trial}: no press within {args.timeout:g} s", flush=True)
            else:
                print(f"trial {trial}: line {press.line} after {(press.arrival - cue) * 1e3:.1f} ms", flush=True)


if __name__ == "__main__":
    main()
