#!/usr/bin/python3
"""kqmon.exe on a COM port under Wine: a pseudo-terminal stands in for the
port (Wine's registry maps COM9 to it in a throwaway prefix). Frames written
in pieces with pauses come out as events; SIGINT (Wine's Ctrl-C) ends the run
cleanly with every event printed and the recording equal to the bytes sent;
--list shows the port; with a stand-in for a failing read, a port that goes
away is reported, the other box goes on, and the port is opened again.

    com_port_test.py WINE_RUN KQMON_EXE KQMON_PORT_GONE_EXE
Time limits are liveness limits: a hang fails, speed is not measured."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import tty

wine_run, kqmon, port_gone = sys.argv[1:4]
failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    failures += 0 if ok else 1


def read_lines(stream_fd, count, limit):
    """Reads a pipe until `count` lines or `limit` seconds."""
    text = b""
    deadline = time.monotonic() + limit
    os.set_blocking(stream_fd, False)
    while text.count(b"\n") < count and time.monotonic() < deadline:
        try:
            chunk = os.read(stream_fd, 4096)
            if not chunk:
                break
            text += chunk
        except BlockingIOError:
            time.sleep(0.05)
    return text


work = tempfile.mkdtemp(prefix="kqmon_com_")
env = dict(os.environ, KQLIB_WINEPREFIX=os.path.join(work, "prefix"),
           WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all")
master, slave = os.openpty()
tty.setraw(slave)
pts = os.ttyname(slave)
try:
    subprocess.run([wine_run, "cmd", "/c", "exit"], env=env, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([wine_run, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM9", "/d", pts, "/f"],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, check=False)

    listed = subprocess.run([wine_run, kqmon, "--list"], env=env, capture_output=True, timeout=60)
    check("--list shows the mapped port", listed.returncode == 0 and b"COM9" in listed.stdout,
          repr(listed.stdout) + repr(listed.stderr))

    record = os.path.join(work, "rec")
    os.mkdir(record)
    run = subprocess.Popen([wine_run, kqmon, "--box", "2=COM9", "--baud", "9600", "--format", "csv",
                            "--no-time", "--stamps", "--record", record],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    header = read_lines(run.stdout.fileno(), 1, 60)
    check("kqmon.exe starts on COM9", header == b"box,kind,line,code,code_hex,value,event\n", repr(header))
    sent = b""
    pieces = [b"\x00\x0d\x0a", b"\xff\x03\x0d", b"\x11\x13", b"\xea\x7f\x0a\x1a", b"\x04",
              b"\xef\x01", b"\x00\x00\x80\x42"]
    for piece in pieces:
        os.write(master, piece)
        sent += piece
        time.sleep(0.1)
    events = read_lines(run.stdout.fileno(), 3, 20)
    expected = (b"2,4,0,1032,0x408,319884547,start\n"
                b"2,2,2,522,0x20A,68815487,event2\n"
                b"2,3,3,779,0x30B,2147483649,event3\n")
    check("frames in pieces come out as events while the port is open", events == expected, repr(events))
    run.send_signal(signal.SIGINT)
    try:
        status = run.wait(20)
    except subprocess.TimeoutExpired:
        run.kill()
        status = "hang"
    rest = run.stdout.read()
    errors = run.stderr.read()
    check("SIGINT ends kqmon.exe with status 0", status == 0, "%s %r" % (status, errors))
    check("the time stamp is printed at the end", rest == b"2,,,,,319884547,stamp\n",
          repr(rest))
    with open(os.path.join(record, "box2.bin"), "rb") as f:
        check("the recording equals the bytes sent", f.read() == sent)

    # The port goes away (the stand-in's second read fails) and comes back;
    # box 1 goes on meanwhile. Without --no-reconnect the port is opened
    # again, and what is sent then is read.
    def run_port_gone(extra):
        run = subprocess.Popen([wine_run, port_gone, "--box", "0=COM9", "--box", "1=-", "--format", "csv",
                                "--no-time"] + extra, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        read_lines(run.stdout.fileno(), 1, 60)
        os.write(master, b"\xe8\x01\x00\x00\x00")
        first = read_lines(run.stdout.fileno(), 2, 20)
        time.sleep(1)
        run.stdin.write(b"\xe9\x05\x00\x00\x00")
        run.stdin.flush()
        later = read_lines(run.stdout.fileno(), 2, 20)
        return run, first + later

    def finish(run):
        try:
            status = run.wait(20)
        except subprocess.TimeoutExpired:
            run.kill()
            status = "hang"
        return status, run.stdout.read(), run.stderr.read().decode(errors="replace")

    both = (b"0,4,0,1024,0x400,1000,start\n0,2,0,512,0x200,1,event2\n"
            b"1,4,0,1028,0x404,1000,start\n1,2,1,517,0x205,5,event2\n")
    gone, out = run_port_gone(["--no-reconnect"])
    gone.stdin.close()
    status, rest, errors = finish(gone)
    check("--no-reconnect: a port that goes away is reported by name",
          "box 0 (COM9): the port went away" in errors, errors)
    check("--no-reconnect: the other box goes on", out == both, repr(out))
    check("--no-reconnect: a port gone makes the exit status 1", status == 1, str(status))

    back, out = run_port_gone([])
    os.write(master, b"\xea\x07\x00\x00\x00")
    out += read_lines(back.stdout.fileno(), 1, 20)
    back.send_signal(signal.SIGINT)
    status, rest, errors = finish(back)
    check("a port that goes away is waited for and read again",
          "kqmon: box 0 (COM9): gone, waiting for it to come back\n" in errors and
          "kqmon: box 0: back after " in errors, errors)
    check("the other box goes on, and the port is read after it came back",
          out == both + b"0,2,2,514,0x202,7,event2\n", repr(out))
    check("a port that came back ends with status 0", status == 0, "%s %r" % (status, errors))
finally:
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, check=False)
    os.close(master)
    os.close(slave)
    subprocess.run(["rm", "-rf", work])
sys.exit(1 if failures else 0)
