"""Processes: started from a clean state (clean_command), stopped as a group while
still our unreaped children (stop_group), and the processes of given
executables that a run started (Processes), found by executable and start
time so that a recycled pid is never taken for one of ours, and stopped
through pidfds, which cannot come to mean another process.

Linux only: processes are found through /proc.
"""

import os
import select
import signal
import sys
import time

# Runs a program from a clean process state: default signal dispositions,
# an empty signal mask, no descriptors beyond 0-2.
CLEAN_EXEC = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "clean-exec"))


def clean_command(argv):
    """argv, to be started from a clean process state."""
    return [sys.executable, CLEAN_EXEC, *argv]


def as_user(user, argv, group=None):
    """argv, run as user and group (user's own) with user's groups."""
    return ["setpriv", f"--reuid={user}", f"--regid={group or user}", "--init-groups", *argv]


def exited(p):
    """Whether p, our child, has ended.  It is left unreaped, so that its pid,
    and so its group's id, cannot be reused meanwhile."""
    if p.returncode is not None:
        return True
    return os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def stop_group(p, sig=signal.SIGTERM, timeout=30):
    """Stops p, our child leading a process group of its own, and the rest of
    its group, also once p itself has ended (a server's workers outlive it),
    and returns once every member is gone.  Unreaped (see exited), p holds
    its pid, and so the group's id is still ours."""
    if p.returncode is not None:
        return  # reaped: its group's id may be someone else's by now

    def gone():
        return exited(p) and not group_members(p.pid)
    for signum, seconds in ((sig, timeout), (signal.SIGKILL, 10)):
        try:
            os.killpg(p.pid, signum)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + seconds
        while not gone() and time.monotonic() < deadline:
            time.sleep(0.05)
        if gone():
            break
    p.wait()


def group_members(pgid):
    """The live processes of a process group."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(int(entry), fields=(0, 2))
            if stat is not None and stat[0] != "Z" and int(stat[1]) == pgid:
                members.append(int(entry))
    return members


def children(pid):
    """Child pids of a process of ours."""
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(c) for c in f.read().split()]
    return out


def identity(pid):
    """pid with its start time, which tells it from a later process of the
    same pid; None once it is gone."""
    stat = _stat(pid)
    return None if stat is None else (pid, stat[1])


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def rss_kib(pid):
    """pid's resident memory."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def cpu_seconds(pid):
    """The CPU time pid has used so far, user and system."""
    utime, stime = _stat(pid, (11, 12))
    return (int(utime) + int(stime)) / os.sysconf("SC_CLK_TCK")


def cpu_ns(pid):
    """The CPU time the main thread of pid has run so far, in nanoseconds
    (Linux's schedstat): finer than cpu_seconds' clock ticks."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def _boot_seconds():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def _stat(pid, fields=None):
    """(state, start time in seconds since boot), or the given fields of
    /proc/PID/stat after the name (0: state, 2: process group); None once
    it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            values = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    if fields is not None:
        return tuple(values[i] for i in fields)
    return values[0], int(values[19]) / os.sysconf("SC_CLK_TCK")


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

    def stop(self, timeout=30):
        """SIGTERM to each, again every half second until all are gone: one
        that comes while a daemon still has its host's signal dispositions
        may be lost.  Each is checked again through a pidfd, which cannot
        come to mean another process."""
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
            try:
                select.select(pidfds, [], [], 0.5)
            finally:
                for fd in pidfds:
                    os.close(fd)
            if time.monotonic() > deadline:
                left = self.alive()
                if left:
                    raise TimeoutError(f"daemons still alive {timeout} s after SIGTERM: {left}")
                return
