"""The system around the hosts, as the harness and the tests find it:
where the sources are, the PATH and the users the hosts run with, the
loopback address and its free ports, directories, files and waits."""

import json
import os
import socket
import time

ADDRESS = "127.0.0.1"
# The launcher's URL, the one a host runs a program for.
URL_PATH = "/cgi-bin/zozir_urevi"
SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEPLOY_DIR = os.path.join(SOURCE_DIR, "deploy")
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Started as root, no host runs the CGI, and so the daemon, as root.
CGI_USER = "www-data"


# The build's facts file (CMake writes it; CTest and scripts/bench name it).
FACTS = "ZOZIR_FACTS"


def facts():
    """The build's facts: "build", as this build has them, and "defaults",
    as a build not told otherwise has them: the daemon's path and unit, the
    start's bound and settle, the starter's socket, user, path and limits,
    the CGI's group."""
    path = os.environ.get(FACTS)
    if not path:
        raise RuntimeError(f"{FACTS} is not set: run this through ctest, or set it to "
                           "a build's facts.json")
    with open(path) as f:
        return json.load(f)


def build_fact(name):
    """A fact as this build has it."""
    return facts()["build"][name]


def default_fact(name):
    """A fact as a build not told otherwise has it: what the documents say."""
    return facts()["defaults"][name]


def page_document(name):
    """The launcher's page name ("success", "failure") after its header,
    as the tests hold it (tests/pages/)."""
    with open(os.path.join(SOURCE_DIR, "tests", "pages", f"{name}.txt"), "rb") as f:
        return f.read().partition(b"\r\n\r\n")[2]


def as_root():
    return os.geteuid() == 0


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def free_port(address=ADDRESS):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def make_dir(path, mode=0o755):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    return path


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise TimeoutError(f"gave up waiting for {what} after {timeout} s")


def accepting(port, address=ADDRESS):
    try:
        socket.create_connection((address, port), timeout=0.2).close()
        return True
    except OSError:
        return False


def others_can_reach(path):
    """Whether every directory down to path lets other users through, as
    the CGI's user must be let through when a host is started as root."""
    if not as_root():
        return True
    path = os.path.realpath(path)
    while path != "/":
        path = os.path.dirname(path)
        if not os.stat(path).st_mode & 0o001:
            return False
    return True
