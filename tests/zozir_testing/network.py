"""A network of the test's own: a namespace with loopback and two
addresses from 198.18.0.0/15, the range set aside for such tests, on the
two ends of a veth pair, with no route out."""

import ctypes
import os
import subprocess

from zozir_deploy import hosts

# The server, and the machine of the page that would start daemons.
SERVER, OTHER = "198.18.0.1", "198.18.0.2"
CLONE_NEWNET = 0x40000000
COMMANDS = ["link set lo up", "link add zozir0 type veth peer name zozir1",
            f"addr add {SERVER}/24 dev zozir0", f"addr add {OTHER}/24 dev zozir1",
            "link set zozir0 up", "link set zozir1 up"]


def enter():
    """This process, and so all it starts from now on, in a namespace of
    its own, which goes when its last process ends.  Call it before any
    thread is started.  Returns why not, or None."""
    if not hosts.as_root():
        return "needs root: a network namespace of its own"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return f"no network namespace: {os.strerror(ctypes.get_errno())}"
    for command in COMMANDS:
        subprocess.run(["ip", *command.split()], check=True, capture_output=True)
    return None
