"""The launcher behind each real web server, on loopback.

Run one host: python3 test_hosts.py LighttpdTest (LighttpdAuthTest, NginxTest, ApacheTest).
"""

import base64
import os
import secrets
import shutil
import subprocess
import time
import unittest

import daemons
import hostlib as h

LAUNCHER = os.environ.get("ZOZIR_HOSTS_LAUNCHER", "")
BROKEN_LAUNCHER = os.environ.get("ZOZIR_BROKEN_LAUNCHER", "")
BROKEN_DAEMON = os.environ.get("ZOZIR_BROKEN_DAEMON", "")

FORM = {"Content-Type": "application/x-www-form-urlencoded"}

# What each host does with each kind of request. "page": 200 and the exact
# document; "502": the host refuses; "broken": no complete response (reset,
# cut short or never ended). Where a host is not consistent, both are allowed.
KINDS = {
    "GET": ("GET", None),
    "HEAD": ("HEAD", None),
    "POST, no body": ("POST", b""),
    "POST, 1000 B body": ("POST", b"x" * 1000),
    "POST, 200 KiB body": ("POST", b"x" * 200 * 1024),
}
EXPECTED = {
    "lighttpd": {kind: {"page"} for kind in KINDS},
    "nginx+fcgiwrap": {"GET": {"page"}, "HEAD": {"page"}, "POST, no body": {"page"},
                       "POST, 1000 B body": {"page"}, "POST, 200 KiB body": {"502"}},
    "apache2+mod_cgid": {"GET": {"page"}, "HEAD": {"page"}, "POST, no body": {"page"},
                         "POST, 1000 B body": {"page", "broken"},
                         "POST, 200 KiB body": {"broken"}},
}


def outcome(port, method, body):
    try:
        r = h.request(port, "/cgi-bin/zozir_urevi", method, body, FORM if body else {},
                      timeout=3)
    except (OSError, h.http.client.HTTPException):
        return "broken"
    if r.status == 502:
        return "502"
    expected_body = b"" if method == "HEAD" else h.SUCCESS_DOCUMENT
    return "page" if r.status == 200 and r.body == expected_body else f"{r.status} {r.body!r}"


class HostTest:
    """Mixed into one unittest.TestCase per host."""

    host_class = None

    @classmethod
    def setUpClass(cls):
        missing = h.missing_programs(cls.host_class)
        if missing:
            raise unittest.SkipTest(f"{cls.host_class.name}: not installed: {' '.join(missing)}")
        daemons.prepare_log()
        workdir = h.make_workdir(cls.host_class.name.replace("+", "-"))
        cgi_dir = h.stage_cgi_dir(workdir, {"zozir_urevi": LAUNCHER, "broken": BROKEN_LAUNCHER})
        cls.host = cls.host_class(cgi_dir, workdir).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        daemons.stop_all()

    def get(self, path="/cgi-bin/zozir_urevi"):
        return h.request(self.host.port, path)

    def test_page_arrives_while_the_daemon_runs_on(self):
        before = len(daemons.started())
        r = self.get()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"].split(";")[0], "text/html")
        self.assertEqual(r.body, h.SUCCESS_DOCUMENT)
        pids = daemons.wait_for_starts(before + 1)
        self.assertEqual(len(pids), before + 1)
        self.assertTrue(daemons.running(pids[-1]),
                        "the response ended only after the daemon had gone")

    def test_every_request_starts_one_more_daemon(self):
        before = len(daemons.started())
        for _ in range(5):
            self.assertEqual(self.get().body, h.SUCCESS_DOCUMENT)
        pids = daemons.wait_for_starts(before + 5)
        self.assertEqual(len(pids), before + 5)
        self.assertEqual(len(set(pids[before:])), 5)

    def test_missing_daemon_gives_the_failure_page_and_one_log_line(self):
        line = f"zozir_urevi: cannot start {BROKEN_DAEMON}: No such file or directory"
        before = self.host.diagnostics().count(line)
        r = self.get("/cgi-bin/broken")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, h.FAILURE_DOCUMENT)
        h.wait_for(lambda: self.host.diagnostics().count(line) > before, 5,
                   f"the diagnostic in {self.host.error_log}")
        self.assertEqual(self.host.diagnostics().count(line), before + 1)

    def test_request_kinds(self):
        expected = EXPECTED[self.host_class.name]
        for kind, (method, body) in KINDS.items():
            with self.subTest(kind=kind):
                self.assertIn(outcome(self.host.port, method, body), expected[kind])
        # Whatever the bodies did, the host still serves the next request.
        self.assertEqual(self.get().body, h.SUCCESS_DOCUMENT)


class LighttpdTest(HostTest, unittest.TestCase):
    host_class = h.Lighttpd


class LighttpdAuthTest(unittest.TestCase):
    """The guide's way to keep strangers from starting daemons."""

    @classmethod
    def setUpClass(cls):
        if h.missing_programs(h.Lighttpd) or not shutil.which("htpasswd"):
            raise unittest.SkipTest("lighttpd or htpasswd (apache2-utils) not installed")
        daemons.prepare_log()
        workdir = h.make_workdir("lighttpd-auth")
        cgi_dir = h.stage_cgi_dir(workdir, {"zozir_urevi": LAUNCHER})
        cls.password = secrets.token_urlsafe(16)
        htpasswd = os.path.join(workdir, "htpasswd")
        subprocess.run(["htpasswd", "-cbB", htpasswd, "operator", cls.password],
                       check=True, capture_output=True)
        cls.host = h.Lighttpd(cgi_dir, workdir)
        h.render("lighttpd.conf", cls.host.values(),
                 os.path.join(cls.host.run_dir, "lighttpd.conf"))
        cls.host.launch("lighttpd-auth.conf", {"HTPASSWD": htpasswd})
        h.wait_for(cls.host.ready, 10, "lighttpd with authentication")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        daemons.stop_all()

    def request(self, password):
        token = base64.b64encode(f"operator:{password}".encode()).decode()
        headers = {"Authorization": "Basic " + token} if password else {}
        return h.request(self.host.port, "/cgi-bin/zozir_urevi", headers=headers)

    def test_only_a_valid_login_starts_the_daemon(self):
        initial = len(daemons.started())
        for password, status in [(None, 401), ("wrong", 401), (self.password, 200)]:
            with self.subTest(password="valid" if password == self.password else password):
                r = self.request(password)
                self.assertEqual(r.status, status)
        self.assertEqual(r.body, h.SUCCESS_DOCUMENT)
        self.assertEqual(len(daemons.wait_for_starts(initial + 1)), initial + 1)
        time.sleep(0.5)  # room for a late start line from a refused request
        self.assertEqual(len(daemons.started()), initial + 1)


class NginxTest(HostTest, unittest.TestCase):
    host_class = h.NginxFcgiwrap


class ApacheTest(HostTest, unittest.TestCase):
    host_class = h.Apache


if __name__ == "__main__":
    h.main()
