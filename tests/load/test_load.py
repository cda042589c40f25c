"""The launcher under load and faults, behind lighttpd on loopback.

Every load is bounded in requests and in time. The daemon is the example
daemon built to log its start and exit at once.
"""

import concurrent.futures
import os
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "hosts"))
import daemons  # noqa: E402
import hostlib as h  # noqa: E402

LAUNCHER = os.environ.get("ZOZIR_LOAD_LAUNCHER", "")
DAEMON = os.environ.get("ZOZIR_LOAD_DAEMON", "")
BROKEN_LAUNCHER = os.environ.get("ZOZIR_BROKEN_LAUNCHER", "")
SWAP_LAUNCHER = os.environ.get("ZOZIR_SWAP_LAUNCHER", "")
SWAP_DAEMON = os.environ.get("ZOZIR_SWAP_DAEMON", "")

DIAGNOSTIC = "zozir_urevi: cannot start "
PAGES = {h.SUCCESS_DOCUMENT: "success", h.FAILURE_DOCUMENT: "failure"}


def fetch(port, path):
    try:
        r = h.request(port, path, timeout=30)
        return r.status, r.body
    except (OSError, h.http.client.HTTPException) as e:
        return None, repr(e).encode()


def burst(port, path, count, concurrency):
    with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
        return list(pool.map(lambda _: fetch(port, path), range(count)))


def processes_running(paths):
    """Live processes whose executable is one of paths (a Linux view)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink(f"/proc/{pid}/exe").removesuffix(" (deleted)")
        except OSError:
            continue
        if exe in paths and daemons.running(int(pid)):
            found.append((int(pid), exe))
    return found


class LoadTest(unittest.TestCase):

    def setUp(self):
        if h.missing_programs(h.Lighttpd):
            self.skipTest("lighttpd not installed")
        daemons.prepare_log()
        self.workdir = h.make_workdir(self.id().rsplit(".", 1)[1])
        self.cgi_dir = h.stage_cgi_dir(self.workdir, {
            "zozir_urevi": LAUNCHER, "broken": BROKEN_LAUNCHER, "swap": SWAP_LAUNCHER})
        self.host = h.Lighttpd(self.cgi_dir, self.workdir)

    def tearDown(self):
        self.host.stop()
        daemons.stop_all()

    def diagnostics(self):
        return self.host.diagnostics().count(DIAGNOSTIC)

    def assert_nothing_left_behind(self):
        programs = {os.path.join(self.cgi_dir, name) for name in ("zozir_urevi", "broken", "swap")}
        programs |= {DAEMON, SWAP_DAEMON}
        h.wait_for(lambda: not processes_running(programs), 10, "launchers and daemons to end")

    def test_5000_requests_start_5000_daemons(self):
        self.host.start()
        results = burst(self.host.port, "/cgi-bin/zozir_urevi", 5000, 50)
        bad = [r for r in results if r != (200, h.SUCCESS_DOCUMENT)]
        self.assertEqual(bad[:3], [], f"{len(bad)} of 5000 responses were not the page")
        self.assertEqual(len(daemons.wait_for_starts(5000, timeout=60)), 5000)
        self.assertEqual(len(set(daemons.started())), 5000)
        self.assert_nothing_left_behind()
        self.assertEqual(self.host.diagnostics(), "")

    def test_5000_requests_without_a_daemon_log_5000_diagnostics(self):
        self.host.start()
        results = burst(self.host.port, "/cgi-bin/broken", 5000, 50)
        bad = [r for r in results if r != (200, h.FAILURE_DOCUMENT)]
        self.assertEqual(bad[:3], [], f"{len(bad)} of 5000 responses were not the failure page")
        h.wait_for(lambda: self.diagnostics() >= 5000, 30, "5000 diagnostics")
        self.assertEqual(self.diagnostics(), 5000)
        self.assert_nothing_left_behind()

    def test_clients_that_hang_up_early_do_not_hurt_the_next(self):
        self.host.start()
        for i in range(50):
            conn = h.socket.create_connection((h.ADDRESS, self.host.port), timeout=10)
            conn.sendall(b"GET /cgi-bin/zozir_urevi HTTP/1.1\r\nHost: x\r\n\r\n")
            if i % 2:
                conn.recv(10)  # some leave after the first bytes
            conn.close()
        self.assertEqual(fetch(self.host.port, "/cgi-bin/zozir_urevi"), (200, h.SUCCESS_DOCUMENT))
        self.assert_nothing_left_behind()

    def test_daemon_replaced_during_a_burst(self):
        """Every response is one page or the other, and each is true."""
        os.makedirs(os.path.dirname(SWAP_DAEMON), exist_ok=True)
        shutil.copy(DAEMON, SWAP_DAEMON)
        self.host.start()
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
            results = burst(self.host.port, "/cgi-bin/swap", 1000, 20)
        finally:
            done.set()
            replacer.join()

        kinds = [PAGES.get(body, "mixed or cut") if status == 200 else f"status {status}"
                 for status, body in results]
        counts = {kind: kinds.count(kind) for kind in set(kinds)}
        self.assertEqual(set(counts), {"success", "failure"}, counts)
        # Nothing lost: each success started a daemon, each failure was logged.
        self.assertEqual(len(daemons.wait_for_starts(counts["success"])), counts["success"])
        h.wait_for(lambda: self.diagnostics() >= counts["failure"], 10, "the diagnostics")
        self.assertEqual(self.diagnostics(), counts["failure"])
        self.assert_nothing_left_behind()


class ProcessTableFullTest(unittest.TestCase):
    """lighttpd in a pids cgroup with room for itself and one launcher."""

    @staticmethod
    def pids_cgroup_root():
        """cgroup v2 with the pids controller, else v1's pids hierarchy."""
        if "pids" in h.read_text("/sys/fs/cgroup/cgroup.controllers").split():
            return "/sys/fs/cgroup"
        v1 = "/sys/fs/cgroup/pids"
        return v1 if os.path.exists(f"{v1}/cgroup.procs") else None

    def setUp(self):
        if h.missing_programs(h.Lighttpd):
            self.skipTest("lighttpd not installed")
        root = self.pids_cgroup_root()
        if root is None or not os.access(root, os.W_OK):
            self.skipTest("no writable pids cgroup on this machine")
        self.cgroup = os.path.join(root, f"zozir-test-{os.getpid()}")
        try:
            os.mkdir(self.cgroup)
        except OSError as e:
            self.skipTest(f"cannot make a pids cgroup: {e}")
        if not os.path.exists(f"{self.cgroup}/pids.max"):
            # cgroup v2 gives children the controller only where it is enabled.
            os.rmdir(self.cgroup)
            self.skipTest(f"the pids controller is not enabled for children of {root}")
        daemons.prepare_log()
        workdir = h.make_workdir("process-table-full")
        self.host = h.Lighttpd(h.stage_cgi_dir(workdir, {"zozir_urevi": LAUNCHER}), workdir)

    def tearDown(self):
        self.host.stop()
        daemons.stop_all()
        h.wait_for(lambda: not h.read_text(f"{self.cgroup}/cgroup.procs").strip(), 10,
                   "the cgroup to empty")
        os.rmdir(self.cgroup)

    def set_limit(self, value):
        with open(f"{self.cgroup}/pids.max", "w") as f:
            f.write(value)

    def test_launcher_cannot_fork_then_recovers(self):
        # lighttpd joins the cgroup itself, before it starts.
        procs = f"{self.cgroup}/cgroup.procs"
        self.host.command_prefix = ["sh", "-c", f'echo $$ > {procs} && exec "$@"', "sh"]
        self.host.start()
        self.set_limit("2")  # lighttpd and one launcher, no daemon
        for _ in range(3):
            self.assertEqual(fetch(self.host.port, "/cgi-bin/zozir_urevi"),
                             (200, h.FAILURE_DOCUMENT))
        line = "cannot start " + DAEMON + ": Resource temporarily unavailable"
        h.wait_for(lambda: self.host.diagnostics().count(line) >= 3, 10, "the diagnostics")
        self.assertEqual(self.host.diagnostics().count(line), 3)
        self.assertEqual(daemons.started(), [])

        self.set_limit("max")
        self.assertEqual(fetch(self.host.port, "/cgi-bin/zozir_urevi"), (200, h.SUCCESS_DOCUMENT))
        self.assertEqual(len(daemons.wait_for_starts(1)), 1)


if __name__ == "__main__":
    h.main()
