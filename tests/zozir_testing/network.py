"""A network of the test's own: a namespace with loopback and two
addresses from 198.18.0.0/15, the range set aside for such tests, on the
two ends of a veth pair, with no route out."""

import ctypes
import os
import shutil
import subprocess
import sys

from zozir_harness import system

# The server, and the machine of the page that would start daemons.
SERVER, OTHER = "198.18.0.1", "198.18.0.2"
CLONE_NEWNET = 0x40000000
# Set in the test's environment once it runs in a network of its own.
ENTERED = "ZOZIR_NETWORK_OF_ITS_OWN"
COMMANDS = ["link set lo up", "link add zozir0 type veth peer name zozir1",
            f"addr add {SERVER}/24 dev zozir0", f"addr add {OTHER}/24 dev zozir1",
            "link set zozir0 up", "link set zozir1 up"]


def enter():
    """This process, and so all it starts from now on, in a namespace of
    its own, which goes when its last process ends.  Call it before any
    thread is started.  Returns why not, or None.

    An ordinary user's process runs again, from the start, in a user
    namespace that holds the network, and inside that in a second one that
    maps the user back to itself: the test runs as who it is."""
    if os.environ.get(ENTERED):
        return None
    # Checked first: without it, the new namespace would not even have
    # loopback, which the test's other cases use.
    if not shutil.which("ip", path=system.SYSTEM_PATH):
        return "needs ip (Debian: iproute2)"
    if not system.as_root():
        return reenter_as_user()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return f"no network namespace: {os.strerror(ctypes.get_errno())}"
    for command in COMMANDS:  # loopback first
        done = subprocess.run(["ip", *command.split()], capture_output=True, text=True)
        if done.returncode != 0:
            return f"ip {command}: {done.stderr.strip()}"
    return None


def reenter_as_user():
    """Runs this program again in a network of its own, or returns why it
    cannot: the whole way is tried first, with true for the program."""
    script = "".join(f"ip {command}\n" for command in COMMANDS) + (
        f'exec unshare --user --map-user={os.getuid()} --map-group={os.getgid()} "$@"')
    argv = ["unshare", "--user", "--map-root-user", "--net", "sh", "-ec", script, "sh"]
    try:
        probe = subprocess.run([*argv, "true"], capture_output=True, text=True)
    except OSError as e:
        return f"unshare: {e.strerror} (Debian: util-linux)"
    if probe.returncode != 0:
        return ("needs root, or user namespaces for ordinary users: "
                + (probe.stderr.strip() or f"exit status {probe.returncode}"))
    sys.stdout.flush()
    os.execvpe("unshare", [*argv, sys.executable, *sys.argv], {**os.environ, ENTERED: "1"})
