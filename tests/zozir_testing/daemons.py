"""The example daemon's log as the tests read it, here and nowhere else.
The daemons themselves are found and stopped by zozir_harness.processes."""

import os
import re
import time

from zozir_harness.system import read_text

# examples/rezad.cpp writes "SECONDS.NANOSECONDS rezad[PID] EVENT".
LINE = re.compile(r"(\d+)\.(\d{9}) rezad\[(\d+)\] (.*)")
STARTED = "started"
ALREADY_RUNNING = re.compile(r"^already running( \(pid (\d+)\))?$")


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
        """Every complete line; one in another format is an error, not a
        line to wait for in vain."""
        events = []
        for line in read_text(self.path).splitlines(keepends=True):
            if not line.endswith("\n"):
                break  # still being written
            match = LINE.fullmatch(line[:-1])
            if match is None:
                raise ValueError(f"{self.path}: not a line of the example daemon's: {line!r}")
            events.append(Event(*match.groups()))
        return events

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
