"""The example daemon on its own, started directly (no web server): what it
keeps, what it refuses, and what it says when it cannot run.

python3 example_daemon_test.py, from CTest (ctest --test-dir build -R '^example' -V).
"""

import os
import resource
import select
import shutil
import subprocess
import unittest

from zozir_testing import daemons
from zozir_testing import hosts as h
from zozir_testing.site import DAEMON, SITE_DIR, run

LOG_DIR = os.path.join(SITE_DIR, "log")


class ExampleDaemon(unittest.TestCase):

    def setUp(self):
        shutil.rmtree(LOG_DIR, ignore_errors=True)
        if os.path.lexists(LOG_DIR):
            os.remove(LOG_DIR)
        os.makedirs(LOG_DIR)
        self.log = daemons.Log(os.path.join(LOG_DIR, "rezad.log"))
        self.daemons = daemons.Processes(DAEMON)
        self.addCleanup(self.daemons.stop)

    def start(self, preexec_fn=None):
        """The daemon as our child, from a clean state unless preexec_fn
        sets one; it exits once it finds another running, or after its
        lifetime."""
        argv = [DAEMON] if preexec_fn else h.clean([DAEMON])
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                             close_fds=preexec_fn is None)
        self.addCleanup(p.communicate, timeout=30)
        self.addCleanup(lambda: p.poll() is None and p.terminate())
        return p

    def test_a_second_instance_says_who_runs_and_exits(self):
        first = self.start()
        [started] = self.log.wait_for_runs(1)
        self.assertEqual((started.pid, started.what), (first.pid, "started"))
        second = self.start()
        self.assertEqual(second.wait(timeout=30), 0)
        self.assertEqual([e.what for e in self.log.events()],
                         ["started", f"already running (pid {first.pid})"])
        self.assertEqual(self.daemons.alive(), [first.pid])

    def test_what_it_cannot_open_it_reports_before_detaching(self):
        cases = {
            "log": ("a plain file where the log's directory is", "rezad.log", "Not a directory"),
            "lock": ("a directory where the lock is", "rezad.lock", "Is a directory"),
        }
        for name, (what, file, reason) in cases.items():
            with self.subTest(what):
                self.setUp()
                if name == "log":
                    os.rmdir(LOG_DIR)
                    with open(LOG_DIR, "w"):
                        pass
                else:
                    os.mkdir(os.path.join(LOG_DIR, file))
                p = self.start()
                _, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(err.decode(),
                                 f"rezad: cannot open {os.path.join(LOG_DIR, file)}: {reason}\n")

    def test_keeps_no_descriptor_of_the_web_servers_whatever_the_limit(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        try:  # as far as the kernel lets us, which takes privilege
            with open("/proc/sys/fs/nr_open") as f:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, int(f.read())))
        except (OSError, ValueError):
            pass
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # The highest descriptor the limit allows: above 65536 where the
        # kernel lets us raise it that far.
        limit = min(hard, 1 << 20)
        high = limit - 1
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)

        def inherit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
            os.dup2(writer, high)
            os.dup2(writer, 5)

        p = self.start(preexec_fn=inherit)
        os.close(writer)
        [started] = self.log.wait_for_runs(1)
        fds = sorted(int(fd) for fd in os.listdir(f"/proc/{p.pid}/fd"))
        self.assertEqual(fds, [0, 1, 2, 3, 4], "beyond 0-2 only its log and its lock")
        # Every write end is closed: the pipe reads as ended.
        readable, _, _ = select.select([reader], [], [], 10)
        self.assertEqual(readable, [reader], "a write end is still open")
        self.assertEqual(os.read(reader, 1), b"")


if __name__ == "__main__":
    import sys
    run(sys.argv)
