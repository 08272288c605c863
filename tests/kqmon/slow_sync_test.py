"""A disk whose syncs are slow (each fdatasync 300 ms longer, by
slow_sync_shim) does not hold up kqmon's reading: a pseudo-terminal box
written every 10 ms is recorded with arrival times that show no gap the
writer did not make. The once-a-second sync of each recording file runs
aside from the read loop; a sync on the loop would hold every byte that
arrives meanwhile and stamp it late, leaving a gap of 300 ms and more.
    slow_sync_test.py KQMON SHIM"""
import datetime
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

kqmon, shim = sys.argv[1:3]


def main():
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "s")
        master, slave = os.openpty()
        env = dict(os.environ, LD_PRELOAD=shim)
        # A sanitizer's runtime wants to be loaded first; the shim is loaded before it.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        kq = subprocess.Popen([kqmon, "--box", "0=" + os.ttyname(slave), "--record", folder, "--quiet"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        written = []
        try:
            time.sleep(0.5)  # kqmon opens the box
            for i in range(350):  # 3.5 s: three syncs of each file at least
                os.write(master, bytes([0xE8, i & 0x7F, 0, 0, 0]))
                written.append(time.monotonic())
                time.sleep(0.01)
            time.sleep(0.3)
            kq.send_signal(signal.SIGINT)
            _, err = kq.communicate(timeout=60)
        finally:
            if kq.poll() is None:
                kq.kill()
            os.close(master)
            os.close(slave)
        if kq.returncode != 0:
            sys.exit("kqmon failed (%s): %s" % (kq.returncode, err))
        replay = subprocess.run([kqmon, "--replay", folder, "--format", "jsonl", "--time", "utc"],
                                capture_output=True, text=True, check=True)
    times = [datetime.datetime.fromisoformat(json.loads(line)["time"].replace("Z", "+00:00"))
             for line in replay.stdout.splitlines()]
    if len(times) < 300:
        sys.exit("FAIL: %d events recorded of %d written" % (len(times), len(written)))
    recorded = max((b - a).total_seconds() for a, b in zip(times, times[1:]))
    wrote = max(b - a for a, b in zip(written, written[1:]))
    print("largest gap: recorded %.0f ms, written %.0f ms" % (recorded * 1000, wrote * 1000))
    # A liveness bound, not a speed one: far below a sync's 300 ms, and
    # above any pause of the writer itself on a loaded machine.
    if recorded > max(0.15, wrote + 0.1):
        sys.exit("FAIL: a gap of %.0f ms the writer did not make (largest of its own %.0f ms): "
                 "the read loop waited for a sync" % (recorded * 1000, wrote * 1000))


main()
