"""Debian's ser2net in front of a pseudo-terminal, for kqmon's network
sources: one RFC 2217 (Telnet) port and one raw TCP port on 127.0.0.1,
both serving the same pseudo-terminal, run unprivileged with a
configuration of its own.

    with Ser2net(work_dir) as server:
        os.write(server.master, frame)          # what the box sends
        termios.tcgetattr(server.slave)         # the line as the server set it
        server.stop(); server.start()           # the server goes away and comes back
"""
import os
import signal
import socket
import subprocess
import time
import tty

SER2NET = "/usr/sbin/ser2net"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port, seen without connecting
    (a connection would make ser2net open the line)."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(line.split()[1] == wanted and line.split()[3] == "0A" for line in table.readlines()[1:])


class Ser2net:
    def __init__(self, work, baud=9600):
        self.work = work
        self.baud = baud
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_inheritable(self.master, False)
        os.set_inheritable(self.slave, False)
        self.pts = os.ttyname(self.slave)
        self.process = None
        self.telnet_port = self.raw_port = None

    def start(self, attempts=5):
        """Starts ser2net, on the ports it had before when it had some (the
        clients come back to them), and waits until both ports listen."""
        fresh = self.telnet_port is None
        for _ in range(attempts):
            if fresh:
                self.telnet_port, self.raw_port = free_port(), free_port()
            config = os.path.join(self.work, "ser2net.yaml")
            line = "serialdev,%s,%dn81,local" % (self.pts, self.baud)
            with open(config, "w") as f:
                f.write("%%YAML 1.1\n---\n"
                        "connection: &telnet\n"
                        "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                        "  connector: %s\n"
                        "connection: &raw\n"
                        "  accepter: tcp,127.0.0.1,%d\n"
                        "  connector: %s\n" % (self.telnet_port, line, self.raw_port, line))
            self.process = subprocess.Popen(
                [SER2NET, "-n", "-u", "-c", config, "-P", os.path.join(self.work, "ser2net.pid")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None:
                if listening(self.telnet_port) and listening(self.raw_port):
                    return
                time.sleep(0.05)
            # A fresh port taken by someone else meanwhile: try others.
            self.stop()
            time.sleep(0.5)
        raise RuntimeError("ser2net did not start listening")

    def stop(self):
        """Ends ser2net (it may take a few seconds to end on SIGTERM)."""
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        self.process = None

    def holds_line(self):
        """Whether ser2net has the pseudo-terminal open (a client is, or was
        until just now, connected)."""
        fds = "/proc/%d/fd" % self.process.pid
        try:
            return any(os.readlink(os.path.join(fds, fd)) == self.pts for fd in os.listdir(fds))
        except FileNotFoundError:
            return False

    def wait_idle(self, limit=20):
        """Waits until ser2net has let go of the line after its last client:
        until then a new client is turned away ("Port's device already in
        use" on the raw port, a reset on the RFC 2217 one)."""
        deadline = time.monotonic() + limit
        while self.holds_line():
            if time.monotonic() > deadline:
                raise RuntimeError("ser2net still holds %s" % self.pts)
            time.sleep(0.05)

    def url(self, scheme):
        return "%s://127.0.0.1:%d" % (scheme, self.telnet_port if scheme == "rfc2217" else self.raw_port)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        os.close(self.master)
        os.close(self.slave)
