"""The example daemon on its own, started directly (no web server): what it
keeps, what it refuses, and what it says when it cannot run.

python3 example_daemon_test.py, from CTest (ctest --test-dir build -R '^example' -V).
"""

import os
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from zozir_harness.system import make_dir, others_can_reach
from zozir_harness.processes import Processes, as_user, clean_command
from zozir_testing import daemons
from zozir_testing.runner import run
from zozir_testing.site import DAEMON, SITE_DIR

FAIL_CLOSE_RANGE = os.environ.get("ZOZIR_FAIL_CLOSE_RANGE", "")

LOG_DIR = os.path.join(SITE_DIR, "log")


def read_to_end(fd, timeout):
    """What fd gives until every writer has closed it, within timeout."""
    deadline = time.monotonic() + timeout
    data = b""
    while select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            return data
        data += chunk
    raise TimeoutError(f"a writer still holds the pipe after {timeout} s")


class ExampleDaemon(unittest.TestCase):

    def setUp(self):
        self.fresh_log_dir()
        self.log = daemons.Log(os.path.join(LOG_DIR, "rezad.log"))
        self.daemons = Processes(DAEMON)
        self.addCleanup(self.daemons.stop)

    @staticmethod
    def fresh_log_dir():
        shutil.rmtree(LOG_DIR, ignore_errors=True)
        if os.path.lexists(LOG_DIR):
            os.remove(LOG_DIR)
        os.makedirs(LOG_DIR)

    def start(self, preexec_fn=None, env=None):
        """The daemon as our child, from a clean state unless preexec_fn
        sets one; it exits once it finds another running, or after its
        lifetime."""
        argv = [DAEMON] if preexec_fn else clean_command([DAEMON])
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                             close_fds=preexec_fn is None, env=env)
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
        elsewhere = os.path.join(SITE_DIR, "elsewhere")
        shutil.rmtree(elsewhere, ignore_errors=True)
        make_dir(elsewhere)

        def plain_file_for_the_directory(_):
            os.rmdir(LOG_DIR)
            with open(LOG_DIR, "w"):
                pass

        def symlink(path):
            # Followed, it would aim the daemon's writes wherever it points.
            os.symlink(os.path.join(elsewhere, "made"), path)

        cases = [
            ("a plain file where the log's directory is", "rezad.log",
             plain_file_for_the_directory, "Not a directory"),
            ("a directory where the lock is", "rezad.lock", os.mkdir, "Is a directory"),
            ("a symlink where the log is", "rezad.log", symlink,
             "Too many levels of symbolic links"),
            ("a symlink where the lock is", "rezad.lock", symlink,
             "Too many levels of symbolic links"),
        ]
        for what, file, make, reason in cases:
            with self.subTest(what):
                self.fresh_log_dir()
                path = os.path.join(LOG_DIR, file)
                make(path)
                p = self.start()
                _, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(err.decode(), f"rezad: cannot open {path}: {reason}\n")
                self.assertFalse(os.path.lexists(os.path.join(elsewhere, "made")))

    def test_its_lock_and_log_are_its_own(self):
        """A lock others could open would let them hold a read lock, and
        every later start would take it for a running daemon."""
        self.start()
        self.log.wait_for_runs(1)
        for path in (self.log.path, self.log.lock):
            with self.subTest(path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                if os.geteuid() == 0 and others_can_reach(path):
                    tried = subprocess.run(
                        as_user("nobody", [sys.executable, "-c", f"open({path!r})"], "nogroup"),
                        capture_output=True, text=True)
                    self.assertIn("PermissionError", tried.stderr)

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
        # close_range, and the walk through the open descriptors taken
        # where it fails (kernels before 5.9, a seccomp filter).
        ways = {"close_range": {}, "the walk where close_range fails": {
            "LD_PRELOAD": FAIL_CLOSE_RANGE,
            # A sanitized daemon would refuse a library ahead of its runtime.
            "ASAN_OPTIONS": "verify_asan_link_order=0"}}
        for way, env in ways.items():
            with self.subTest(way):
                self.fresh_log_dir()
                reader, writer = os.pipe()
                self.addCleanup(os.close, reader)

                def inherit():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
                    for fd in (3, 5, limit - 1):
                        os.dup2(writer, fd)

                p = self.start(preexec_fn=inherit, env={**os.environ, **env})
                os.close(writer)
                [started] = self.log.wait_for_runs(1)
                fds = sorted(int(fd) for fd in os.listdir(f"/proc/{p.pid}/fd"))
                self.assertEqual(fds, [0, 1, 2, 3, 4], "beyond 0-2 only its log and its lock")
                # Every write end is closed: the pipe reads as ended.
                self.assertEqual(read_to_end(reader, 10), b"")
                # Detached, it holds our standard error no more.
                self.assertEqual(read_to_end(p.stderr.fileno(), 10),
                                 b"close_range refused\n" if env else b"")
                self.daemons.stop()

    def test_detaches_from_the_state_it_was_started_in(self):
        """Started as a host would start it: signals ignored and blocked,
        in the host's session and working directory."""
        started_in = make_dir(os.path.join(SITE_DIR, "cwd"))

        def as_a_host_leaves_it():
            for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                signal.signal(sig, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})
            os.chdir(started_in)

        p = self.start(preexec_fn=as_a_host_leaves_it)
        [started] = self.log.wait_for_runs(1)
        self.assertEqual(started.pid, p.pid)
        # Ours before and after the reading: the pid was not reused between.
        self.assertIn(p.pid, self.daemons.alive())
        with open(f"/proc/{p.pid}/status") as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f)
        with open(f"/proc/{p.pid}/stat") as f:
            session = int(f.read().rsplit(")", 1)[1].split()[3])
        cwd = os.readlink(f"/proc/{p.pid}/cwd")
        self.assertIn(p.pid, self.daemons.alive())
        self.assertEqual((int(status["SigIgn"], 16), int(status["SigBlk"], 16)), (0, 0),
                         "signals still ignored or blocked")
        self.assertEqual(session, p.pid, "not in a session of its own")
        self.assertEqual(cwd, "/")

    def test_logs_when_started_with_a_standard_descriptor_closed(self):
        """The log opens at the lowest free descriptor, which detaching
        would cover with /dev/null were it left there."""
        for closed in (0, 1, 2):
            with self.subTest(closed=closed):
                self.fresh_log_dir()
                p = self.start(preexec_fn=lambda fd=closed: os.close(fd))
                self.assertEqual([e.what for e in self.log.wait_for_runs(1)], ["started"])
                self.assertEqual(p.pid, self.log.starts()[0].pid)
                self.daemons.stop()


if __name__ == "__main__":
    run(sys.argv)
