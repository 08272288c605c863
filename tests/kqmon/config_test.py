#!/usr/bin/python3
"""kqmon --config FILE: the options of a run, one a line.

A run from a config file with two pseudo-terminal boxes at 115200 baud and a
dated recording prints, sets and records what the same options on the
command line do; options on the command line replace the file's; lines kqmon
cannot use are refused (exit status 2) with the file and line number.

    config_test.py KQMON"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

kqmon = sys.argv[1]
failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), flush=True)
    failures += 0 if ok else 1


def wait_for(what, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if what():
            return True
        time.sleep(0.01)
    return False


def frames(box):
    return b"".join(struct.pack("<BI", 0xE8 + n % 4, box * 1000 + n) for n in range(12))


def run_rig(masters, args, parent):
    """kqmon with `args`, sent each box's frames, stopped with SIGTERM: what it
    printed, the speed it set on each line, and the session folder it made."""
    before = set(os.listdir(parent))
    proc = subprocess.Popen([kqmon] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    made = lambda: set(os.listdir(parent)) - before
    wait_for(lambda: made() and os.path.exists(os.path.join(parent, *made(), "session.idx")))
    speeds = [termios.tcgetattr(m)[4] for m in masters]
    for box, m in enumerate(masters):
        os.write(m, frames(box))
    folder = os.path.join(parent, *made()) if made() else None
    wait_for(lambda: all(os.path.exists(os.path.join(folder, f"box{b}.bin")) and
                         os.path.getsize(os.path.join(folder, f"box{b}.bin")) == len(frames(b)) for b in (0, 1)))
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=20)
    return proc.returncode, out, err, speeds, folder


def header(folder):
    """The index's header, less the lines that differ from run to run."""
    with open(os.path.join(folder, "session.idx"), "rb") as f:
        text = f.read().split(b"\nend\n")[0].decode()
    return [line for line in text.splitlines() if not line.startswith("start ")]


def main():
    work = tempfile.mkdtemp(prefix="kqmon-config-")
    masters, slaves = [], []
    for _ in range(2):
        m, s = os.openpty()
        tty.setraw(m)
        masters.append(m)
        slaves.append(s)
    paths = [os.ttyname(s) for s in slaves]
    # Only kqmon has the lines open (it warns of any other program).
    for s in slaves:
        os.close(s)
    try:
        conf = os.path.join(work, "rig.conf")
        with open(conf, "w") as f:
            f.write(f"""# rig 1: two boxes
box 0={paths[0]}
  box 1={paths[1]}

baud 115200
record {work}/config/%Y-%m-%d_%H%M%S
format jsonl
note subject 7, run 2 # kept as written
no-time
""")
        os.mkdir(os.path.join(work, "config"))
        os.mkdir(os.path.join(work, "line"))
        a = run_rig(masters, ["--config", conf], os.path.join(work, "config"))
        b = run_rig(masters, [f"--box=0={paths[0]}", f"--box=1={paths[1]}", "--baud", "115200",
                                      "--record", f"{work}/line/%Y-%m-%d_%H%M%S", "--format", "jsonl",
                                      "--note", "subject 7, run 2 # kept as written", "--no-time"],
                    os.path.join(work, "line"))
        check("the run from the config file ends cleanly", a[0] == 0 and a[2] == "", a[2])
        check("the run from the command line ends cleanly", b[0] == 0 and b[2] == "", b[2])
        check("both print the same events", a[1] == b[1] and a[1].count('"event":"event2"') == 24, (a[1], b[1]))
        check("both set the lines to 115200 baud", a[3] == b[3] == [termios.B115200] * 2, (a[3], b[3]))
        check("the config's recording is named by its date pattern",
              a[4] and re.fullmatch(r"\d{4}-\d\d-\d\d_\d{6}", os.path.basename(a[4])), a[4])
        check("both record the same header", header(a[4]) == header(b[4]), (header(a[4]), header(b[4])))
        for box in (0, 1):
            name = f"box{box}.bin"
            same = open(os.path.join(a[4], name), "rb").read() == open(os.path.join(b[4], name), "rb").read()
            check(f"both record the same {name}", same)

        # The command line wins, for every value of a repeatable option too.
        sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
        with open(conf, "w") as f:
            f.write(f"box 0={sample}/box0.bin\nbox 4={sample}/box4.bin\nformat csv\nno-time\n")
        r = subprocess.run([kqmon, "--config", conf, "--format", "jsonl", f"--box=1={sample}/box1.bin"],
                           capture_output=True, text=True)
        check("options on the command line replace the file's", r.returncode == 0 and r.stdout.startswith("{")
              and '"box":0' not in r.stdout and '"box":1' in r.stdout and r.stderr == "",
              (r.returncode, r.stdout[:200], r.stderr))

        cases = [
            ("box 0=a\nfrob 1\n", 2, "unknown option 'frob'"),
            ("# a comment\n\n  baud\n", 3, "baud needs a value (RATE)"),
            ("quiet yes\n", 1, "quiet takes no value"),
            ("box 0=a\n# a comment\n\nbaud 9600\nbaud 9600\n", 5, "baud is given twice (first on line 4)"),
            ("quiet\nquiet\n", 2, "quiet is given twice (first on line 1)"),
            ("--baud 9600\n", 1, "options are written without their dashes here ('baud 9600')"),
            ("box 0=a\nbaud fast\n", 2, "--baud must be a number: 'fast'"),
            ("box 0=a\nbox 0=b\n", 2, "box 0 is given twice"),
            ("box 0=a\nbox 7=b\n", 2, "box number 7 is outside 0 to 4"),
            ("config other.conf\n", 1, "config is for the command line"),
            ("box 0=a\nhelp\n", 2, "help is for the command line"),
        ]
        for text, line, message in cases:
            with open(conf, "w") as f:
                f.write(text)
            r = subprocess.run([kqmon, "--config", conf], capture_output=True, text=True)
            expected = f"{conf}:{line}: {message}"
            check(f"refused: {text.splitlines()[-1]!r} on line {line}",
                  r.returncode == 2 and expected in r.stderr and r.stdout == "", (r.returncode, r.stderr))
        r = subprocess.run([kqmon, "--config", os.path.join(work, "none.conf")], capture_output=True, text=True)
        check("a config file that is not there is refused", r.returncode == 2 and
              "cannot read --config" in r.stderr and "No such file" in r.stderr, r.stderr)
        r = subprocess.run([kqmon, "--config", conf, "--config", conf], capture_output=True, text=True)
        check("--config twice is refused", r.returncode == 2 and "--config is given twice" in r.stderr, r.stderr)
    finally:
        for fd in masters:
            os.close(fd)
        shutil.rmtree(work, ignore_errors=True)
    print("config_test: " + ("all passed" if failures == 0 else f"{failures} failed"))
    sys.exit(1 if failures else 0)


main()
