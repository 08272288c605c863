#!/usr/bin/env python3
"""Reads one box on a serial line and prints its events as they arrive,
until Ctrl-C; then prints the box's last time stamp.

    examples/live_box.py /dev/ttyUSB0 --box 2 --baud 9600

Needs pyserial (Debian: python3-serial).
"""

import argparse

import serial

import kqlib


def main():
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("device", help="the serial device the box is wired to")
    parser.add_argument("--box", type=int, choices=range(4), default=0, help="box number, 0 to 3 (default 0)")
    parser.add_argument("--baud", type=int, default=9600, help="line speed (default 9600)")
    parser.add_argument("--library", help="the kqlib shared library to use")
    args = parser.parse_args()

    kqlib.load(args.library)
    kqlib.open_box(args.box)
    # Raw 8N1; a short time-out so Ctrl-C is seen while the line is quiet.
    with serial.Serial(args.device, args.baud, bytesize=serial.EIGHTBITS, parity=serial.PARITY_NONE,
                       stopbits=serial.STOPBITS_ONE, timeout=0.2) as line:
        print(f"box {args.box} on {args.device} at {args.baud} baud; Ctrl-C ends", flush=True)
        try:
            while True:
                data = line.read(max(1, line.in_waiting))
                if not data:
                    continue
                kqlib.feed(args.box, data)
                for event in kqlib.events():
                    if event.is_start:
                        print(f"box {event.box} start notice, time stamp {event.value}", flush=True)
                    else:
                        print(f"box {event.box} kind {event.kind} line {event.line} value 0x{event.value:08X}",
                              flush=True)
        except KeyboardInterrupt:
            pass
    print(f"box {args.box} last time stamp {kqlib.time_stamp(args.box)}")


if __name__ == "__main__":
    main()
