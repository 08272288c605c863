#!/usr/bin/env python3
"""Replays captured box bytes through kqlib and prints the events, one JSON
object per line, exactly as `kqmon --format jsonl --no-time` prints them.

    examples/replay_capture.py --box 0=examples/box0.bin --box 1=examples/box1.bin --stamps

The captures are read the way kqmon reads files: in the order given, 4096
bytes of each in turn, so several boxes interleave as they do there.
"""

import argparse
import json
import sys

import kqlib

CHUNK = 4096
EVENT_NAMES = {kqlib.KIND_EVENT2: "event2", kqlib.KIND_EVENT3: "event3", kqlib.KIND_START: "start"}


def box_source(text):
    number, _, path = text.partition("=")
    if not number.isdigit() or not path or int(number) >= kqlib.BOX_COUNT:
        raise argparse.ArgumentTypeError(f"expected N=FILE with N from 0 to 4, got {text!r}")
    return int(number), path


def print_line(**fields):
    print(json.dumps(fields, separators=(",", ":")))


def main():
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("--box", type=box_source, action="append", required=True, metavar="N=FILE",
                        help="box N's captured bytes (repeat for more boxes)")
    parser.add_argument("--stamps", action="store_true", help="print each box's last time stamp at the end")
    parser.add_argument("--library", help="the kqlib shared library to use")
    args = parser.parse_args()
    boxes = [number for number, _ in args.box]
    if len(set(boxes)) != len(boxes):
        parser.error("a box is given twice")

    kqlib.load(args.library)
    files = {}
    for number, path in args.box:
        try:
            files[number] = open(path, "rb")
        except OSError as error:
            sys.exit(f"replay_capture: {error}")
        kqlib.open_box(number)

    while files:
        for number, capture in list(files.items()):
            data = capture.read(CHUNK)
            if not data:
                capture.close()
                del files[number]
                continue
            kqlib.feed(number, data)
            for event in kqlib.events():
                print_line(box=event.box, kind=event.kind, line=event.line, code=event.code,
                           code_hex=f"0x{event.code:X}", value=event.value, event=EVENT_NAMES.get(event.kind, "unknown"))

    if args.stamps:
        for number in sorted(boxes):
            print_line(box=number, value=kqlib.time_stamp(number), event="stamp")


if __name__ == "__main__":
    main()
