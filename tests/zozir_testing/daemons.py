"""The example daemon as the tests and scripts/serve see it: its log, read
here and nowhere else, and its processes, found by executable and start time
so that a recycled pid is never taken for one of ours.

Linux only: processes are found through /proc and signalled through pidfds.
"""

import os
import re
import select
import signal
import sys
import time

# examples/rezad.cpp writes "SECONDS.NANOSECONDS rezad[PID] EVENT".
LINE = re.compile(r"^(\d+)\.(\d{9}) rezad\[(\d+)\] (.*)$", re.M)
STARTED = "started"
ALREADY_RUNNING = re.compile(r"^already running( \(pid (\d+)\))?$")


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Event:
    def __init__(self, seconds, nanoseconds, pid, what):
        self.time = int(seconds) + int(nanoseconds) / 1e9
        self.pid, self.what = int(pid), what

    def __repr__(self):
        return f"rezad[{self.pid}] {self.what}"

    def __eq__(self, other):
        return (self.time, self.pid, self.what) == (other.time, other.pid, other.what)

    def __hash__(self):
        return hash((self.time, self.pid, self.what))


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = os.path.join(os.path.dirname(path), "rezad.lock")

    def events(self):
        return [Event(*m) for m in LINE.findall(read_text(self.path))]

    def starts(self):
        return [e for e in self.events() if e.what == STARTED]

    def already_running(self):
        return [e for e in self.events() if ALREADY_RUNNING.match(e.what)]

    def runs(self):
        """One event per daemon that ran: it started, or found one running."""
        return [e for e in self.events() if e.what == STARTED or ALREADY_RUNNING.match(e.what)]

    def wait_for_runs(self, count, timeout=10):
        """The daemon writes its line after the response may have been sent.
        Returns the runs seen by then; the caller asserts on them."""
        deadline = time.monotonic() + timeout
        while len(self.runs()) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.runs()


def _boot_seconds():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def _stat(pid):
    """(state, start time in seconds since boot), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], int(fields[19]) / os.sysconf("SC_CLK_TCK")


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe").removesuffix(" (deleted)")
    except OSError:
        return None


class Processes:
    """Processes of the given executables that started after this object
    was made: no one else's, whatever their pids."""

    def __init__(self, *executables):
        self.executables = {os.path.realpath(e) for e in executables}
        # Start times are counted in clock ticks; allow for one.
        self.since = _boot_seconds() - 0.02

    def _ours(self, pid):
        stat = _stat(pid)
        return (stat is not None and stat[0] != "Z" and stat[1] >= self.since
                and _exe(pid) in self.executables)

    def alive(self):
        return [int(p) for p in os.listdir("/proc") if p.isdigit() and self._ours(int(p))]

    def stop(self, timeout=10):
        """SIGTERM to each, then waits until all are gone. Each is checked
        again through a pidfd, which cannot come to mean another process."""
        deadline = time.monotonic() + timeout
        while True:
            pidfds = []
            for pid in self.alive():
                try:
                    fd = os.pidfd_open(pid)
                except ProcessLookupError:
                    continue
                try:
                    if self._ours(pid):
                        signal.pidfd_send_signal(fd, signal.SIGTERM)
                        pidfds.append(fd)
                        continue
                except ProcessLookupError:
                    pass  # gone between the check and the signal
                os.close(fd)
            if not pidfds:
                return
            for fd in pidfds:
                select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
                os.close(fd)
            if time.monotonic() > deadline:
                raise TimeoutError(f"daemons still alive after SIGTERM: {self.alive()}")


def main(argv):
    """python3 -m zozir_testing.daemons stop SINCE_FILE DAEMON...: for
    scripts/serve, which records its start with "mark SINCE_FILE"."""
    if len(argv) >= 2 and argv[0] == "mark":
        with open(argv[1], "w") as f:
            f.write(str(_boot_seconds()))
        return 0
    if len(argv) >= 3 and argv[0] == "stop":
        procs = Processes(*argv[2:])
        procs.since = float(read_text(argv[1]) or "0")
        procs.stop()
        return 0
    print("usage: daemons mark FILE | daemons stop FILE DAEMON...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
