#!/usr/bin/env python3
"""Delay from a file write to its event line under `edr watch`, with many idle
processes on the machine.

Runs as root and re-executes itself as the init of private pid and mount
namespaces (unshare --pid --fork --mount-proc), with tmpfs over /var/lib and
every folder the monitor watches (/tmp, /dev/shm, /var/tmp, the cron and unit
folders) and a temporary HOME, so the monitor
sees only what this script starts and nothing it does lasts. Inside it starts
IDLE idle processes (sleep), then `scanctl edr watch --report-only`, waits for
its sensors, and has one writer process drop RATE files a second into /tmp for
SECONDS seconds. The writer keeps each file open for a second after writing
it, so the monitor can name it. Every process goes when the namespace's init
(this script) ends.

With STORM above 0, a forker starts STORM idle children as fast as it can
just as the writer begins (a fork storm), which also end with the namespace.

For each dropped file: the time from just before its creation to the first
event line naming it, and the pid that line names. Prints the longest delay,
the median and 99th percentile, how many delays passed 100 ms, how many
lines named the writer, no process (pid=-1) or another process, and how many
files were credited to the writer by some line (by a line marked as found
late among them).

    sudo bench/file_event_delay.py build/bin/scanctl [IDLE 5000] [RATE 100] [SECONDS 15] [STORM 0]
"""
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def outer(argv):
    if os.geteuid() != 0:
        sys.exit("run as root: the namespaces and tmpfs mounts need it")
    scanctl = os.path.realpath(argv[1])
    cmd = ["unshare", "--pid", "--fork", "--mount-proc", "--propagation", "private",
           sys.executable, os.path.realpath(__file__), "--inside", scanctl] + argv[2:]
    sys.exit(subprocess.call(cmd))


def writer(rate, seconds, log_fd):
    """Drops a file every 1/rate s; each stays open for a second."""
    held = []
    period = 1.0 / rate
    start = time.monotonic()
    for n in range(int(rate * seconds)):
        slot = start + n * period
        delay = slot - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        path = "/tmp/drop-%05d.txt" % n
        t0 = time.monotonic()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, b"harmless text %d\n" % n)
        os.write(log_fd, b"%s %.6f\n" % (path.encode(), t0))
        held.append((t0, fd))
        while held and held[0][0] < t0 - 1.0:
            os.close(held.pop(0)[1])
    for _, fd in held:
        os.close(fd)
    os._exit(0)


def forker(count):
    """Starts count idle children as fast as it can; they pause until killed."""
    for _ in range(count):
        if os.fork() == 0:
            while True:
                signal.pause()
    while True:
        signal.pause()


def inside(argv):
    scanctl = argv[0]
    idle = int(argv[1]) if len(argv) > 1 else 5000
    rate = int(argv[2]) if len(argv) > 2 else 100
    seconds = int(argv[3]) if len(argv) > 3 else 15
    storm = int(argv[4]) if len(argv) > 4 else 0
    # /var/lib is covered before the store is made in it, so no folder is made
    # on the machine itself; then every folder the monitor watches outside the
    # home (watchedRoots() in libcore/base/locations.cpp) that the machine has.
    subprocess.check_call(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var/lib"])
    os.makedirs("/var/lib/halvane")
    for target, mode in (("/etc/cron.d", "0755"), ("/etc/cron.daily", "0755"),
                         ("/etc/systemd/system", "0755"), ("/tmp", "1777"),
                         ("/dev/shm", "1777"), ("/var/tmp", "1777")):
        if os.path.isdir(target):
            subprocess.check_call(["mount", "-t", "tmpfs", "-o", "mode=" + mode, "tmpfs",
                                   target])
    home = tempfile.mkdtemp(prefix="home-", dir="/var/lib/halvane")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data",
               XDG_DATA_DIRS=home + "/data-dirs")
    env.pop("HALVANE_RULES", None)

    sleepers = [subprocess.Popen(["sleep", "36000"], stdin=subprocess.DEVNULL)
                for _ in range(idle)]
    watch = subprocess.Popen([scanctl, "edr", "watch", "--seconds", str(seconds + 60),
                              "--report-only"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                             cwd=home)
    lines = []  # (monotonic time read, text)
    buffer = b""

    def read_for(secs):
        nonlocal buffer
        end = time.monotonic() + secs
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([watch.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(watch.stdout.fileno(), 65536)
            now = time.monotonic()
            if not chunk:
                return
            buffer += chunk
            *done, buffer = buffer.split(b"\n")
            lines.extend((now, line.decode(errors="replace")) for line in done)

    # The sensors, then time for the first look at every process.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not any("monitoring started" in t for _, t in lines):
        read_for(0.2)
    read_for(5)
    sensor = "inotify" if any("inotify filesystem fallback ACTIVE" in t for _, t in lines) \
        else "other"

    storm_pid = 0
    if storm > 0:
        storm_pid = os.fork()
        if storm_pid == 0:
            forker(storm)
    log_read, log_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(log_read)
        writer(rate, seconds, log_write)
    os.close(log_write)
    read_for(seconds + 3)
    os.waitpid(pid, 0)
    written = {}
    with os.fdopen(log_read, "rb") as log:
        for row in log.read().decode().splitlines():
            path, t0 = row.split()
            written[path] = float(t0)

    watch.send_signal(signal.SIGTERM)
    try:
        watch.wait(5)
    except subprocess.TimeoutExpired:
        watch.kill()
        watch.wait()
    for sleeper in sleepers:
        sleeper.kill()
    for sleeper in sleepers:
        sleeper.wait()
    if storm_pid:
        os.kill(storm_pid, signal.SIGKILL)
        os.waitpid(storm_pid, 0)

    first = {}
    credited = set()
    credited_in_time = set()
    first_named = {"writer": 0, "none": 0, "other": 0}
    named = {"writer": 0, "none": 0, "other": 0}
    pattern = re.compile(r"^EDR \| \[\S+\] pid=(-?\d+) .*path=(/tmp/drop-\d+\.txt)")
    for at, text in lines:
        m = pattern.search(text)
        if not m or m.group(2) not in written:
            continue
        line_pid = int(m.group(1))
        kind = "writer" if line_pid == pid else "none" if line_pid == -1 else "other"
        named[kind] += 1
        if kind == "writer":
            credited.add(m.group(2))
            if "(writer found late)" not in text:
                credited_in_time.add(m.group(2))
        if m.group(2) not in first:
            first[m.group(2)] = at
            first_named[kind] += 1
    delays = sorted((first[p] - written[p]) * 1000 for p in first)
    print("idle processes: %d, storm children: %d, file sensor: %s, %d files written in %d s, "
          "%d reported" % (idle, storm, sensor, len(written), seconds, len(first)))
    if delays:
        p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
        print("write to first line: longest %.1f ms, median %.1f ms, p99 %.1f ms, over 100 ms: %d"
              % (delays[-1], statistics.median(delays), p99, sum(d > 100 for d in delays)))
    print("lines about the files naming the writer: %d, pid=-1: %d, another process: %d"
          % (named["writer"], named["none"], named["other"]))
    print("first line of each file naming the writer: %d, pid=-1: %d, another process: %d"
          % (first_named["writer"], first_named["none"], first_named["other"]))
    print("files credited to the writer by some line: %d (only by a line found late: %d)"
          % (len(credited), len(credited - credited_in_time)))
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2:]))
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    outer(sys.argv)
