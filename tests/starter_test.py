"""rezad-start, which a ZOZIR_SYSTEMD launcher runs: under systemd (its
marker directory there) with the trigger file made, it writes the trigger
and starts nothing itself; otherwise it executes the daemon.  Built by
tests/CMakeLists.txt with paths in ZOZIR_STARTER_DIR.

python3 starter_test.py, from CTest (ctest --test-dir build -R starter -V).
"""

import os
import shutil
import subprocess
import sys
import unittest

from zozir_testing.site import run

DIR = os.environ.get("ZOZIR_STARTER_DIR", "")
STARTER = os.path.join(DIR, "rezad-start")
DAEMON = os.path.join(DIR, "rezad")
TRIGGER = os.path.join(DIR, "trigger")
SYSTEMD_RUNNING = os.path.join(DIR, "systemd-running")
RAN = os.path.join(DIR, "ran")


class Starter(unittest.TestCase):
    def setUp(self):
        for path in (TRIGGER, SYSTEMD_RUNNING, RAN, DAEMON):
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)
        with open(DAEMON, "w") as f:
            f.write(f"#!/bin/sh\necho \"$0\" >> '{RAN}'\n")
        os.chmod(DAEMON, 0o755)

    def test_where_it_starts_the_daemon_itself_and_where_it_triggers(self):
        # (what, systemd runs, the trigger: None, "file" or "directory"
        #  (which nobody can write), status, daemon run, trigger written, stderr)
        table = [
            ("no systemd, no trigger", False, None, 0, True, False, ""),
            # The package's tmpfiles are applied where systemd does not run.
            ("no systemd, a trigger", False, "file", 0, True, False, ""),
            ("systemd, no trigger", True, None, 0, True, False, ""),
            ("systemd and a trigger", True, "file", 0, False, True, ""),
            ("systemd, a trigger it cannot write", True, "directory", 1, False, False,
             f"rezad-start: cannot write {TRIGGER}\n"),
        ]
        for what, systemd, trigger, status, ran, written, stderr in table:
            with self.subTest(what):
                self.setUp()
                if systemd:
                    os.mkdir(SYSTEMD_RUNNING)
                if trigger == "file":
                    open(TRIGGER, "w").close()
                    os.utime(TRIGGER, (0, 0))
                elif trigger == "directory":
                    os.mkdir(TRIGGER)
                done = subprocess.run([STARTER], capture_output=True, text=True, timeout=30,
                                      env={"PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL)
                self.assertEqual((done.returncode, done.stderr, done.stdout), (status, stderr, ""))
                # The daemon ran, as itself (argument zero its path).
                self.assertEqual(os.path.exists(RAN) and open(RAN).read(),
                                 ran and DAEMON + "\n")
                if trigger == "file":
                    self.assertEqual(os.stat(TRIGGER).st_mtime != 0, written)


if __name__ == "__main__":
    if not os.path.exists(STARTER):
        sys.exit(f"{STARTER} missing: run from CTest")
    run(sys.argv)
