#!/usr/bin/python3
"""What kqmon trusts of its ZeroMQ peers and of the places it binds and
writes keys, against real peers (python3-zmq):

- a hostile publisher (arrival times outside 1970 to 9999, sequence numbers
  that jump, wrap and go back, frames too large, one of 100 MB) read by a
  zmq+tcp:// box: each kind refused and said once, the valid bytes printed
  and recorded, the recording replays, memory stays small;
- --publish ipc://PATH onto the session replayed, the recording, a file,
  a socket in use (refused, nothing changed) and a socket nothing listens
  on (replaced);
- --make-keys: another user watching the folder never opens the secret
  key file, and a link at its place is not followed.

    peers_test.py KQMON
Time limits are liveness limits: a hang fails."""
import ctypes
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import zmq

kqmon = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
examples = os.path.join(here, "..", "..", "examples")
failures = 0
work = tempfile.mkdtemp(prefix="kqmon-peers-")
context = zmq.Context()
NOBODY = 65534


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)[:3000]), flush=True)
    failures += 0 if ok else 1


def run(args, limit=30, **kwargs):
    """kqmon run to its end; one still running after `limit` seconds is
    killed and counts as exit status None."""
    try:
        return subprocess.run([kqmon] + args, capture_output=True, timeout=limit, **kwargs)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(e.cmd, None, e.stdout or b"", e.stderr or b"")


def finish(process, limit=60):
    """Waits for `process`: (exit status, its peak resident memory in KiB)."""
    deadline = time.monotonic() + limit
    try:
        while not os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
            if time.monotonic() > deadline:
                process.kill()
                break
            time.sleep(0.05)
    except ChildProcessError:
        return process.poll(), None
    try:
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        return process.returncode, usage.ru_maxrss
    except ChildProcessError:
        return process.returncode, None


def events_of(args):
    done = run(["--format", "jsonl", "--no-time"] + args, 120)
    return done.returncode, [l for l in done.stdout.decode().splitlines() if '"event":"' in l]


def raw(seq, arrival, data, box=0):
    body = '{"box":%d,"time":"x","arrival_us":%s,"size":%d,"seq":%s}' % (box, arrival, len(data), seq)
    return [b"raw/%d" % box, body.encode(), data]


def wait_subscribed(xpub, limit=15):
    """True once a subscriber to raw/ joined the XPUB socket."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if xpub.poll(200) and xpub.recv().startswith(b"\x01raw/"):
            return True
    return False


def hostile_publisher():
    """A publisher that sends what no kqmon sends, between two halves of a
    box's bytes: only the halves get through, each fault is said once, and
    nothing it sends overflows a sum (the asan build fails on one)."""
    xpub = context.socket(zmq.XPUB)
    xpub.setsockopt(zmq.XPUB_VERBOSE, 1)
    xpub.setsockopt(zmq.SNDHWM, 0)
    port = xpub.bind_to_random_port("tcp://127.0.0.1")
    record = os.path.join(work, "hostile")
    sub = subprocess.Popen([kqmon, "--box", "0=zmq+tcp://127.0.0.1:%d/0" % port, "--record", record, "--quiet",
                            "--format", "jsonl", "--no-time"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    joined = wait_subscribed(xpub)
    check("the subscriber joins", joined)
    data = open(os.path.join(examples, "box0.bin"), "rb").read()
    half = len(data) // 2
    now = int(time.time() * 1e6)
    hello = '{"kqmon":"x","raw":true,"seq":0}'
    xpub.send_multipart([b"hello", hello.encode()])
    messages = [
        raw(0, now, data[:half]),
        raw(1, -1, b"\xe8\x01\x00\x00\x00"),
        raw(1, 2 ** 63 - 1, b"\xe8\x01\x00\x00\x00"),
        raw(1, 253402300800000000, b"\xe8\x01\x00\x00\x00"),  # 10000-01-01
        raw(1, -2 ** 63, b"\xe8\x01\x00\x00\x00"),
        raw(1, "1e9", b"\xe8\x01\x00\x00\x00"),
        raw(1, 2 ** 64, b"\xe8\x01\x00\x00\x00"),  # no int64
        raw(-5, now, b"\xe8\x01\x00\x00\x00"),
        raw(2 ** 64, now, b"\xe8\x01\x00\x00\x00"),  # no uint64
        raw(1, now, b"\xe8" * (100 * 1024)),  # larger than any kqmon sends
        [b"raw/0", b'{"seq":1,"arrival_us":%d}' % now],  # two frames
        [b"raw/01", b'{"seq":1,"arrival_us":%d}' % now, b"\xe8"],  # another topic
        # Counts that would overflow a signed sum: a jump to the top, a
        # wrap to 0, a jump, and back.
        raw(2 ** 64 - 1, now, b""),
        raw(0, now, b""),
        raw(2 ** 63 + 7, now, b""),
        raw(2 ** 63 - 2, now, b""),
    ]
    for m in messages:
        xpub.send_multipart(m)
    time.sleep(1)
    # 100 MB in one frame: dropped by ZeroMQ before it is held; the
    # subscriber connects again.
    xpub.send_multipart(raw(4, now, b"\xe8\x01\x00\x00\x00" * (20 * 1024 * 1024)))
    rejoined = wait_subscribed(xpub)
    check("the subscriber connects again after a frame of 100 MB", rejoined)
    # 1970-01-01T00:00:00Z is a time a session holds (a clock set back):
    # taken, recorded, replayed.
    xpub.send_multipart(raw(4, 0, data[half:]))
    xpub.send_multipart([b"end", b'{"published":1,"dropped":0,"seq":0}'])
    time.sleep(1.5)
    sub.send_signal(signal.SIGINT)
    code, peak = finish(sub)
    out, err = sub.stdout.read().decode(), sub.stderr.read().decode()
    xpub.close()
    printed = [l for l in out.splitlines() if '"event":"' in l]
    _, expected = events_of(["--box", "0=" + os.path.join(examples, "box0.bin")])
    check("the subscriber ends well", code == 0, (code, err))
    check("it prints the box's events from the valid messages alone", printed == expected, (printed, expected))
    for words in ("arrival_us is no time", "sequence number", "102400 bytes", "no kqmon's raw bytes"):
        check("refused and said once: " + words, err.count(words) == 1, err)
    check("the dropped connection is said once", err.count("connection to the publisher dropped") == 1, err)
    check("a jump, a wrap and a count that goes back are gaps told without overflow",
          "9223372036854775814 messages of the publisher lost" in err and
          "18446744073709551614 messages" in err and "from 9223372036854775806 again, after 9223372036854775815" in err and
          not re.search(r"-\d+ messages", err), err)
    check("no time outside 1970 to 9999 is printed", not re.search(r"[+-]\d{5,}-|\b-\d+-\d\d-", out + err),
          out + err)
    code, replayed = events_of(["--replay", record])
    check("its recording replays, with the valid bytes' events", code == 0 and replayed == expected,
          (code, replayed))
    check("peak memory stays small (%s KiB)" % peak, peak is not None and peak < 64 * 1024, peak)


def ipc_places():
    """--publish ipc://PATH never removes what is at PATH: the session
    replayed, the recording's files, a file, a socket in use are refused
    (exit 2, unchanged); a socket nothing listens on is replaced."""
    session = os.path.join(work, "session")
    shutil.copytree(examples, session)
    plain = os.path.join(work, "plain")
    with open(plain, "w") as f:
        f.write("kept\n")
    live = os.path.join(work, "live.sock")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(live)
    listener.listen()
    stale = os.path.join(work, "stale.sock")
    left = socket.socket(socket.AF_UNIX)
    left.bind(stale)
    left.close()  # bound, never listened on: as a killed program leaves it
    link = os.path.join(work, "dangling")
    os.symlink(os.path.join(work, "nowhere"), link)
    record = os.path.join(work, "rec")
    replay = ["--replay", session, "--summary", "--quiet"]
    cases = [
        (replay, os.path.join(session, "session.idx"), "is a file of the session being replayed"),
        (replay, os.path.join(session, "box1.bin"), "is a file of the session being replayed"),
        (["--box", "0=" + os.path.join(examples, "box0.bin"), "--record", record, "--quiet"],
         os.path.join(record, "box0.bin"), "is a file of the recording"),
        (["--box", "0=" + plain, "--quiet"], plain, "is the source of box 0"),
        (replay, plain, "exists"),
        (replay, live, "is a socket in use"),
        (replay, link, "exists"),
    ]
    for args, path, words in cases:
        before = os.lstat(path) if os.path.lexists(path) else None
        content = open(path, "rb").read() if before and os.path.isfile(path) else None
        done = run(["--publish", "ipc://" + path] + args)
        after = os.lstat(path) if os.path.lexists(path) else None
        unchanged = (before is None) == (after is None) and (before is None or (
            before.st_ino == after.st_ino and before.st_mode == after.st_mode)) and (
            content is None or open(path, "rb").read() == content)
        check("--publish ipc:// onto %s: refused, exit 2, left as it was" % os.path.basename(path),
              done.returncode == 2 and words in done.stderr.decode() and unchanged and not os.path.exists(record),
              (done.returncode, done.stderr, before, after))
    listener.close()
    done = run(["--publish", "ipc://" + stale] + replay)
    check("a socket nothing listens on is replaced", done.returncode == 0 and b"publishing on ipc://" in
          done.stderr, done.stderr)


class Inotify:
    """Watches a folder for files created in it (ctypes, as inotify_init1)."""
    IN_CREATE = 0x100

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(0)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), self.IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def names(self):
        data = os.read(self.fd, 4096)
        at = 0
        while at < len(data):
            _, _, _, length = struct.unpack_from("iIII", data, at)
            yield data[at + 16:at + 16 + length].rstrip(b"\0").decode()
            at += 16 + length


def watch_as_nobody(folder, ready):
    """A child process of another user that opens kqmon.key the moment it
    appears in `folder` and reads it through that descriptor until kqmon
    is done; writes what it read (or the error) to its standard output."""
    pid = os.fork()
    if pid:
        return pid
    try:
        os.setgid(NOBODY)
        os.setuid(NOBODY)
        watch = Inotify(folder)
        os.write(ready, b"1")
        for name in watch.names():
            if name == "kqmon.key":
                break
        try:
            fd = os.open(os.path.join(folder, "kqmon.key"), os.O_RDONLY)
        except OSError as e:
            os.write(1, ("refused: %s\n" % e.strerror).encode())
            os._exit(0)
        got = b""
        for _ in range(200):  # the descriptor stays readable after a chmod
            got += os.read(fd, 4096)
            if b"secret-key" in got:
                break
            time.sleep(0.01)
        os.write(1, b"read: " + got + b"\n")
    finally:
        os._exit(0)


def make_keys_race():
    """Another user watching the folder never opens the secret key file,
    however soon after its creation it tries."""
    os.chmod(work, 0o755)
    leaked, refused = [], 0
    for attempt in range(30):
        folder = os.path.join(work, "keys%d" % attempt)
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        r, w = os.pipe()
        out_r, out_w = os.pipe()
        saved = os.dup(1)
        os.dup2(out_w, 1)
        pid = watch_as_nobody(folder, w)
        os.dup2(saved, 1)
        os.close(saved)
        os.close(out_w)
        os.read(r, 1)
        run(["--make-keys", folder], preexec_fn=lambda: os.umask(0o022))
        if not os.path.exists(os.path.join(folder, "kqmon.key")):
            os.kill(pid, signal.SIGKILL)  # it would wait for ever
        os.waitpid(pid, 0)
        said = os.read(out_r, 65536).decode()
        os.close(out_r)
        os.close(r)
        os.close(w)
        if "secret-key" in said:
            leaked.append(said)
        refused += said.startswith("refused")
    check("another user never reads kqmon.key as it is made (%d of 30 opens refused)" % refused,
          not leaked and refused == 30, leaked[:1])
    check("kqmon.key is its owner's alone", os.stat(os.path.join(work, "keys0", "kqmon.key")).st_mode & 0o777 ==
          0o600)
    folder = os.path.join(work, "linked")
    os.mkdir(folder)
    target = os.path.join(work, "target")
    os.symlink(target, os.path.join(folder, "kqmon.key"))
    done = run(["--make-keys", folder], 30)
    check("a dangling link at kqmon.key is not followed: refused, nothing written", done.returncode == 1 and
          not os.path.lexists(target) and not os.path.exists(os.path.join(folder, "kqmon.pub")) and
          b"it exists" in done.stderr, (done.returncode, done.stderr))


def publishing(args, endpoint="tcp://127.0.0.1:*"):
    """kqmon publishing from a FIFO box; (process, endpoint it names, FIFO)."""
    f = os.path.join(work, "fifo%d" % len(os.listdir(work)))
    os.mkfifo(f)
    p = subprocess.Popen([kqmon, "--box", "0=" + f, "--publish", endpoint, "--publish-raw", "--format", "jsonl",
                          "--no-time"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    said, found = "", None
    for _ in range(8):  # warnings of the start may come first
        line = p.stderr.readline().decode()
        said += line
        found = re.search(r"publishing on (\S+)", line)
        if found or not line:
            break
    return p, found.group(1) if found else said, f


def feed_and_end(publisher, f, subscribers, wait=1.5):
    """Lets the subscribers join, writes box0.bin into the FIFO, ends the
    publisher; returns its (exit status, output, errors)."""
    time.sleep(wait)
    with open(f, "wb") as w:
        w.write(open(os.path.join(examples, "box0.bin"), "rb").read())
    out, err = publisher.communicate(timeout=60)
    return publisher.returncode, out.decode(), err.decode()


def stop(p):
    time.sleep(1)
    p.send_signal(signal.SIGINT)
    try:
        out, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return p.returncode, out.decode(), err.decode()


def certificates():
    """Key pairs in ZeroMQ's certificate format, as pyzmq's
    create_certificates writes them, work as --publish-key, --publish-allow,
    --subscribe-key and --publisher-key; a Python subscriber with the
    listed certificate receives, an unlisted one does not; a secret
    certificate others may read, or given where a public key belongs, is
    refused; a key in another section than curve does not count."""
    import zmq.auth
    folder = os.path.join(work, "certs")
    os.mkdir(folder)
    for name in ("server", "client", "stranger"):
        zmq.auth.create_certificates(folder, name, metadata={"owner": name})
    cert = lambda name: os.path.join(folder, name)
    _, expected = events_of(["--box", "0=" + os.path.join(examples, "box0.bin")])
    done = run(["--box", "0=" + os.path.join(examples, "box0.bin"), "--publish", "tcp://127.0.0.1:*",
                "--publish-key", cert("server.key_secret"), "--publish-allow", cert("client.key")])
    check("a secret certificate others may read is refused", done.returncode == 1 and b"chmod 600" in done.stderr,
          done.stderr)
    for name in ("server", "client", "stranger"):
        os.chmod(cert(name + ".key_secret"), 0o600)
    allow = cert("allowed")
    with open(allow, "w") as f:  # certificates put together, as .pub files are
        f.write(open(cert("client.key")).read() + open(cert("stranger.key")).read().replace("public-key", "#"))
    # The server's public certificate by another hand: CRLF lines, comments
    # after values, and a decoy key in metadata that must not count.
    decoy = zmq.curve_keypair()[0].decode()
    server_public = zmq.auth.load_certificate(cert("server.key"))[0].decode()
    handwritten = cert("server-by-hand.pub")
    with open(handwritten, "w", newline="") as f:
        f.write('#   ZeroMQ CURVE Public Certificate\r\n\r\nmetadata\r\n    public-key = "%s"\r\n'
                '    name = "rig 1"\r\ncurve\r\n    public-key = "%s"   # the server\r\n' % (decoy, server_public))
    publisher, endpoint, f = publishing(["--publish-key", cert("server.key_secret"), "--publish-allow", allow])
    if not endpoint.startswith("tcp://"):
        check("kqmon publishes with a pyzmq secret certificate and allow list", False, endpoint)
        publisher.kill()
        return
    listed = context.socket(zmq.SUB)
    unlisted = context.socket(zmq.SUB)
    for s, name in ((listed, "client"), (unlisted, "stranger")):
        s.curve_publickey, s.curve_secretkey = zmq.auth.load_certificate(cert(name + ".key_secret"))
        s.curve_serverkey = zmq.auth.load_certificate(cert("server.key"))[0]
        s.setsockopt(zmq.LINGER, 0)
        s.connect(endpoint)
        s.subscribe(b"event/")
    address = endpoint.replace("tcp://", "zmq+tcp://") + "/0"
    subscribers = [subprocess.Popen([kqmon, "--box", "0=" + address, "--format", "jsonl", "--no-time", "--quiet",
                                     "--subscribe-key", cert("client.key_secret"), "--publisher-key", pub],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                   for pub in (cert("server.key"), handwritten)]
    code, out, err = feed_and_end(publisher, f, subscribers)
    got = []
    while listed.poll(2000):
        got.append(listed.recv_multipart())
    check("kqmon publishes with a pyzmq secret certificate and allow list", code == 0, err)
    check("a pyzmq subscriber with the listed certificate receives every event",
          len(got) == len(expected) and all(m[0].startswith(b"event/") for m in got), got)
    check("one with another certificate receives nothing", not unlisted.poll(500))
    for p, name in zip(subscribers, ("pyzmq's public certificate", "a certificate written by hand")):
        _, sub_out, sub_err = stop(p)
        printed = [l for l in sub_out.splitlines() if '"event":"' in l]
        check("a kqmon subscriber with --subscribe-key a pyzmq certificate, --publisher-key " + name,
              printed == expected, (printed, sub_err))
    listed.close()
    unlisted.close()
    public_only = cert("client-public.key")
    shutil.copy(cert("client.key"), public_only)
    os.chmod(public_only, 0o600)
    for args, words in (
            (["--subscribe-key", cert("client.key_secret"), "--publisher-key", cert("server.key_secret")],
             b"holds a secret key"),
            (["--subscribe-key", public_only, "--publisher-key", cert("server.key")], b"holds no key pair")):
        done = run(["--box", "0=zmq+tcp://127.0.0.1:9/0"] + args)
        check("refused: " + " ".join(os.path.basename(a) for a in args), done.returncode == 1 and
              words in done.stderr, done.stderr)
    secrets = [open(cert(n + ".key_secret")).read().split('secret-key = "')[1][:40].encode()
               for n in ("server", "client")]
    check("no secret key in any output", not any(s in (out + err).encode() for s in secrets))


def subscribing(address, args=()):
    return subprocess.Popen([kqmon, "--box", "0=" + address, "--format", "jsonl", "--no-time", "--quiet"] +
                            list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def endpoints():
    """IPv6 addresses and host names for --publish and zmq+tcp:// boxes,
    kqmon to kqmon and with pyzmq peers; endpoints that cannot be used are
    refused naming the endpoint and why."""
    _, expected = events_of(["--box", "0=" + os.path.join(examples, "box0.bin")])
    for bind, host in (("tcp://[::1]:*", "[::1]"), ("tcp://localhost:*", "localhost")):
        publisher, endpoint, f = publishing([], bind)
        if not endpoint.startswith("tcp://"):
            check("--publish " + bind, False, endpoint)
            publisher.kill()
            continue
        port = endpoint.split(" ")[0].rsplit(":", 1)[1]
        python = context.socket(zmq.SUB)
        python.setsockopt(zmq.IPV6, 1)
        python.setsockopt(zmq.LINGER, 0)
        python.connect("tcp://%s:%s" % (host, port))
        python.subscribe(b"event/")
        second = subscribing("zmq+tcp://%s:%s/0" % (host, port))
        code, out, err = feed_and_end(publisher, f, [second])
        got = []
        while python.poll(2000):
            got.append(python.recv_multipart())
        python.close()
        _, sub_out, sub_err = stop(second)
        check("--publish %s: a pyzmq subscriber to %s gets every event" % (bind, host),
              code == 0 and len(got) == len(expected), (err, got))
        check("--publish %s: a kqmon reading zmq+tcp://%s:PORT/0 prints the publisher's events" % (bind, host),
              [l for l in sub_out.splitlines() if '"event":"' in l] == expected, (sub_out, sub_err))
    # A pyzmq publisher on [::1], read by kqmon.
    xpub = context.socket(zmq.XPUB)
    xpub.setsockopt(zmq.IPV6, 1)
    port = xpub.bind_to_random_port("tcp://[::1]")
    reader = subscribing("zmq+tcp://[::1]:%d/0" % port)
    joined = wait_subscribed(xpub)
    xpub.send_multipart(raw(0, int(time.time() * 1e6), open(os.path.join(examples, "box0.bin"), "rb").read()))
    _, out, err = stop(reader)
    xpub.close()
    check("a pyzmq publisher on [::1] is read by a zmq+tcp://[::1] box", joined and
          [l for l in out.splitlines() if '"event":"' in l] == expected, (joined, out, err))
    box0 = ["--box", "0=" + os.path.join(examples, "box0.bin")]
    cases = [
        (box0 + ["--publish", "tcp://nosuch.invalid:5556"], 1,
         "cannot publish on tcp://nosuch.invalid:5556: cannot find the address of nosuch.invalid"),
        (box0 + ["--publish", "tcp://[2001:db8::1]:5556"], 1, "cannot publish on tcp://[2001:db8::1]:5556: "),
        (box0 + ["--publish", "tcp://[::1:5556"], 2, "names no host"),
        (["--box", "0=zmq+tcp://nosuch.invalid:5556/0"], 1,
         "cannot subscribe to zmq+tcp://nosuch.invalid:5556/0: cannot find the address of nosuch.invalid"),
        (["--box", "0=zmq+tcp://[::1:5556/0"], 2, "an IPv6 address is written [ADDRESS]:PORT"),
    ]
    for args, status, words in cases:
        done = run(args)
        check("refused: " + " ".join(args[2:] if args[0] == "--box" and len(args) > 2 else args),
              done.returncode == status and words in done.stderr.decode(), (done.returncode, done.stderr))


try:
    for part in (endpoints, certificates, hostile_publisher, ipc_places, make_keys_race):
        try:
            part()
        except Exception as e:  # one part's fault must not hide the others'
            check(part.__name__ + " runs to its end", False, repr(e))
finally:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
