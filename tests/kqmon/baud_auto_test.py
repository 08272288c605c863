#!/usr/bin/python3
"""kqmon --baud auto on pseudo-terminals standing in for boxes. A pty's rate
is only a setting, so each box checks it, as a real line would by what it
delivers: it sends a box's frames (a time stamp of a 1 kHz clock every
100 ms, an event every 20 ms) only while kqmon has set the line to the
box's own rate, random bytes, as a line read at another rate gives, while
kqmon has it set to any other, and nothing while the line is as kqmon found
it (closed: a closed port receives nothing, where a pty would keep it).

    baud_auto_test.py KQMON EXAMPLES"""
import os
import random
import re
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

kqmon, examples = sys.argv[1], sys.argv[2]
failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)))
    failures += 0 if ok else 1


class Box:
    """A box at `rate` on a pseudo-terminal, sending from `after` seconds on
    (None: never sends anything). `rate` None: no rate of the table gives
    its frames."""

    def __init__(self, box, rate, after=0.0):
        self.box, self.rate, self.after = box, rate, after
        self.master, slave = os.openpty()  # the line as a system leaves it: cooked
        os.set_blocking(self.master, False)
        self.path = os.ttyname(slave)
        os.close(slave)  # kqmon's alone, as a serial device would be
        self.speed = getattr(termios, f"B{rate}") if rate else None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.send, daemon=True)
        self.thread.start()

    def send(self):
        noise = random.Random(self.box)
        start = time.monotonic()
        n = 0
        while not self.stop.wait(0.02):
            if self.after is None or time.monotonic() - start < self.after:
                continue
            line = termios.tcgetattr(self.master)
            if line[3] & termios.ICANON:
                continue  # as found: kqmon has the line closed, and a closed port receives nothing
            if line[4] == self.speed:
                clock = int((time.monotonic() - start) * 1000)
                frames = struct.pack("<BI", 0xE8 + n % 4, own_value(self.box, n))
                if n % 5 == 0:
                    frames = struct.pack("<BI", 0xFF, clock) + frames
                n += 1
            else:
                frames = bytes(noise.randrange(256) for _ in range(6))
            try:
                os.write(self.master, frames)
            except (BlockingIOError, OSError):
                pass  # nobody reads: what a line drops

    def close(self):
        self.stop.set()
        self.thread.join()
        os.close(self.master)


class Kqmon:
    """kqmon running, its standard output and error gathered as they come."""

    def __init__(self, args):
        self.started = time.monotonic()
        self.process = subprocess.Popen([kqmon] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.out, self.err, self.err_times = "", "", []
        self.readers = [threading.Thread(target=self.read, args=(self.process.stdout, "out"), daemon=True),
                        threading.Thread(target=self.read, args=(self.process.stderr, "err"), daemon=True)]
        for r in self.readers:
            r.start()

    def read(self, stream, name):
        for line in iter(stream.readline, b""):
            text = line.decode(errors="replace")
            if name == "err":
                self.err_times.append((time.monotonic() - self.started, text))
                self.err += text
            else:
                self.out += text

    def wait_for(self, pattern, where="err", seconds=30):
        """The first match of `pattern`, once it is there; None after `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = re.search(pattern, self.err if where == "err" else self.out, re.M)
            if found:
                return found
            if self.process.poll() is not None:
                time.sleep(0.2)  # the readers take the rest
                return re.search(pattern, self.err if where == "err" else self.out, re.M)
            time.sleep(0.05)
        return None

    def seconds_to(self, pattern):
        for at, line in self.err_times:
            if re.search(pattern, line):
                return at
        return None

    def finish(self, sig=None, seconds=30):
        if sig is not None and self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = "hung"
        for r in self.readers:
            r.join(5)
        return status


def own_value(box, n):
    """The value of a box's `n`th event: noise read as frames makes others."""
    return (box + 1) * 1000000 + n


def own_events(out, box):
    """How many of the box's own events --format csv --no-time printed."""
    rows = [line.split(",") for line in out.splitlines()]
    return sum(1 for r in rows if len(r) == 7 and r[0] == str(box) and r[1] == "2" and
               int(r[5]) // 1000000 == box + 1)


def wait_for_events(k, box, count=10, seconds=10):
    deadline = time.monotonic() + seconds
    while own_events(k.out, box) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return own_events(k.out, box) >= count


def finds_each_box():
    """Three boxes at 9600, 57600 and 115200 baud: each rate is found, said,
    and the events of every box then come through."""
    boxes = [Box(0, 9600), Box(1, 57600), Box(2, 115200)]
    with tempfile.TemporaryDirectory() as folder:
        args = ["--baud", "auto", "--format", "csv", "--no-time", "--record", folder + "/session"]
        for b in boxes:
            args += ["--box", f"{b.box}={b.path}"]
        k = Kqmon(args)
        for b in boxes:
            chosen = k.wait_for(rf"box {b.box} \({re.escape(b.path)}\): --baud auto chose (\d+) baud")
            check(f"box {b.box} at {b.rate}: its rate is found",
                  chosen is not None and chosen.group(1) == str(b.rate), chosen.group(0) if chosen else k.err)
        for b in boxes:
            check(f"box {b.box} at {b.rate}: its events come through", wait_for_events(k, b.box), k.out[-300:])
        status = k.finish(signal.SIGTERM)
        check("the run ends as asked", status == 0, (status, k.err))
        check("nothing frames badly once the rates are found", "frames badly" not in k.err, k.err)
        with open(folder + "/session/session.idx", "rb") as index:
            header = index.read(400).split(b"\nend\n")[0].decode()
        check("the session keeps the rate chosen (the first box's)", "\nbaud 9600\n" in header, header)
        for b in boxes:
            print(f"     box {b.box} at {b.rate}: said after "
                  f"{k.seconds_to(rf'box {b.box} .*chose'):.2f} s from kqmon's start")
    for b in boxes:
        b.close()


def waits_for_a_silent_box():
    """With --wait a box that sends nothing yet is listened to until it
    sends; then its rate is found."""
    box = Box(0, 57600, after=3)
    k = Kqmon(["--baud", "auto", "--wait", "--box", f"0={box.path}", "--format", "csv", "--no-time"])
    waiting = k.wait_for(r"box 0 .*: nothing sent yet; its rate is found once its bytes come \(--wait; Ctrl-C stops\)",
                         seconds=10)
    check("--wait: a silent line is said to be waited for", waiting is not None, k.err)
    chosen = k.wait_for(r"--baud auto chose (\d+) baud")
    check("--wait: the rate is found once the box sends", chosen and chosen.group(1) == "57600", k.err)
    check("--wait: its events come through", wait_for_events(k, 0), k.out[-300:])
    status = k.finish(signal.SIGINT)
    check("--wait: Ctrl-C ends the run", status == 0, (status, k.err))
    if chosen and waiting:
        print(f"     silent 3 s at 57600: found {k.seconds_to('chose'):.2f} s after kqmon's start")
    box.close()

    # Ctrl-C while it waits.
    box = Box(0, 57600, after=None)
    k = Kqmon(["--baud", "auto", "--wait", "--box", f"0={box.path}"])
    k.wait_for("nothing sent yet", seconds=10)
    status = k.finish(signal.SIGINT)
    check("--wait: Ctrl-C stops the wait", status == 1 and "stopped while --baud auto looked for the rate of box 0"
          in k.err, (status, k.err))
    box.close()


def start_errors():
    """No --wait: a silent line ends the start; so does a line that frames at
    no rate, with the rates tried and the best one's figures."""
    box = Box(0, 57600, after=None)
    k = Kqmon(["--baud", "auto", "--box", f"0={box.path}"])
    status = k.finish()
    check("a silent line without --wait is a start error",
          status == 1 and re.search(r"box 0 .*: nothing came in 2 s at 9600 baud, .*--wait waits until it sends",
                                    k.err), (status, k.err))
    box.close()

    box = Box(0, None)
    k = Kqmon(["--baud", "auto", "--box", f"0={box.path}"])
    status = k.finish()
    check("a line that frames at no rate is a start error naming the rates tried",
          status == 1 and re.search(r"box 0 .*: its bytes frame cleanly at no rate \(--baud auto tried 9600, "
                                    r"115200, 57600, .* and 921600\); the best, \d+ baud: \d+ bytes, \d+% noise",
                                    k.err), (status, k.err))
    box.close()

    k = Kqmon(["--baud", "auto", "--box", "0=/dev/nonexistent-kqmon-line"])
    status = k.finish()
    check("a device that is not there, without --wait", status == 1 and "(--wait waits for it)" in k.err,
          (status, k.err))


def refusals():
    """--baud auto is refused (status 2) where the rate is not the host's to
    choose."""
    with tempfile.TemporaryDirectory() as folder:
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        box = Box(0, 9600)
        cases = [
            ("a capture file", ["--box", f"1={examples}/box0.bin"], r"box 1 \(.*box0\.bin\) is a file"),
            ("a file beside a serial line", ["--box", f"0={box.path}", "--box", f"1={examples}/box0.bin"],
             r"box 1 \(.*box0\.bin\) is a file"),
            ("a pipe", ["--box", f"3={fifo}"], r"box 3 \(.*fifo\) is a pipe"),
            ("standard input", ["--box", "0=-"], r"box 0 \(-\) is standard input"),
            ("a tcp:// source", ["--box", "0=tcp://127.0.0.1:9"], r"is a network source"),
            ("an rfc2217:// source", ["--box", "0=rfc2217://127.0.0.1:9"], r"is a network source"),
            ("another kqmon's box", ["--box", "0=zmq+tcp://127.0.0.1:9"], r"is a network source"),
            ("a replay", ["--replay", examples], r"--replay reads a recording"),
        ]
        for name, args, message in cases:
            k = Kqmon(["--baud", "auto"] + args)
            status = k.finish(seconds=10)
            check(f"refused for {name}", status == 2 and re.search(message, k.err) and
                  "--baud auto tries rates on serial lines" in k.err, (status, k.err))
        box.close()


def main():
    finds_each_box()
    waits_for_a_silent_box()
    start_errors()
    refusals()
    return 1 if failures else 0


sys.exit(main())
