#!/usr/bin/python3
"""kqmon reading boxes through Debian's ser2net, which the test starts on
127.0.0.1 in front of a pseudo-terminal: frames written into the
pseudo-terminal in pieces, with 0xFF in start bytes and payloads, come out as
the events kqmon prints for the same bytes read from a file; the recording
holds the box's bytes, not the Telnet stream; the speed kqmon asks for over
RFC 2217 reaches the pseudo-terminal; ser2net stopped and started again
mid-run is a line that goes and comes back; a server that does not take the
settings, or is not there, is refused by name.

    network_test.py KQMON
KQMON is the program to run: kqmon, or a wrapper that runs kqmon.exe under
Wine. Time limits are liveness limits: a hang fails, speed is not
measured."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ser2net_server import Ser2net  # noqa: E402

kqmon = sys.argv[1]
failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)))
    failures += 0 if ok else 1


class Run:
    """kqmon running, its standard output read while it runs."""

    def __init__(self, args, stdin=subprocess.DEVNULL):
        self.process = subprocess.Popen([kqmon] + args, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.out = b""
        self.err = b""
        os.set_blocking(self.process.stdout.fileno(), False)
        os.set_blocking(self.process.stderr.fileno(), False)

    def _pump(self):
        for stream, name in ((self.process.stdout, "out"), (self.process.stderr, "err")):
            try:
                chunk = os.read(stream.fileno(), 65536)
            except BlockingIOError:
                continue
            if chunk:
                setattr(self, name, getattr(self, name) + chunk)

    def wait_for(self, predicate, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self._pump()
            if predicate(self):
                return True
            if self.process.poll() is not None:
                self._pump()
                return predicate(self)
            time.sleep(0.02)
        return False

    def lines(self, count, limit=30):
        self.wait_for(lambda r: r.out.count(b"\n") >= count, limit)
        return self.out.decode(errors="replace").splitlines()

    def stop(self, limit=30):
        self.process.send_signal(signal.SIGINT)
        return self.finish(limit)

    def finish(self, limit=30):
        try:
            self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return "hang"
        self.wait_for(lambda r: False, 0.2)
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode


def events_of(data, box, extra=()):
    """What kqmon prints for `data` read from a file as box `box`."""
    path = os.path.join(work, "oracle.bin")
    with open(path, "wb") as f:
        f.write(data)
    done = subprocess.run([kqmon, "--box", "%d=%s" % (box, path), "--format", "csv", "--no-time"] + list(extra),
                          capture_output=True, timeout=60)
    return done.stdout.decode().splitlines()


def recorded(folder, box):
    with open(os.path.join(folder, "box%d.bin" % box), "rb") as f:
        return f.read()


def send_in_pieces(server, data, pieces=(1, 3, 2, 7, 4)):
    """Writes `data` into the pseudo-terminal in uneven pieces with pauses,
    so frames and Telnet escapes are cut across reads."""
    i = 0
    n = 0
    while i < len(data):
        size = pieces[n % len(pieces)]
        os.write(server.master, data[i:i + size])
        i += size
        n += 1
        time.sleep(0.02)


# Frames with 0xFF as start byte and inside payloads, noise between them.
FRAMES = (b"\xff\xff\x01\xff\x02"      # time stamp 0x02FF01FF
          b"\x00"                      # noise
          b"\xff\x10\x20\x30\x40"      # time stamp 0x40302010
          b"\xe9\xff\xff\xff\xff"      # kind 2, line 1, value 0xFFFFFFFF
          b"\x0d\x0a"
          b"\xee\x00\xff\xfe\x7f"      # kind 3, line 2
          b"\xea\x01\x00\x00\xff")     # kind 2, line 2
MORE = b"\xef\xff\x00\xff\x00\xe8\x05\x00\x00\x00"


def wait_for_speed(server, speed, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if termios.tcgetattr(server.slave)[5] == speed:
            return True
        time.sleep(0.05)
    return False


def live_box(server, scheme, baud, speed):
    """One box through one of ser2net's ports, recorded."""
    folder = os.path.join(work, scheme)
    server.wait_idle()
    run = Run(["--box", "3=" + server.url(scheme), "--baud", str(baud), "--format", "csv", "--no-time",
               "--stamps", "--record", folder])
    check(scheme + ": kqmon starts", run.lines(1) == ["box,kind,line,code,code_hex,value,event"], run.err)
    if speed is not None:
        check(scheme + ": the speed asked for reaches the line", wait_for_speed(server, speed),
              termios.tcgetattr(server.slave)[5])
        # ser2net answered 8N1 (kqmon refuses any other answer), and the
        # line reads back so.
        cflag = termios.tcgetattr(server.slave)[2]
        check(scheme + ": the line is at 8 data bits, no parity, 1 stop bit",
              cflag & termios.CSIZE == termios.CS8 and not cflag & (termios.PARENB | termios.CSTOPB), oct(cflag))
    send_in_pieces(server, FRAMES)
    expected = events_of(FRAMES, 3, ["--stamps"])
    got = run.lines(len(expected) - 1)
    check(scheme + ": frames in pieces with 0xFF come out as events while connected", got == expected[:-1],
          "%r != %r" % (got, expected[:-1]))
    # A value by hand too: the oracle reads the same bytes without Telnet.
    check(scheme + ": an all-0xFF payload is the value 4294967295",
          "3,2,1,525,0x20D,4294967295,event2" in got, got)
    status = run.stop()
    check(scheme + ": SIGINT ends kqmon with status 0", status == 0, "%s %r" % (status, run.err))
    check(scheme + ": the time stamp is printed at the end", run.out.decode().splitlines() == expected,
          run.out.decode())
    check(scheme + ": the recording holds the box's bytes", recorded(folder, 3) == FRAMES, recorded(folder, 3))


def restart_mid_run(server):
    """ser2net goes away and comes back: a lost line, waited for."""
    folder = os.path.join(work, "restart")
    server.wait_idle()
    name = server.url("rfc2217")
    run = Run(["--box", "0=" + name, "--format", "csv", "--no-time", "--record", folder])
    run.lines(1)
    send_in_pieces(server, FRAMES)
    before = events_of(FRAMES, 0)
    run.lines(len(before))
    server.stop()
    check("restart: kqmon says the box is gone", run.wait_for(lambda r: b"gone" in r.err, 30), run.err)
    check("restart: kqmon is still running", run.process.poll() is None, run.process.returncode)
    # Bytes the line holds while no one reads it reach the server's next
    # client at once, while kqmon is still setting the line up.
    os.write(server.master, MORE[:5])
    server.start()
    check("restart: kqmon says it is back", run.wait_for(lambda r: b"back after" in r.err, 30), run.err)
    send_in_pieces(server, MORE[5:])
    expected = events_of(FRAMES + MORE, 0)
    live = run.lines(len(expected))
    status = run.stop()
    check("restart: SIGINT ends kqmon with status 0", status == 0, "%s %r" % (status, run.err))
    check("restart: the messages name the source", ("box 0 (%s)" % name).encode() in run.err, run.err)
    check("restart: events on both sides of the gap are printed", live == expected,
          "%r != %r" % (live, expected))
    check("restart: the recording holds every byte sent", recorded(folder, 0) == FRAMES + MORE,
          recorded(folder, 0))
    replay = subprocess.run([kqmon, "--replay", folder, "--format", "csv", "--no-time"], capture_output=True,
                            timeout=60)
    check("restart: --replay prints what was printed live", replay.stdout.decode().splitlines() == live,
          replay.stdout.decode())
    picture = os.path.join(work, "restart.svg")
    subprocess.run([kqmon, "--replay", folder, "--plot", picture], capture_output=True, timeout=60)
    with open(picture) as f:
        gaps = f.read().count('class="gap" data-box="0"')
    check("restart: the gap is in the session (one, drawn from the replay)", gaps == 1, gaps)
    summary = subprocess.run([kqmon, "--replay", folder, "--summary", "--format", "csv"], capture_output=True,
                             timeout=60).stdout.decode().splitlines()
    row = dict(zip(summary[0].split(","), summary[1].split(","))) if len(summary) > 1 else {}
    check("restart: the summary counts the gap", row.get("gaps") == "1", summary)


def server_lost(server):
    """ser2net goes away mid-run with --no-reconnect: the box's line is
    lost, said by name."""
    folder = os.path.join(work, "lost")
    server.wait_idle()
    name = server.url("rfc2217")
    run = Run(["--box", "0=" + name, "--format", "csv", "--no-time", "--record", folder, "--no-reconnect"])
    run.lines(1)
    send_in_pieces(server, FRAMES)
    expected = events_of(FRAMES, 0)
    live = run.lines(len(expected))
    server.stop()
    status = run.finish()
    check("lost: kqmon says so by name", ("box 0 (%s): the server closed the connection" % name).encode() in run.err,
          run.err)
    check("lost: a lost line makes the exit status 1", status == 1, status)
    check("lost: events before the loss are printed", live == expected, "%r != %r" % (live, expected))
    check("lost: the recording holds every byte sent", recorded(folder, 0) == FRAMES, recorded(folder, 0))
    server.start()


def fake_server(answers):
    """A Telnet server that agrees to everything and answers each setting
    with `answers`; returns its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        connection, _ = listener.accept()
        with connection:
            connection.sendall(b"\xff\xfd\x2c\xff\xfb\x00")  # DO COM-PORT-OPTION, WILL BINARY
            connection.settimeout(10)
            try:
                while connection.recv(4096):
                    connection.sendall(answers)
                    answers_sent[0] = True
            except OSError:
                pass
        listener.close()

    answers_sent = [False]
    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def answers(settings):
    """A server's answers to the five settings, each as (command, value)."""
    return b"".join(b"\xff\xfa\x2c" + bytes([command]) + value + b"\xff\xf0" for command, value in settings)


TAKEN_9600 = answers([(101, b"\x00\x00\x25\x80"), (102, b"\x08"), (103, b"\x01"), (104, b"\x01"), (105, b"\x01")])


def slow_server_holds_no_box():
    """A server that comes back but does not answer keeps only its own box
    waiting: another box's event is printed while kqmon's new connection is
    still open and unanswered (a kqmon that waited for the answer would give
    up and close it first)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(2)
    drop, held = threading.Event(), threading.Event()
    closed_by_kqmon = []

    def serve():
        first, _ = listener.accept()
        first.sendall(b"\xff\xfd\x2c\xff\xfb\x00")  # DO COM-PORT-OPTION, WILL BINARY
        first.recv(4096)
        first.sendall(TAKEN_9600)
        drop.wait(30)
        first.close()
        second, _ = listener.accept()
        held.set()
        second.settimeout(30)
        try:
            while second.recv(4096):
                pass
            closed_by_kqmon.append(True)
        except OSError:
            pass
        second.close()

    threading.Thread(target=serve, daemon=True).start()
    url = "rfc2217://127.0.0.1:%d" % listener.getsockname()[1]
    run = Run(["--box", "0=" + url, "--box", "1=-", "--format", "csv", "--no-time"], stdin=subprocess.PIPE)
    run.lines(1)
    drop.set()
    check("slow server: the box is gone", run.wait_for(lambda r: b"gone" in r.err, 30), run.err)
    check("slow server: kqmon connects again", held.wait(30))
    run.process.stdin.write(b"\xe9\x05\x00\x00\x00")
    run.process.stdin.flush()
    printed = run.wait_for(lambda r: b"1,2,1,517" in r.out, 30)
    check("slow server: the other box's event is printed while the server is silent",
          printed and not closed_by_kqmon, "%r %r" % (run.out, closed_by_kqmon))
    run.process.stdin.close()
    run.stop()
    listener.close()


def flooding_server(clients):
    """A Telnet server for as many clients as `clients` has letters: "f" is
    sent the box's bytes without end and no answer to the settings; "a" is
    answered as a serial server does and sent one event, then closed after
    half a second (the line goes away); "s" the same, but kept until kqmon
    closes it. Returns its URL."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(2)
    flood = b"\xe8\x01\x02\x03\x04" * 13107  # 64 KiB less a byte, no Telnet command

    def serve():
        for kind in clients:
            client, _ = listener.accept()
            with client:
                client.sendall(b"\xff\xfd\x2c\xff\xfb\x00")  # DO COM-PORT-OPTION, WILL BINARY
                try:
                    while kind == "f":
                        client.sendall(flood)
                    client.recv(4096)
                    client.sendall(TAKEN_9600 + b"\xea\x07\x00\x00\x00")
                    if kind == "a":
                        time.sleep(0.5)
                        continue
                    client.settimeout(30)
                    while client.recv(4096):
                        pass
                except OSError:
                    pass
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return "rfc2217://127.0.0.1:%d" % listener.getsockname()[1]


def peak_rss_mib(process):
    """Waits for `process` to end; its exit status and peak resident memory."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, usage.ru_maxrss / 1024


def flood_before_set_up():
    """A server that sends the box's bytes before it has answered the line
    settings is given 64 KiB: past that, at the start kqmon refuses it by
    name; later, it is a line lost again, said why and tried again. Memory
    stays small either way (kept without bound, it grew by hundreds of MB
    in the set-up time)."""
    url = flooding_server("f")
    start = subprocess.Popen([kqmon, "--box", "0=" + url], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = start.stderr.read()
    status, peak = peak_rss_mib(start)
    check("flooding server at the start: refused by name, exit status 1",
          status == 1 and ("cannot use %s: the server sent more than 64 KiB before the line was set up" % url).encode()
          in err, (status, err))
    check("flooding server at the start: memory stays small", peak < 64, "%.0f MiB" % peak)

    url = flooding_server("affs")
    run = Run(["--box", "0=" + url, "--format", "csv", "--no-time"])
    back = run.wait_for(lambda r: b"back after" in r.err, 30)
    said = ("box 0: cannot use %s: the server sent more than 64 KiB before the line was set up; trying again"
            % url).encode()
    check("flooding server on reconnecting: said why, once, and tried again until it was back",
          back and run.err.count(said) == 1, run.err)
    check("flooding server on reconnecting: the box is read again",
          run.wait_for(lambda r: r.out.count(b"0,2,2,514") == 2, 30), run.out)
    run.process.send_signal(signal.SIGINT)
    status, peak = peak_rss_mib(run.process)
    check("flooding server on reconnecting: memory stays small", peak < 64, "%.0f MiB" % peak)


def endless_subnegotiation():
    """A server that, once the line is set up and an event sent, begins a
    subnegotiation it never ends: what follows is not the box's, and kqmon
    says so and ends the box (it swallowed every later byte in silence)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    ended = threading.Event()

    def serve():
        client, _ = listener.accept()
        with client:
            client.sendall(b"\xff\xfd\x2c\xff\xfb\x00")  # DO COM-PORT-OPTION, WILL BINARY
            client.recv(4096)
            client.sendall(TAKEN_9600 + b"\xea\x07\x00\x00\x00")
            client.sendall(b"\xff\xfa\x2c" + b"\xe8\x01\x02\x03\x04" * 2000)  # IAC SB, never IAC SE
            ended.wait(60)
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    url = "rfc2217://127.0.0.1:%d" % listener.getsockname()[1]
    try:
        done = subprocess.run([kqmon, "--box", "0=" + url, "--format", "csv", "--no-time"], capture_output=True,
                              timeout=30)
    except subprocess.TimeoutExpired as e:
        done = e
    ended.set()
    said = ("box 0 (%s): the line cannot be set up: the server began a subnegotiation (IAC SB) and sent more "
            "than 4096 bytes without ending it (IAC SE)" % url).encode()
    check("endless subnegotiation: said, and the box ends with exit status 1",
          getattr(done, "returncode", None) == 1 and said in (done.stderr or b""), done)
    check("endless subnegotiation: only the event before it is printed",
          [line for line in (done.stdout or b"").splitlines()[1:] if not line.endswith(b",start")]
          == [b"0,2,2,514,0x202,7,event2"], done.stdout)


def refusals():
    taken_but_speed = answers([(101, b"\x00\x00\x4b\x00"), (102, b"\x08"), (103, b"\x01"), (104, b"\x01"),
                               (105, b"\x01")])
    port = fake_server(taken_but_speed)
    url = "rfc2217://127.0.0.1:%d" % port
    done = subprocess.run([kqmon, "--box", "0=" + url, "--baud", "9600"], capture_output=True, timeout=60)
    check("a server that does not take the speed is refused by name",
          done.returncode == 1 and ("cannot configure %s as a serial line: the server did not take speed 9600"
                                    % url).encode() in done.stderr, done)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    url = "tcp://127.0.0.1:%d" % closed
    done = subprocess.run([kqmon, "--box", "2=" + url], capture_output=True, timeout=60)
    check("no server there: kqmon does not start", done.returncode == 1 and
          ("cannot connect to %s" % url).encode() in done.stderr, done)


work = tempfile.mkdtemp(prefix="kqmon_net_")
try:
    with Ser2net(work) as server:
        live_box(server, "rfc2217", 19200, termios.B19200)
        live_box(server, "tcp", 19200, None)
        url = server.url("tcp")
        twice = subprocess.run([kqmon, "--box", "0=" + url, "--box", "1=" + url], capture_output=True, timeout=60)
        check("one server port for two boxes is refused",
              twice.returncode == 1 and ("cannot read %s for box 1: it is already the source of box 0" % url).encode()
              in twice.stderr, twice)
        server.wait_idle()
        wrong = server.url("tcp").replace("tcp://", "rfc2217://")
        silent = subprocess.run([kqmon, "--box", "0=" + wrong], capture_output=True, timeout=60)
        check("a raw port given as rfc2217:// is refused after a few seconds",
              silent.returncode == 1 and ("cannot configure %s as a serial line: the server did not answer the "
                                          "COM-PORT-OPTION within 5 s" % wrong).encode() in silent.stderr, silent)
        restart_mid_run(server)
        server_lost(server)
    refusals()
    slow_server_holds_no_box()
    flood_before_set_up()
    endless_subnegotiation()
finally:
    subprocess.run(["rm", "-rf", work])
sys.exit(1 if failures else 0)
