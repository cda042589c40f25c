"""The Debian package, built, installed, served by Debian's own Apache
configuration with mod_cgid, and purged without a trace. Root only.

python3 package_test.py, from CTest (ctest --test-dir build -L package -V).
"""

import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from zozir_deploy import hosts as h
from zozir_deploy.processes import clean, stop_group
from zozir_testing import pages
from zozir_testing.site import make_workdir, run

PACKAGE = "zozir-urevi"
INSTALLED = "/usr/lib/cgi-bin/zozir_urevi"
# A stand-in daemon where www-data can run it, noting that it ran.
STAND_IN = "#!/bin/sh\necho ran >> {dir}/ran\n"


def tree_digest(top):
    """What a configuration tree holds: names, link targets, contents."""
    digest = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(top)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            digest.update(path.encode())
            if os.path.islink(path):
                digest.update(os.readlink(path).encode())
            else:
                with open(path, "rb") as f:
                    digest.update(f.read())
    return digest.hexdigest()


def installed(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                          capture_output=True, text=True)
    return done.stdout.endswith(" installed")


class DebianPackage(unittest.TestCase):

    def setUp(self):
        if not h.as_root():
            self.skipTest("needs root: installs and purges a package")
        missing = [p for p in ("dpkg-buildpackage", "lintian", "apache2", "a2enmod")
                   if not shutil.which(p, path=h.SYSTEM_PATH)]
        if missing:
            self.skipTest(f"install debhelper dpkg-dev lintian apache2 ({' '.join(missing)} missing)")
        if installed(PACKAGE) or os.path.exists(INSTALLED):
            self.skipTest(f"{PACKAGE} is installed here already; not touching it")
        self.workdir = make_workdir("package")
        # Where www-data can run the stand-in, and write only its note.
        self.daemon_dir = h.make_dir(tempfile.mkdtemp(prefix="zozir-package-", dir="/var/tmp"))
        self.addCleanup(shutil.rmtree, self.daemon_dir, True)
        self.note_dir = h.make_dir(os.path.join(self.daemon_dir, "note"))
        shutil.chown(self.note_dir, h.CGI_USER, h.CGI_USER)
        self.daemon = os.path.join(self.daemon_dir, "rezad")
        with open(self.daemon, "w") as f:
            f.write(STAND_IN.format(dir=self.note_dir))
        os.chmod(self.daemon, 0o755)

    def build(self):
        out = os.path.join(self.workdir, "package")
        done = subprocess.run([os.path.join(h.SOURCE_DIR, "scripts", "package")],
                              env={**os.environ, "PACKAGE_DIR": out, "REZAD_PATH": self.daemon,
                                   "PATH": h.SYSTEM_PATH},
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
        [deb] = glob.glob(os.path.join(out, f"{PACKAGE}_*_*.deb"))
        return deb

    def serve_with_debian_apache(self):
        """A copy of /etc/apache2 with cgid enabled and one loopback port;
        the machine's own configuration is left as it is."""
        conf = os.path.join(self.workdir, "apache2")
        shutil.copytree("/etc/apache2", conf, symlinks=True)
        env = {"PATH": h.SYSTEM_PATH, "APACHE_CONFDIR": conf}
        subprocess.run(["a2enmod", "-q", "cgid"], env=env, check=True, capture_output=True)
        port = h.free_port()
        with open(os.path.join(conf, "ports.conf"), "w") as f:
            f.write(f"Listen {h.ADDRESS}:{port}\n")
        # Short, for mod_cgid's socket, and open to the CGI's user.
        state = h.make_dir(os.path.join(h.make_dir(tempfile.mkdtemp(prefix="zozir-")), "run"))
        self.addCleanup(shutil.rmtree, os.path.dirname(state), True)
        for d in ("lock", "log", "socks"):
            h.make_dir(os.path.join(state, d))
        env.update(APACHE_RUN_USER="www-data", APACHE_RUN_GROUP="www-data",
                   APACHE_PID_FILE=f"{state}/apache2.pid", APACHE_RUN_DIR=state,
                   APACHE_LOCK_DIR=f"{state}/lock", APACHE_LOG_DIR=f"{state}/log", LANG="C")
        with open(os.path.join(state, "log", "server.out"), "wb") as out:
            server = subprocess.Popen(clean(["apache2", "-d", conf, "-DFOREGROUND"]),
                                      env=env, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, start_new_session=True)

        self.addCleanup(stop_group, server)
        h.wait_for(lambda: server.poll() is not None or h.accepting(port), 20, "Debian's apache2")
        if server.poll() is not None:
            with open(os.path.join(state, "log", "server.out"), errors="replace") as f:
                self.fail(f"apache2 exited with {server.returncode}: {f.read()}")
        self.error_log = os.path.join(state, "log", "error.log")
        return port

    def test_installs_serves_and_purges(self):
        etc_before = tree_digest("/etc/apache2")
        deb = self.build()

        subprocess.run(["dpkg", "-i", deb], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["dpkg", "--purge", PACKAGE], capture_output=True)
        files = subprocess.run(["dpkg", "-L", PACKAGE], check=True, capture_output=True,
                               text=True).stdout.split()
        self.assertIn(INSTALLED, files)
        self.assertIn("/usr/share/man/man8/zozir_urevi.8.gz", files)

        port = self.serve_with_debian_apache()
        r = pages.request(port, "/cgi-bin/zozir_urevi")
        with open(self.error_log, errors="replace") as f:
            self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT), f.read()[-2000:])
        h.wait_for(lambda: os.path.exists(os.path.join(self.note_dir, "ran")), 10,
                   "the daemon to run")

        subprocess.run(["dpkg", "--purge", PACKAGE], check=True, capture_output=True)
        self.assertFalse(installed(PACKAGE))
        left = [f for f in files if os.path.isfile(f) or os.path.islink(f)]
        self.assertEqual(left, [], "files the package installed, still there")
        self.assertEqual(tree_digest("/etc/apache2"), etc_before)


if __name__ == "__main__":
    run(sys.argv)
