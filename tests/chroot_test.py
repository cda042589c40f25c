"""The launcher in a chroot, as OpenBSD's httpd runs it through slowcgi,
tried on Linux with lighttpd's server.chroot; and the example daemon where
there is no /dev/null. Root only (chroot, mknod, mount namespaces).

python3 chroot_test.py, from CTest (ctest --test-dir build -L chroot -V).
"""

import os
import shutil
import subprocess
import sys
import unittest

from zozir_harness import system
from zozir_harness import hosts as h
from zozir_harness.processes import Processes, clean_command
from zozir_testing import client, daemons, pages
from zozir_testing.runner import run
from zozir_testing.site import make_workdir

STATIC_LAUNCHER = os.environ.get("ZOZIR_STATIC_LAUNCHER", "")
DYNAMIC_LAUNCHER = os.environ.get("ZOZIR_DYNAMIC_LAUNCHER", "")
STATIC_DAEMON = os.environ.get("ZOZIR_STATIC_DAEMON", "")
# As the launchers and the daemon were built to see them, inside the tree.
DAEMON_PATH, LOG_DIR = "/daemon/rezad", "/log"


def inside(tree, path):
    return os.path.join(tree, path.lstrip("/"))


class Chroot(unittest.TestCase):

    def setUp(self):
        if not system.as_root():
            self.skipTest("needs root: chroot, mknod")
        if h.Lighttpd.missing():
            self.skipTest("install lighttpd")
        self.workdir = make_workdir("chroot")

    def tree(self, name="site", dev_null=True, launcher=STATIC_LAUNCHER):
        """Only what is needed: the launcher, the daemon, its log
        directory, and /dev/null for the host.  name: a directory of its
        own, the tree and the host's files."""
        tree = system.make_dir(os.path.join(self.workdir, name, "root"))
        for source, path in ((launcher, system.URL_PATH), (STATIC_DAEMON, DAEMON_PATH)):
            system.make_dir(os.path.dirname(inside(tree, path)))
            shutil.copy(source, inside(tree, path))
        for d in ("/htdocs", LOG_DIR):
            system.make_dir(inside(tree, d))
        shutil.chown(inside(tree, LOG_DIR), system.CGI_USER, system.CGI_USER)
        if dev_null:
            system.make_dir(inside(tree, "/dev"))
            subprocess.run(["mknod", "-m", "666", inside(tree, "/dev/null"), "c", "1", "3"],
                           check=True)
        return tree

    def serve(self, tree):
        host = ChrootedLighttpd(inside(tree, "/cgi-bin"), os.path.dirname(tree), tree)
        self.addCleanup(host.stop)
        host.start()
        self.daemons = Processes(inside(tree, DAEMON_PATH))
        self.addCleanup(self.daemons.stop)
        return host

    def test_static_build_serves_and_starts_the_daemon_inside(self):
        tree = self.tree()
        host = self.serve(tree)
        r = client.request(host.port, system.URL_PATH)
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        log = daemons.Log(inside(tree, LOG_DIR + "/rezad.log"))
        self.assertEqual([e.what for e in log.wait_for_runs(1)], ["started"])
        self.assertEqual(len(self.daemons.alive()), 1)

    def test_what_the_tree_lacks_lighttpd_reports(self):
        """The dynamic build's loader is not in the tree, so lighttpd's exec
        fails; without /dev/null lighttpd refuses a GET."""
        cases = (("dynamic", {"launcher": DYNAMIC_LAUNCHER}, "cgi-error.log",
                  f"{system.URL_PATH}: No such file or directory"),
                 ("no-dev-null", {"dev_null": False}, "error.log", "open /dev/null"))
        for name, tree, log, report in cases:
            with self.subTest(name):
                host = self.serve(self.tree(name, **tree))
                self.assertEqual(client.request(host.port, system.URL_PATH).status, 500)
                system.wait_for(lambda: report in host.read_log(log), 10, "lighttpd's report")


class ChrootedLighttpd(h.Lighttpd):
    """lighttpd.conf with paths inside the tree, and lighttpd-chroot.conf."""

    def __init__(self, cgi_dir, workdir, tree):
        super().__init__(cgi_dir, workdir)
        self.tree = tree
        self.log_dir = inside(tree, LOG_DIR)

    def values(self):
        return {**super().values(), "CGI_DIR": "/cgi-bin", "DOCUMENT_ROOT": "/htdocs",
                "LOG_DIR": LOG_DIR, "CHROOT": self.tree}

    def render(self):
        super().render()
        return self.render_template("lighttpd-chroot.conf")


class NoDevNull(unittest.TestCase):
    """The example daemon chrooted into a tree with no /dev at all."""

    def test_closes_its_standard_descriptors_and_runs(self):
        if not system.as_root():
            self.skipTest("needs root: chroot")
        tree = system.make_dir(os.path.join(make_workdir("no-dev-null"), "root"))
        system.make_dir(os.path.dirname(inside(tree, DAEMON_PATH)))
        shutil.copy(STATIC_DAEMON, inside(tree, DAEMON_PATH))
        system.make_dir(inside(tree, LOG_DIR))
        procs = Processes(inside(tree, DAEMON_PATH))
        self.addCleanup(procs.stop)
        p = subprocess.Popen(clean_command(["chroot", tree, DAEMON_PATH]), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.communicate, timeout=30)
        self.addCleanup(lambda: p.poll() is None and p.terminate())

        [started] = daemons.Log(inside(tree, LOG_DIR + "/rezad.log")).wait_for_runs(1)
        self.assertEqual((started.pid, started.what), (p.pid, "started"))
        fds = sorted(int(fd) for fd in os.listdir(f"/proc/{p.pid}/fd"))
        self.assertEqual(fds, [3, 4], "0-2 closed; its log and lock open")
        # It let go of what it was given: our pipes read as ended.
        self.assertEqual(p.stdout.read(), b"")
        self.assertEqual(p.stderr.read(), b"")


if __name__ == "__main__":
    run(sys.argv)
