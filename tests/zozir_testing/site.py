"""The one fixture of the tests that serve a site (example, hosts, load,
browser, remote, guide): a web server on a free loopback port, a CGI
directory of its own, the example daemon's log, and every daemon started
meanwhile stopped and seen gone afterwards.

CTest gives each test a site directory of its own (ZOZIR_SITE_DIR), built
by tests/CMakeLists.txt: the daemon rezad there, logging to log/rezad.log,
bin/zozir_urevi starting it, and bin/swap starting swap/rezad. No two tests
share a daemon, a log or a port. Run one by hand through CTest, which sets
the environment: ctest --test-dir build -R '^hosts.lighttpd$' -V
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from zozir_harness import system
from zozir_harness import hosts, login
from zozir_harness.processes import Processes

from . import client, daemons, servers

SITE_DIR = os.environ.get("ZOZIR_SITE_DIR", "")
WORK_ROOT = os.environ.get("ZOZIR_WORK_ROOT", tempfile.gettempdir())
DAEMON = os.path.join(SITE_DIR, "rezad")
LAUNCHER = os.path.join(SITE_DIR, "bin", "zozir_urevi")
SWAP_LAUNCHER = os.path.join(SITE_DIR, "bin", "swap")
SWAP_DAEMON = os.path.join(SITE_DIR, "swap", "rezad")
BROKEN_LAUNCHER = os.environ.get("ZOZIR_BROKEN_LAUNCHER", "")
BROKEN_DAEMON = os.environ.get("ZOZIR_BROKEN_DAEMON", "")


# How long to watch for something that must not come: a line from a daemon
# or a launcher already running when the watch begins.  The launcher answers
# only once the daemon's exec is done, and both write their line within
# their first few system calls; a second is many times what that takes on a
# loaded two-CPU machine, sanitizers included.
QUIET = 1.0
# A name the hosts answer to, as a deployer would give the machine's own.
NAME = "zozir-urevi.test"


def settled(measure, quiet=QUIET, timeout=30):
    """measure()'s value once it has stayed the same for quiet seconds."""
    deadline = time.monotonic() + timeout
    value, since = measure(), time.monotonic()
    while time.monotonic() - since < quiet:
        if time.monotonic() > deadline:
            raise TimeoutError(f"still changing after {timeout} s: {value!r}")
        time.sleep(0.05)
        now = measure()
        if now != value:
            value, since = now, time.monotonic()
    return value


def make_workdir(name):
    os.makedirs(WORK_ROOT, exist_ok=True)
    return system.make_dir(tempfile.mkdtemp(prefix=name + "-", dir=WORK_ROOT))


def tracked_copy(dest):
    """The files git tracks, as they are in the working tree (edits and
    all, a file removed there left out), copied to dest: a clone of what is
    being tried."""
    files = subprocess.run(["git", "-C", system.SOURCE_DIR, "ls-files", "-z"], check=True,
                           capture_output=True).stdout.split(b"\0")
    for name in filter(None, files):
        source = os.path.join(system.SOURCE_DIR, name.decode())
        if not os.path.lexists(source):
            continue
        target = os.path.join(dest, name.decode())
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
    return dest


def make_htpasswd(workdir, user, password):
    """The password file of the authenticated variants, in workdir."""
    return login.make_htpasswd(os.path.join(workdir, "htpasswd"), user, password)


class SiteTest(unittest.TestCase):
    """A test case with a site: self.host (started unless start_host is
    False), self.expected (what the tests expect of its server:
    servers.Server), self.log, self.daemons. The runner sets host_class."""

    host_class = None
    start_host = True
    htpasswd = None  # a password file, for the authenticated variant
    address = system.ADDRESS  # where the host listens
    names = (NAME,)  # the host names it answers to beside its address
    wants_tls = False  # whether certificate() gives one
    launcher = LAUNCHER  # served at system.URL_PATH, the one URL a host runs

    def setUp(self):
        missing = self.host_class.missing(tls=self.wants_tls)
        if missing:
            self.skipTest(f"{self.host_class.name}: install {' '.join(missing)}")
        if not system.others_can_reach(SITE_DIR):
            self.skipTest(f"as root, the hosts run the CGI as {system.CGI_USER}, who cannot "
                          f"reach {SITE_DIR}: build in a tree others can enter (not /root)")
        self.log = daemons.Log(os.path.join(SITE_DIR, "log", "rezad.log"))
        self.prepare_log()
        self.daemons = Processes(DAEMON, SWAP_DAEMON)
        self.addCleanup(self.daemons.stop)  # after the host is down
        self.workdir = make_workdir(self.id().rsplit(".", 1)[1])
        self.expected = servers.of(self.host_class)
        self.host = self.host_class(
            hosts.stage_cgi_dir(self.workdir, {"zozir_urevi": self.launcher}),
            self.workdir, self.htpasswd_file(), self.address, self.certificate(), self.names)
        self.addCleanup(self.host.stop)
        if self.start_host:
            self.host.start()

    def htpasswd_file(self):
        return None

    def certificate(self):
        """A tls.Certificate, for the TLS variant (with wants_tls)."""
        return None

    def serve_launcher(self, program):
        """The host again, with program as the launcher."""
        self.host.stop()
        hosts.stage_cgi_dir(self.workdir, {"zozir_urevi": program})
        self.host.start()

    def prepare_log(self):
        """A fresh log, in a directory that the CGI's user can write."""
        directory = system.make_dir(os.path.dirname(self.log.path))
        if system.as_root():
            shutil.chown(directory, system.CGI_USER, system.CGI_USER)
        for path in (self.log.path, self.log.lock):
            if os.path.exists(path):
                os.remove(path)

    def url(self, path=system.URL_PATH):
        return f"http://{self.host.address}:{self.host.port}{path}"

    def get(self, path=system.URL_PATH, port=None, **kwargs):
        return client.request(port or self.host.port, path, address=self.host.address, **kwargs)
