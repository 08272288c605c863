#!/usr/bin/python3
"""kqmon@.service as the installed kqmon package has it, without systemd: its
ExecStart line, for a rig of one pseudo-terminal (made root:dialout 0660, as
a serial adapter's node is), run as its User, Group and SupplementaryGroups
in its WorkingDirectory (made as StateDirectory makes it), standard output
thrown away and standard error a pipe, as the unit has them. It records what
the line sends, writes no status line or terminal control on standard error,
stops cleanly on its KillSignal with exit status 0, and leaves a session that
replays whole, owned by the service's user. Without dialout the same line
cannot be read. Needs root and the installed package.

    check_service.py"""
import configparser
import grp
import os
import pwd
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import time
import tty

UNIT = "/lib/systemd/system/kqmon@.service"
RIG = "pkgtest"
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
        time.sleep(0.02)
    return False


unit = configparser.ConfigParser(strict=False, interpolation=None)
unit.optionxform = str
unit.read(UNIT)
service = unit["Service"]
command = shlex.split(service["ExecStart"].replace("%i", RIG))
user, group = service["User"], service["Group"]
groups = service.get("SupplementaryGroups", "").split()
workdir = service["WorkingDirectory"]
conf = f"/etc/kqmon/{RIG}.conf"
check("ExecStart reads the rig's file under /etc/kqmon", f"--config {conf}" in " ".join(command), command)
check("its user is in " + " ".join(groups), all(user in grp.getgrnam(g).gr_mem for g in groups), groups)

made_workdir = not os.path.exists(workdir)
master, slave = os.openpty()
tty.setraw(master)
line = os.ttyname(slave)
os.chown(line, 0, grp.getgrnam("dialout").gr_gid)
os.chmod(line, 0o660)
os.close(slave)
parent = os.path.join(workdir, RIG)
try:
    # As StateDirectory= makes it.
    os.makedirs(workdir, exist_ok=True)
    os.chown(workdir, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)
    os.chmod(workdir, int(service.get("StateDirectoryMode", "0755"), 8))
    with open(conf, "w") as f:
        f.write(f"# the package's test rig\nbox 0={line}\nrecord {parent}/%Y-%m-%d_%H%M%S\n")

    def run(supplementary):
        return subprocess.Popen(
            ["setpriv", f"--reuid={user}", f"--regid={group}", "--groups=" + ",".join(supplementary or [group]),
             "--"] + command, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)

    kqmon = run(groups)
    sessions = lambda: os.listdir(parent) if os.path.isdir(parent) else []
    check("the service starts a recording", wait_for(lambda: sessions() and os.path.exists(
        os.path.join(parent, sessions()[0], "session.idx"))), kqmon.poll())
    sent = b"".join(struct.pack("<BI", 0xE8 + n % 4, n) for n in range(10))
    os.write(master, sent)
    folder = os.path.join(parent, sessions()[0]) if sessions() else parent
    raw = os.path.join(folder, "box0.bin")
    check("it records what the line sends", wait_for(lambda: os.path.exists(raw) and os.path.getsize(raw) == len(sent)))
    kqmon.send_signal(getattr(signal, service.get("KillSignal", "SIGTERM")))
    try:
        _, errors = kqmon.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        kqmon.kill()
        _, errors = kqmon.communicate()
    check("it stops cleanly on " + service.get("KillSignal", "SIGTERM"), kqmon.returncode == 0,
          (kqmon.returncode, errors))
    check("its standard error holds no status line or terminal control",
          b"\r" not in errors and b"\x1b" not in errors, errors)
    check("what it recorded is the line's bytes", open(raw, "rb").read() == sent)
    owner = {pwd.getpwuid(os.stat(os.path.join(folder, f)).st_uid).pw_name for f in os.listdir(folder)}
    check(f"the session belongs to {user}", owner == {user}, owner)
    replay = subprocess.run(["kqmon", "--replay", folder, "--no-time"], capture_output=True, text=True)
    check("the session replays whole, ended cleanly", replay.returncode == 0 and replay.stderr == "" and
          replay.stdout.count("\n") == 12, (replay.stdout, replay.stderr))

    # A folder of its own: the first run's may bear the same second.
    with open(conf, "w") as f:
        f.write(f"box 0={line}\nrecord {parent}/without-dialout/%Y-%m-%d_%H%M%S\n")
    kqmon = run([])
    _, errors = kqmon.communicate(timeout=30)
    check("without dialout the line cannot be read", kqmon.returncode == 1 and b"Permission denied" in errors,
          (kqmon.returncode, errors))
finally:
    os.close(master)
    if os.path.exists(conf):
        os.remove(conf)
    shutil.rmtree(workdir if made_workdir else parent, ignore_errors=True)
print("check_service: " + ("all passed" if failures == 0 else f"{failures} failed"))
sys.exit(1 if failures else 0)
