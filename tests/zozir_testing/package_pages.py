"""Pages asked of the server under test in the systemd test bed, and
the launcher's lines in its error log: what the package test's checks
ask and hold each answer to, where the bed's failures to spawn the
unit's processes (spawn_failures_so_far()) are allowed for."""

import collections
import concurrent.futures
import contextlib
import re
import subprocess

from zozir_harness import bed as beds
from zozir_harness import system
from . import client, pages
from .daemon_unit import (StartCounter, dropin, logged_starts, main_process, sh,
                          spawn_failures_so_far, started_since, unit_property)
from .debian_package import DAEMON_UNIT


def launcher_lines(log):
    """Each line the launcher wrote in log, a server's error log, with what
    the server wrote around it: nginx quotes a CGI's standard error inside a
    line of its own, its line ends as \\n."""
    return re.findall(r'zozir_urevi: (?:[^"\n\\]|\\(?!n))*', log)


class Pages:
    """A mixin of a test case whose self.server_under_test is the server
    (zozir_testing.servers) that serves the page on port 80; listed
    before unittest.TestCase."""

    def get(self, path=system.URL_PATH, **kwargs):
        return client.request(80, path, **kwargs)

    def page(self, **kwargs):
        """A request that must start the daemon, or find it running; asked
        again, up to 3 times, where systemd failed to spawn its process
        (spawn_failures_so_far())."""
        for _ in range(3):
            failures = spawn_failures_so_far()
            r = self.get(**kwargs)
            # A HEAD's page has no body to tell.
            if (r.body != pages.SUCCESS_DOCUMENT
                    and beds.spawn_failed_since(DAEMON_UNIT, failures)):
                continue
            return r
        return r

    def requests(self, count, concurrency=10):
        with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
            return list(pool.map(lambda _: self.get(timeout=60), range(count)))

    def h2_pages(self, count):
        """count pages at once, as streams of one HTTP/2 connection (h2c,
        by prior knowledge)."""
        url = f"http://{system.ADDRESS}{system.URL_PATH}"
        done = subprocess.run(["nghttp", "-s", "-m", str(count), url], capture_output=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Each stream's status and size, from the statistics after the bodies.
        body, _, stats = done.stdout.partition(b"***** Statistics *****")
        rows = re.findall(rb"^\s*\d+\s+\S+\s+\S+\s+\S+\s+(\d+)\s+(\d+) ", stats, re.M)
        self.assertEqual(len(rows), count, stats)
        documents = {len(d): d for d in (pages.SUCCESS_DOCUMENT, pages.FAILURE_DOCUMENT)}
        answers = [client.Response(int(code), {}, documents.get(int(size), b"?" * int(size)))
                   for code, size in rows]
        for document in documents.values():
            self.assertEqual(body.count(document), sum(r.body == document for r in answers))
        return answers

    def pending_page(self, pool):
        """A page, sent in pool, whose start of the unit is pending, as a
        future; sent again, up to 3 times, where the bed failed to spawn
        the start's first process (spawn_failures_so_far())."""
        activating = lambda: unit_property(DAEMON_UNIT, "ActiveState") == "activating"
        for _ in range(3):
            failures = spawn_failures_so_far()
            waiting = pool.submit(self.get, timeout=60)
            system.wait_for(lambda: activating() or spawn_failures_so_far() > failures, 60,
                            "the page's start")
            if activating():
                return waiting
            waiting.result()
            sh(f"systemctl reset-failed {DAEMON_UNIT}")
        self.fail("the bed failed to spawn the start 3 times")

    def page_starts_the_daemon(self):
        sh(f"systemctl stop {DAEMON_UNIT}")
        before = len(logged_starts())
        r = self.page()
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT), self.why_not_started())
        system.wait_for(lambda: main_process() is not None, 10,
                        f"{DAEMON_UNIT} to run")
        system.wait_for(lambda: len(logged_starts()) == before + 1, 10, "the daemon's log")
        return main_process()

    @contextlib.contextmanager
    def counting_starts(self):
        starts = StartCounter()
        self.starts = starts
        with dropin(*StartCounter.DROPIN):
            yield starts

    def check_pages(self, answers, failures, logged):
        """Each page of a burst the success page, or the failure page for
        a start that systemd failed to spawn (spawn_failures_so_far()); logged:
        the length of the server's error log before."""
        failed = sum(r.body == pages.FAILURE_DOCUMENT for r in answers)
        self.assertEqual([r.status for r in answers], [200] * len(answers))
        self.assertEqual({r.body for r in answers} - {pages.FAILURE_DOCUMENT},
                         {pages.SUCCESS_DOCUMENT})
        if failed:
            if not beds.spawn_failed_since(DAEMON_UNIT, failures, 5):
                self.fail(f"{failed} failure pages and no cgroup failure; the launcher said:\n"
                          + self.launcher_said(20))
        self.assertLessEqual(failed, 10 * (spawn_failures_so_far() - failures),
                             self.launcher_said())
        self.assertNotIn("refused", "\n".join(launcher_lines(self.error_log()[logged:])))

    def check_burst_said(self, state, answers, logged, failures, since):
        """Every page of answers the state's; one line each for those that
        are not the success page, each the state's, but where the bed failed
        to spawn the unit's process (spawn_failures_so_far()).  Where the state
        races the start (state.started_too), a page may also say running,
        once the unit's journal has a start since the burst (since,
        time.time()).  logged: the length of the server's error log
        before."""
        self.assertEqual([r.status for r in answers], [200] * len(answers))
        bodies = collections.Counter(r.body for r in answers)
        failed = bodies[pages.FAILURE_DOCUMENT]
        spawn_failed = spawn_failures_so_far() > failures
        allowed = ({state.page} | ({pages.FAILURE_DOCUMENT} if spawn_failed else set())
                   | ({pages.SUCCESS_DOCUMENT} if state.started_too else set()))
        self.assertLessEqual(set(bodies), allowed, self.launcher_said())
        if bodies[pages.SUCCESS_DOCUMENT] and state.page != pages.SUCCESS_DOCUMENT:
            self.assertTrue(started_since(since), "running, and no start")
        said = lambda: launcher_lines(self.error_log()[logged:])
        try:
            system.wait_for(lambda: len(said()) >= failed, 10, "the launcher's lines")
        except TimeoutError:
            pass
        true = (state.line, *state.also) if state.line else ()
        lines = collections.Counter(
            next((t for t in true if t in line), line) for line in said()
            if not (spawn_failed and "status 219" in line))
        if not state.line:
            # Failure pages, if any, came from the bed's spawn failures.
            self.assertEqual(lines, collections.Counter())
        elif spawn_failed:
            self.assertLessEqual(set(lines), set(true), lines)
        else:
            self.assertEqual(lines.total(), failed, lines)
            self.assertLessEqual(set(lines), set(true), lines)

    def error_log(self):
        where = self.server_under_test.debian.error_log
        if where.startswith("journal:"):
            return sh(f"journalctl -q -o cat -u {where[8:]}").stdout
        return system.read_text(where)

    def why_not_started(self):
        """For a failure's message: the launcher's last lines, the jobs
        systemd has in hand, and the unit's last journal lines."""
        jobs = sh("systemctl list-jobs --no-pager", check=False).stdout
        journal = sh(f"journalctl -q -n 20 --no-pager -u {DAEMON_UNIT}", check=False).stdout
        return f"{self.launcher_said()}\njobs:\n{jobs}journal of {DAEMON_UNIT}:\n{journal}"

    def launcher_said(self, last=10):
        """The launcher's last lines in the server's error log, as text; all of
        them, as a list, without last."""
        lines = [line for line in self.error_log().splitlines() if "zozir_urevi: " in line]
        return lines if last is None else "\n".join(lines[-last:])

    def check_said(self, logged, line):
        """That line is what the launcher says next, after logged lines."""
        try:
            system.wait_for(lambda: len(self.launcher_said(None)) > logged, 10, line)
        except TimeoutError:
            self.fail(f"{line!r} not in {self.server_under_test.name}'s error log, which ends:\n"
                      + self.error_log()[-2000:])
        self.assertIn(line, self.launcher_said(None)[logged])
