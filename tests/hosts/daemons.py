"""The example daemon's log, as the host tests read it: one line per start."""

import os
import re
import signal

from hostlib import read_text, wait_for

LOG = os.environ.get("ZOZIR_DAEMON_LOG", "")
START = re.compile(r"^\d+ rezad\[(\d+)\] started$", re.M)


def prepare_log():
    """Starts a fresh log, in a directory that any web server's user can write."""
    directory = os.path.dirname(LOG)
    os.makedirs(directory, exist_ok=True)
    os.chmod(directory, 0o777)
    if os.path.exists(LOG):
        os.remove(LOG)


def started():
    """Pids of every daemon started since the log was prepared, in order."""
    return [int(pid) for pid in START.findall(read_text(LOG))]


def wait_for_starts(count, timeout=10):
    """The daemon notes its start after the response may already be sent.
    Returns what was started by then; the caller asserts on the count."""
    try:
        wait_for(lambda: len(started()) >= count, timeout, f"{count} daemon starts")
    except TimeoutError:
        pass
    return started()


def running(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def stop_all():
    for pid in started():
        if running(pid):
            os.kill(pid, signal.SIGTERM)
