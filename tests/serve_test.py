"""scripts/serve from a fresh copy of the tracked sources, as the user who
runs the tests and, when that is root, as an ordinary user with Debian's
default PATH (which has no /usr/sbin, where lighttpd is).

python3 serve_test.py, from CTest (ctest --test-dir build -L serve -V).
"""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import unittest

from zozir_testing import daemons
from zozir_testing import hosts as h
from zozir_testing.site import make_workdir, run

USER = "zozir-serve-test"
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/games"  # Debian's default for users


def tracked_copy(dest):
    files = subprocess.run(["git", "-C", h.SOURCE_DIR, "ls-files", "-z"], check=True,
                           capture_output=True).stdout.split(b"\0")
    for name in filter(None, files):
        source = os.path.join(h.SOURCE_DIR, name.decode())
        target = os.path.join(dest, name.decode())
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
    return dest


class Serve(unittest.TestCase):

    def setUp(self):
        if not shutil.which("git") or not os.path.isdir(os.path.join(h.SOURCE_DIR, ".git")):
            self.skipTest("needs the sources as a git checkout")
        if h.Lighttpd.missing():
            self.skipTest("install lighttpd")
        self.workdir = make_workdir("serve")

    def serve(self, as_user=None):
        """Starts scripts/serve, waits for its "Serving" line, fetches the
        page, stops it with Ctrl-C, and checks nothing of it is left."""
        tree = tracked_copy(os.path.join(self.workdir, as_user or "self", "src"))
        port = h.free_port()
        env = {"PATH": USER_PATH if as_user else h.SYSTEM_PATH, "PORT": str(port),
               "HOME": os.path.dirname(tree), "LANG": "C.UTF-8"}
        argv = [os.path.join(tree, "scripts", "serve")]
        if as_user:
            subprocess.run(["chown", "-R", f"{as_user}:{as_user}", os.path.dirname(tree)],
                           check=True)
            argv = ["setpriv", f"--reuid={as_user}", f"--regid={as_user}", "--init-groups",
                    *argv]
        spawned = daemons.Processes()  # started from now on; which, once serve says
        self.addCleanup(spawned.stop)
        out = open(os.path.join(self.workdir, f"serve-{as_user or 'self'}.out"), "w+")
        self.addCleanup(out.close)
        p = subprocess.Popen(h.clean(argv), stdout=out, stderr=subprocess.STDOUT, env=env,
                             stdin=subprocess.DEVNULL, start_new_session=True)

        def text():
            out.seek(0)
            return out.read()

        def stop():
            h.stop_group(p, signal.SIGINT, timeout=60)  # Ctrl-C
        self.addCleanup(stop)
        h.wait_for(lambda: "Serving" in text() or p.poll() is not None, 300,
                   "scripts/serve to serve")
        self.assertIsNone(p.poll(), text()[-3000:])
        log = re.search(r"^Daemon log: +(\S+)$", text(), re.M)[1]
        spawned.executables = {os.path.join(os.path.dirname(os.path.dirname(log)), "rezad")}

        r = h.request(port, "/cgi-bin/zozir_urevi")
        self.assertEqual((r.status, r.body), (200, h.SUCCESS_DOCUMENT))
        h.wait_for(lambda: spawned.alive(), 10, "the daemon")
        stop()
        self.assertEqual(p.returncode, 130, text()[-2000:])
        h.wait_for(lambda: not spawned.alive(), 20, "the daemon to be stopped")
        self.assertFalse(h.accepting(port), "lighttpd still listening")
        return text()

    def test_serves_and_stops_cleanly(self):
        self.serve()

    @unittest.skipUnless(h.as_root(), "needs root to create an ordinary user")
    def test_serves_for_an_ordinary_user_on_debians_default_path(self):
        try:
            pwd.getpwnam(USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/bin/sh",
                            USER], check=True)
            self.addCleanup(subprocess.run, ["userdel", USER], check=False)
        self.serve(as_user=USER)

    def test_a_port_in_use_is_one_clear_line(self):
        tree = tracked_copy(os.path.join(self.workdir, "busy", "src"))
        with socket.socket() as taken:
            taken.bind((h.ADDRESS, 0))
            taken.listen()
            done = subprocess.run(h.clean([os.path.join(tree, "scripts", "serve")]),
                                  env={"PATH": h.SYSTEM_PATH, "PORT": str(taken.getsockname()[1])},
                                  capture_output=True, text=True, timeout=120)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout, "")
        self.assertRegex(done.stderr, r"^serve: port \d+ on 127\.0\.0\.1 is in use[^\n]*\n$")


if __name__ == "__main__":
    run(sys.argv)
