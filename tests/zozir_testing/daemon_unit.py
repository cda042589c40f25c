"""The daemon's unit in the systemd test bed, as the package test acts on
it and reads it: commands as root (sh), the unit's properties and
drop-ins, its daemon's starts and processes, the starter asked, and the
bed's failures to spawn the unit's processes."""

import contextlib
import os
import re
import subprocess

from zozir_harness import bed as beds
from zozir_harness import system
from . import daemons
from .debian_package import (DAEMON, DAEMON_UNIT, PACKAGE, STARTER_SOCKET, STARTER_UNIT,
                             UNIT_FILE)

# The test's own drop-ins for the admin's unit: a state, as an admin's
# own would be, over one that lifts the start limit while the states are
# asked.
DROPINS = UNIT_FILE + ".d"
STATE_DROPIN = "zz-test-state"
NO_START_LIMIT = "zz-test-no-start-limit"


def sh(script, check=True, timeout=600, cwd=None, env=None):
    """script's run by bash as root, in the system's environment (and
    env's); where check, a failure raises, with the journal's last lines."""
    done = subprocess.run(["bash", "-euc", script], cwd=cwd, capture_output=True, text=True,
                          env={"PATH": system.SYSTEM_PATH, "HOME": "/root", "LANG": "C.UTF-8",
                               **(env or {})},
                          timeout=timeout)
    if check and done.returncode != 0:
        # systemctl's "Job for ... failed" says why in the journal alone.
        journal = subprocess.run(["journalctl", "-q", "-n", "40", "--no-pager"],
                                 capture_output=True, text=True).stdout
        raise AssertionError(f"{script!r} exited with {done.returncode}:\n"
                             f"{done.stdout[-3000:]}{done.stderr[-3000:]}\n"
                             f"the journal's last lines:\n{journal}")
    return done


def spawn_failures_so_far():
    """systemd's failures to spawn a process of the daemon's unit so far:
    the bed's fault (beds.spawn_failures())."""
    return beds.spawn_failures(DAEMON_UNIT)


def ask_starter(user):
    """What the starter answers user, who connects to its socket (or why
    the connection failed); asked again, up to 3 times, where the bed
    failed to spawn the unit's process (spawn_failures_so_far())."""
    connect = ("python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); "
               f"s.settimeout(20); s.connect(\"{STARTER_SOCKET}\"); print(s.recv(600))'")
    for _ in range(3):
        failures = spawn_failures_so_far()
        done = sh(f"runuser -u {user} -- {connect}", check=False)
        if not beds.spawn_failed_since(DAEMON_UNIT, failures, timeout=0):
            break
    return done.stdout + done.stderr


# A page that gives up just short of the bound by the starter's clock (a
# launcher counts from before it connects), then another at once: what
# the second is told, within a bound, or "no answer"; "answered early"
# where the first was told anything while it waited.
GIVE_UP_THEN_ASK = """
import socket, sys, time
path, bound = sys.argv[1], float(sys.argv[2])
first = socket.socket(socket.AF_UNIX)
first.connect(path)
time.sleep(bound - 0.25)
first.setblocking(False)
try:
    first.recv(1)
    print("answered early")
    sys.exit()
except BlockingIOError:
    first.close()
second = socket.socket(socket.AF_UNIX)
second.settimeout(bound)
second.connect(path)
try:
    print(second.recv(600))
except TimeoutError:
    print("no answer")
"""


def give_up_then_ask(user, bound):
    """GIVE_UP_THEN_ASK's answer, run as user."""
    return sh(f"runuser -u {user} -- python3 -c '{GIVE_UP_THEN_ASK}' {STARTER_SOCKET} {bound}"
              ).stdout.strip()


# Connections to the starter's door, as many as the queue takes of count,
# held for seconds: prints how many it made.
HOLD_DOOR = """
import resource, socket, sys, time
path, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(path)
        held.append(s)
    except BlockingIOError:
        s.close()
print(len(held), flush=True)
time.sleep(seconds)
"""


def hold_door(user, count, seconds):
    """HOLD_DOOR run as user, in the background: its Popen."""
    return subprocess.Popen(["runuser", "-u", user, "--", "python3", "-c", HOLD_DOOR,
                             STARTER_SOCKET, str(count), str(seconds)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def pages_held_by_starter():
    """How many pages' connections the starter holds: its descriptors of
    sockets at its door, the listener aside (as /proc/net/unix flags it)."""
    pid = int(unit_property(STARTER_UNIT, "MainPID") or 0)
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd") if pid else ():
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if m := re.fullmatch(r"socket:\[(\d+)\]", target):
            inodes.add(m[1])
    with open("/proc/net/unix") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    # Num RefCount Protocol Flags Type St Inode Path
    return sum(1 for row in rows if len(row) == 8 and row[6] in inodes
               and row[7] == STARTER_SOCKET and row[3] != "00010000")


def package_units_left():
    """The package's units systemd still has, as list-units lines, but for
    one that is stopped and has no file: the bed's systemd (cgroup v1, in a
    container) at times keeps a stopped unit's cgroup realized, and so the
    unit, until later."""
    listed = sh(f"systemctl list-units --all --plain --no-legend '{PACKAGE}*'").stdout
    return [line for line in listed.splitlines()
            if line.split()[1:4] != ["not-found", "inactive", "dead"]]


def unit_property(unit, name):
    """A property of a unit, as systemctl show prints it."""
    return sh(f"systemctl show -P {name} {unit}").stdout.strip()


class StartCounter:
    """Every start of the daemon's unit, each one line that the unit writes
    before its start job ends, and so before the page is sent: while
    counting, the daemon is that line alone."""
    LOG = "/run/zozir-package-test-starts"
    # A oneshot's start job ends with its run: inactive again before the
    # page goes, so that the next page starts it again, however many pages
    # start it in a row.
    DROPIN = ("zz-test-counting", "[Unit]\nStartLimitIntervalSec=0\n"
              "[Service]\nType=oneshot\nExecStart=\n"
              f"ExecStart=+/bin/sh -c 'echo start >> {LOG}'\n")

    def runs(self):
        return system.read_text(self.LOG).splitlines() if os.path.exists(self.LOG) else []


@contextlib.contextmanager
def dropin(name, text):
    """The unit with the drop-in name saying text (None: none) while the
    block runs, stopped and reloaded as it comes and as it goes."""
    if text is None:
        yield
        return
    os.makedirs(DROPINS, exist_ok=True)
    with open(os.path.join(DROPINS, name + ".conf"), "w") as f:
        f.write(text)
    reload_stopped()
    try:
        yield
    finally:
        os.remove(os.path.join(DROPINS, name + ".conf"))
        reload_stopped()


def reload_stopped():
    """The unit as its files now say, stopped, its failures forgotten (a
    unit without a file has none to stop or forget)."""
    sh("systemctl daemon-reload")
    sh(f"{{ systemctl stop {DAEMON_UNIT} && systemctl reset-failed {DAEMON_UNIT}; }} "
       "2>/dev/null || true")


def journal_lines(when, text=""):
    """How many lines of the daemon's unit's journal since when
    (time.time()) hold text."""
    lines = sh(f"journalctl -q -o cat -u {DAEMON_UNIT} --since @{when:.3f}").stdout.splitlines()
    return sum(text in line for line in lines)


# What systemd logs for each start its start limit refuses.
REFUSED_START = "Start request repeated too quickly"


def started_since(when):
    """Whether systemd started the daemon's unit since when (time.time())."""
    return "Started " in sh(f"journalctl -q -o cat -u {DAEMON_UNIT} --since @{when:.3f}").stdout


# The example daemon's log, where the guide's unit runs it.
DAEMON_LOG = daemons.Log("/var/lib/rezad/rezad.log")


def logged_starts():
    """The daemon log's lines: all "started" ones, under the unit."""
    return [e.what for e in DAEMON_LOG.events()]


def main_process():
    """The daemon's unit's main process as (pid, start time), or None."""
    pid = int(unit_property(DAEMON_UNIT, "MainPID") or 0)
    if not pid:
        return None
    with open(f"/proc/{pid}/stat") as f:
        return pid, f.read().rsplit(")", 1)[1].split()[19]


def daemons_outside_the_unit():
    """Processes running the daemon outside its unit (the web server's,
    say): none while systemd runs."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != DAEMON:
                continue
            with open(f"/proc/{pid}/cgroup") as f:
                if f"/system.slice/{DAEMON_UNIT}" not in f.read():
                    found.append(pid)
        except OSError:
            continue
    return found
