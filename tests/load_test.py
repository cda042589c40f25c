"""The launcher under load and faults, behind one real web server on loopback.

Every load is bounded in requests and in time. The daemon is the example
daemon built to log its run and exit at once. python3 load_test.py HOST,
from CTest (ctest --test-dir build -R '^load.lighttpd$' -V), which sets the
environment: see zozir_testing/site.py.
"""

import concurrent.futures
import http.client
import os
import shutil
import socket
import threading
import time

from zozir_harness import system
from zozir_harness.processes import Processes
from zozir_testing import client, pages, servers, site
from zozir_testing.runner import main
from zozir_testing.site import BROKEN_LAUNCHER, DAEMON, SWAP_DAEMON, SWAP_LAUNCHER, SiteTest

PAGES = {pages.SUCCESS_DOCUMENT: "success", pages.FAILURE_DOCUMENT: "failure"}


def fetch(port):
    # A wait, however long, is no wrong answer: under the sanitizers on a
    # loaded two-CPU machine the slowest of 5,000 took over 60 s (p99 40 s).
    try:
        r = client.request(port, system.URL_PATH, timeout=300)
        return r.status, r.body
    except (OSError, http.client.HTTPException) as e:
        return None, repr(e).encode()


def burst(port, count, concurrency, figures=None):
    """count requests, concurrency at a time; with figures (a label), says
    how fast they went."""
    latencies = []

    def timed(_):
        start = time.monotonic()
        result = fetch(port)
        latencies.append(time.monotonic() - start)
        return result
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
        results = list(pool.map(timed, range(count)))
    if figures:
        latencies.sort()
        print(f"{figures}: {count} requests at concurrency {concurrency}: "
              f"{count / (time.monotonic() - start):.0f} req/s, "
              f"p50 {latencies[len(latencies) // 2] * 1000:.0f} ms, "
              f"p99 {latencies[len(latencies) * 99 // 100] * 1000:.0f} ms", flush=True)
    return results


class Load(SiteTest):

    def setUp(self):
        super().setUp()
        # The launcher as this test staged it, whichever it is, and the daemons.
        self.everything = Processes(DAEMON, SWAP_DAEMON,
                                    os.path.join(self.host.cgi_dir, "zozir_urevi"))

    def assert_nothing_left_behind(self):
        system.wait_for(lambda: not self.everything.alive(), 30, "launchers and daemons to end")

    def test_5000_requests_each_tell_the_truth(self):
        """With the daemon in place every page is the success page and each
        ran a daemon; without it every page is the failure page and each
        logged its line."""
        cases = (("the daemon in place", self.launcher, pages.SUCCESS_DOCUMENT, 5000, 0),
                 ("no daemon", BROKEN_LAUNCHER, pages.FAILURE_DOCUMENT, 0, 5000))
        for name, launcher, document, runs, lines in cases:
            with self.subTest(name):
                self.serve_launcher(launcher)
                runs += len(self.log.runs())
                lines += len(servers.diagnostics(self.host))
                results = burst(self.host.port, 5000, 50, figures=f"{self.host.name}, {name}")
                bad = [r for r in results if r != (200, document)]
                self.assertEqual(bad[:3], [], f"{len(bad)} of 5000 responses were not the page")
                system.wait_for(lambda: len(servers.diagnostics(self.host)) >= lines, 60,
                                f"{lines} diagnostics")
                self.assertEqual(len(self.log.wait_for_runs(runs, timeout=120)), runs)
                self.assert_nothing_left_behind()
                self.assertEqual(len(servers.diagnostics(self.host)), lines)
                self.assertEqual([e for e in servers.errors(self.host)
                                  if servers.DIAGNOSTIC not in e], [])

    def test_clients_that_hang_up_early_do_not_hurt_the_next(self):
        for i in range(50):
            conn = socket.create_connection((system.ADDRESS, self.host.port), timeout=10)
            conn.sendall(f"GET {system.URL_PATH} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            if i % 2:
                conn.recv(10)  # some leave after the first bytes
            conn.close()
        self.assertEqual(fetch(self.host.port), (200, pages.SUCCESS_DOCUMENT))
        self.assert_nothing_left_behind()

    def test_daemon_replaced_during_a_burst(self):
        """Every response is one page or the other, and each is true.  Each
        page is made to come, with the daemon in place and with it gone,
        before the burst that races its replacement."""
        os.makedirs(os.path.dirname(SWAP_DAEMON), exist_ok=True)
        shutil.copy(DAEMON, SWAP_DAEMON)
        self.serve_launcher(SWAP_LAUNCHER)
        settled_kinds = 50
        results = burst(self.host.port, settled_kinds, 10)
        os.remove(SWAP_DAEMON)
        results += burst(self.host.port, settled_kinds, 10)
        shutil.copy(DAEMON, SWAP_DAEMON)
        done = threading.Event()

        def replace():
            # Alternately an atomic rename over it, and install(1)'s way:
            # remove, then copy (missing, then busy while written).
            for i in range(10000):
                if done.is_set():
                    return
                if i % 2:
                    shutil.copy(DAEMON, SWAP_DAEMON + ".new")
                    os.rename(SWAP_DAEMON + ".new", SWAP_DAEMON)
                else:
                    os.remove(SWAP_DAEMON)
                    shutil.copy(DAEMON, SWAP_DAEMON)
                time.sleep(0.001)

        replacer = threading.Thread(target=replace)
        replacer.start()
        try:
            results += burst(self.host.port, 1000, 20)
        finally:
            done.set()
            replacer.join()

        kinds = [PAGES.get(body, "mixed or cut") if status == 200 else f"status {status}"
                 for status, body in results]
        counts = {kind: kinds.count(kind) for kind in set(kinds)}
        self.assertEqual(set(counts), {"success", "failure"}, counts)
        self.assertGreaterEqual(min(counts.values()), settled_kinds, counts)
        # Nothing lost: each success ran a daemon, each failure was logged.
        self.assertEqual(len(self.log.wait_for_runs(counts["success"])), counts["success"])
        system.wait_for(lambda: len(servers.diagnostics(self.host)) >= counts["failure"], 20,
                   "the diagnostics")
        self.assertEqual(len(servers.diagnostics(self.host)), counts["failure"])
        self.assert_nothing_left_behind()


class ProcessTableFull(SiteTest):
    """The host's processes that fork the CGI, in a pids cgroup with room
    for one process more: the launcher, and no daemon."""

    start_host = False

    @staticmethod
    def pids_cgroup_root():
        """cgroup v2 with the pids controller, else v1's pids hierarchy."""
        if "pids" in system.read_text("/sys/fs/cgroup/cgroup.controllers").split():
            return "/sys/fs/cgroup"
        v1 = "/sys/fs/cgroup/pids"
        return v1 if os.path.exists(f"{v1}/cgroup.procs") else None

    def setUp(self):
        super().setUp()
        if self.host_class.forkers_vary:
            self.skipTest(f"{self.host_class.name}: {self.host_class.forkers_vary}, "
                          "so a pids limit would stop the host before the launcher")
        root = self.pids_cgroup_root()
        if root is None or not os.access(root, os.W_OK):
            self.skipTest("needs a writable pids cgroup (root, cgroup v1 or v2 with pids)")
        self.cgroup = os.path.join(root, f"zozir-test-{os.getpid()}-{self.host.port}")
        try:
            os.mkdir(self.cgroup)
        except OSError as e:
            self.skipTest(f"cannot make a pids cgroup: {e}")
        self.addCleanup(self.remove_cgroup)
        if not os.path.exists(f"{self.cgroup}/pids.max"):
            self.skipTest(f"the pids controller is not enabled for children of {root}")

    def remove_cgroup(self):
        # Cleanups run last first: the host and daemons go before their cgroup.
        self.host.stop()
        self.daemons.stop()
        self.set_limit("max")
        system.wait_for(lambda: not system.read_text(f"{self.cgroup}/cgroup.procs").strip(), 20,
                   "the cgroup to empty")
        os.rmdir(self.cgroup)

    def processes(self):
        return int(system.read_text(f"{self.cgroup}/pids.current"))

    def set_limit(self, value):
        with open(f"{self.cgroup}/pids.max", "w") as f:
            f.write(value)

    def test_launcher_cannot_fork_then_recovers(self):
        self.host.start()
        for pid in self.host.cgi_forkers():
            with open(f"{self.cgroup}/cgroup.procs", "w") as f:
                f.write(str(pid))
        # Counted once the host's processes (fcgiwrap's, say) have settled:
        # a count taken while one is still starting would leave room for a
        # launcher's fork.
        settled = site.settled(self.processes)
        self.set_limit(str(settled + 1))
        for _ in range(3):
            # The last launcher must be gone (reaped), or the host cannot fork.
            system.wait_for(lambda: self.processes() <= settled, 20, "the host to reap the launcher")
            self.assertEqual(fetch(self.host.port), (200, pages.FAILURE_DOCUMENT))
        line = "cannot start " + DAEMON + ": Resource temporarily unavailable"
        system.wait_for(lambda: len(servers.diagnostics(self.host)) >= 3, 20, "the diagnostics")
        self.assertEqual([line in d for d in servers.diagnostics(self.host)], [True] * 3)
        self.assertEqual(self.log.runs(), [])

        self.set_limit("max")
        self.assertEqual(fetch(self.host.port), (200, pages.SUCCESS_DOCUMENT))
        self.assertEqual(len(self.log.wait_for_runs(1)), 1)


if __name__ == "__main__":
    main([Load, ProcessTableFull])
