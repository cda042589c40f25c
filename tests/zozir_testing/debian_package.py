"""The Debian package as the package test meets it: what it installs,
where, and the states of the daemon's unit (or of the package's starter)
that its pages are asked in, each a row of STATES with what every page
must then say."""

import dataclasses

from zozir_harness.system import build_fact
from . import pages

PACKAGE = "zozir-urevi"
DAEMON_UNIT = build_fact("ZOZIR_DAEMON_UNIT")
START_BOUND = int(build_fact("ZOZIR_START_BOUND_SECONDS"))
DAEMON = "/usr/libexec/rezad"  # where the guide's steps put the example daemon
UNIT_FILE = f"/etc/systemd/system/{DAEMON_UNIT}"
LAUNCHER = "/usr/lib/cgi-bin/zozir_urevi"  # where the package and README's install put it
# The package's starter: its program, units, user, and the polkit rule
# that lets that user start the daemon's unit.
STARTER = "/usr/libexec/" + build_fact("ZOZIR_STARTER_LIBEXEC")
STARTER_SOCKET = build_fact("ZOZIR_STARTER_SOCKET")
STARTER_SOCKET_UNIT = f"{PACKAGE}.socket"
STARTER_UNIT = f"{PACKAGE}.service"
STARTER_USER = build_fact("ZOZIR_STARTER_USER")
POLKIT_RULE = f"/usr/share/polkit-1/rules.d/{PACKAGE}.rules"
# Before 1.1.0, pages started the daemon's unit through this path unit,
# which watched this file.
OLD_PATH_UNIT = f"{PACKAGE}-rezad.path"
OLD_TRIGGER = f"/run/{PACKAGE}/start"

# A daemon that fails once it has run a while: its start is done, and the
# unit, failed, stays loaded with its count of starts.
FAILS_AFTER_A_WHILE = "/bin/sh -c 'sleep 0.5; exit 1'"
# A drop-in whose start is still in flight when every page has given up.
SLOW_START = "[Service]\nExecStartPre=/bin/sleep 30\n"
# A unit of the test's that stops the daemon's.
STOPPER = "zz-test-stopper.service"


def unit_said(text):
    """The launcher's line of what the starter said of the daemon's unit."""
    return f"zozir_urevi: {DAEMON_UNIT}: {text}"


def cannot_start(why):
    return f"zozir_urevi: cannot start {DAEMON_UNIT}: {why}"


def cannot_reach_starter(why):
    return f"zozir_urevi: cannot reach the starter at {STARTER_SOCKET}: {why}"


NOT_STARTED_IN_TIME = unit_said(f"not started within {START_BOUND} s")
ENDED_CLEANLY = unit_said("ended at once (success, status 0): "
                          "a daemon that forks itself away wants Type=forking")


@dataclasses.dataclass(frozen=True)
class State:
    """A state of the daemon's unit or of the package's starter, and what
    every page of a burst must then say: the page, and the launcher's line
    (None: none), or one of also; where started_too, a page may also say
    running, where a start ran: the state races it, and the starter's read
    may come before the daemon ends (under load, seen for one that ended
    0.1 s after its start)."""
    what: str
    page: bytes
    line: str | None
    also: tuple[str, ...] = ()
    dropin: str | None = None  # a drop-in for the unit, as an admin's own
    make: str | None = None    # a command that makes the state
    undo: str | None = None    # and one that undoes it
    started_too: bool = False
    slow: bool = False         # every page waits the bound out


# Two states the floods ask in, each a row of STATES.
PRE_STEP_FAILING = State("its ExecStartPre= failing", pages.FAILURE_DOCUMENT,
                         unit_said("start failed at ExecStartPre= (status 1)"),
                         dropin="[Service]\nExecStartPre=/bin/false\n")
# Once the start is older than the bound, a page that comes is told so at
# once: a burst through nginx's few workers ends soon after it.
STILL_STARTING = State("still starting at the bound", pages.FAILURE_DOCUMENT, NOT_STARTED_IN_TIME,
                       dropin=SLOW_START, undo=f"systemctl stop {DAEMON_UNIT}")

STATES = (
    State("its program missing", pages.FAILURE_DOCUMENT,
          unit_said("start failed (exit-code, status 203)"),
          dropin="[Service]\nExecStart=\nExecStart=/nonexistent/rezad\n"),
    State("its program not executable by its user", pages.FAILURE_DOCUMENT,
          unit_said("start failed (exit-code, status 203)"),
          make=f"chmod 0700 {DAEMON}", undo=f"chmod 0755 {DAEMON}"),
    State("its User= no such user", pages.FAILURE_DOCUMENT,
          unit_said("start failed (exit-code, status 217)"),
          dropin="[Service]\nDynamicUser=no\nUser=zozir-package-test-nobody\n"),
    # "-": that step's failure is no cause; the missing program is.
    State("an ignored step failing, its program missing", pages.FAILURE_DOCUMENT,
          unit_said("start failed (exit-code, status 203)"),
          dropin="[Service]\nExecStartPre=-/bin/false\nExecStart=\nExecStart=/nonexistent/rezad\n"),
    State("its working directory missing", pages.FAILURE_DOCUMENT,
          unit_said("start failed (exit-code, status 200)"),
          dropin="[Service]\nWorkingDirectory=/nonexistent\n"),
    PRE_STEP_FAILING,
    State("its ExecStartPost= failing", pages.FAILURE_DOCUMENT,
          unit_said("start failed at ExecStartPost= (status 1)"),
          dropin="[Service]\nExecStartPost=/bin/false\n"),
    State("a condition unmet", pages.FAILURE_DOCUMENT,
          unit_said("start skipped: a condition is not met"),
          dropin="[Unit]\nConditionPathExists=/nonexistent\n"),
    State("its ExecCondition= saying no", pages.FAILURE_DOCUMENT,
          unit_said("start skipped: a condition is not met"),
          dropin="[Service]\nExecCondition=/bin/false\n"),
    State("a daemon that exits 1 as soon as it runs", pages.FAILURE_DOCUMENT,
          unit_said("ended at once (exit-code, status 1)"),
          dropin="[Service]\nExecStart=\nExecStart=/bin/sh -c 'sleep 0.1; exit 1'\n",
          started_too=True),
    STILL_STARTING,
    # The admin's limit: one start, which fails once it runs, and the
    # pages' is one too many.
    State("the start limit hit", pages.FAILURE_DOCUMENT,
          unit_said("start refused: start limit hit"),
          dropin="[Unit]\nStartLimitIntervalSec=1h\nStartLimitBurst=1\n"
          f"[Service]\nExecStart=\nExecStart={FAILS_AFTER_A_WHILE}\n",
          make=f"systemctl start {DAEMON_UNIT}; timeout 30 sh -c "
          f"'until systemctl -q is-failed {DAEMON_UNIT}; do sleep 0.1; done'"),
    State("no unit", pages.FAILURE_DOCUMENT,
          cannot_start(f"Unit {DAEMON_UNIT} not found"),
          make=f"mv {UNIT_FILE} /run/{DAEMON_UNIT}.away && systemctl daemon-reload",
          undo=f"mv /run/{DAEMON_UNIT}.away {UNIT_FILE}"),
    # An edit that systemd does not load as written.
    State("a bad unit file setting", pages.FAILURE_DOCUMENT,
          cannot_start(f"Unit {DAEMON_UNIT} has a bad unit file setting"),
          dropin="[Service]\nExecStart=\n"),
    # Not running as the page is answered, however cleanly it ended.
    State("a daemon that ends at once, cleanly", pages.FAILURE_DOCUMENT, ENDED_CLEANLY,
          dropin="[Service]\nExecStart=\nExecStart=/bin/true\n"),
    # Its child ends soon by itself: where the bed cannot kill a cgroup,
    # the unit would stay deactivating, and the next start wait on it.
    State("a daemon that forks itself away under Type=exec", pages.FAILURE_DOCUMENT,
          ENDED_CLEANLY, dropin="[Service]\nExecStart=\nExecStart=/bin/sh -c 'sleep 0.2 & exit 0'\n"),
    # root's stop queued as each start ends ("+": as root): the start is
    # done, the unit stopped before the page is answered, or the stop came
    # first and took the start's place.
    State("stopped by root as it starts", pages.FAILURE_DOCUMENT,
          unit_said("ended at once (success, signal 15)"), also=(unit_said("start canceled"),),
          dropin=f"[Service]\nExecStartPost=+/bin/sh -c 'systemctl --no-block stop {DAEMON_UNIT} &'\n"),
    # root's stop, slow to end, as pages come: it wins, where a start that
    # replaced its job would cancel it.
    State("being stopped by root, slowly", pages.FAILURE_DOCUMENT,
          cannot_start(f"Transaction for {DAEMON_UNIT}/start is destructive"),
          dropin="[Service]\nExecStop=/bin/sleep 30\n",
          make=f"systemctl start {DAEMON_UNIT} && systemctl --no-block stop {DAEMON_UNIT} && "
          f"timeout 30 sh -c 'until systemctl show -P ActiveState {DAEMON_UNIT} "
          "| grep -qx deactivating; do sleep 0.1; done'",
          undo=f"systemctl kill --kill-whom=control -s KILL {DAEMON_UNIT} && "
          f"systemctl stop {DAEMON_UNIT}"),
    # polkitd rereads its rules when they change, in its own time: its
    # restart has them read before it answers.
    State("polkit's rule gone", pages.FAILURE_DOCUMENT,
          cannot_start("Interactive authentication required"),
          make=f"mv {POLKIT_RULE} /run/{PACKAGE}.rules.away && systemctl restart polkit",
          undo=f"mv /run/{PACKAGE}.rules.away {POLKIT_RULE} && systemctl restart polkit"),
    State("the starter's socket stopped", pages.FAILURE_DOCUMENT,
          cannot_reach_starter("No such file or directory"),
          make=f"systemctl stop {STARTER_SOCKET_UNIT} {STARTER_UNIT}",
          undo=f"systemctl start {STARTER_SOCKET_UNIT}"),
    # As where the server runs CGI in another group than the socket's.
    State("the starter's socket closed to the CGI's group", pages.FAILURE_DOCUMENT,
          cannot_reach_starter("Permission denied"),
          make=f"chmod 0600 {STARTER_SOCKET}", undo=f"chmod 0660 {STARTER_SOCKET}"),
    State("the starter hung", pages.FAILURE_DOCUMENT, NOT_STARTED_IN_TIME,
          make=f"systemctl start {STARTER_UNIT} && "
          f"systemctl kill --kill-whom=main -s STOP {STARTER_UNIT}",
          undo=f"systemctl kill --kill-whom=main -s CONT {STARTER_UNIT}", slow=True),
    # root stopping it as pages start it: a start that ran on says
    # running, one that root's stop cancelled, outran or ended says so.
    State("stopped in a loop", pages.FAILURE_DOCUMENT, unit_said("start canceled"),
          also=(cannot_start(f"Transaction for {DAEMON_UNIT}/start is destructive"),
                unit_said("ended at once (success, signal 15)")),
          started_too=True,
          make=f"systemd-run -q --unit={STOPPER} /bin/sh -c "
          f"'while :; do systemctl stop {DAEMON_UNIT}; sleep 0.05; done'",
          undo=f"systemctl stop {STOPPER}"),
)
