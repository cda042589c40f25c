"""The launcher behind one real web server on loopback, as shipped in deploy/.

python3 hosts_test.py HOST, from CTest (ctest --test-dir build -R '^hosts.lighttpd$' -V),
which sets the environment: see zozir_testing/site.py.
"""

import base64
import concurrent.futures
import grp
import http.client
import pwd
import secrets
import shutil
import unittest

from zozir_deploy import hosts as h
from zozir_testing import pages
from zozir_testing.site import (BROKEN_DAEMON, BROKEN_LAUNCHER, LAUNCHER, SiteTest, main,
                                make_htpasswd, settled)

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
KIB = 1024


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split()[1:]
    return None


def proc_environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return [v.decode(errors="replace") for v in f.read().split(b"\0") if v]


class Host(SiteTest):
    programs = {"zozir_urevi": LAUNCHER, "broken": BROKEN_LAUNCHER}

    def outcome(self, method, body):
        """"page", or what came instead."""
        try:
            r = self.get(method=method, body=body, headers=FORM if body else {})
        except (OSError, http.client.HTTPException) as e:
            return f"broken: {e!r}"
        expected_body = b"" if method == "HEAD" else pages.SUCCESS_DOCUMENT
        return "page" if r.status == 200 and r.body == expected_body else f"{r.status} {r.body[:80]!r}"

    def test_page_arrives_while_the_daemon_runs_on(self):
        r = self.get()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"].split(";")[0], "text/html")
        self.assertEqual(r.body, pages.SUCCESS_DOCUMENT)
        starts = self.log.wait_for_runs(1)
        self.assertEqual([e.what for e in starts], ["started"])
        self.assertEqual(self.daemons.alive(), [starts[0].pid],
                         "the response ended only after the daemon had gone")

    def test_a_flood_leaves_one_daemon_and_a_line_per_request(self):
        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            bodies = list(pool.map(lambda _: self.get().body, range(200)))
        self.assertEqual(bodies.count(pages.SUCCESS_DOCUMENT), 200)
        self.log.wait_for_runs(200)
        self.assertEqual(len(settled(self.log.runs)), 200)
        starts = self.log.starts()
        self.assertEqual(len(starts), 1, starts)
        self.assertEqual({e.what for e in self.log.already_running()},
                         {f"already running (pid {starts[0].pid})"})
        # Each of the others ends once it has written its line; under the
        # sanitizers ending takes a leak check, so wait for it.
        try:
            h.wait_for(lambda: self.daemons.alive() == [starts[0].pid], 30, "the others to end")
        except TimeoutError as e:
            self.fail(f"{e}; alive: {self.daemons.alive()}, first: {starts[0].pid}")

    def test_missing_daemon_gives_the_failure_page_and_one_log_line(self):
        line = f"zozir_urevi: cannot start {BROKEN_DAEMON}: No such file or directory"
        r = self.get("broken")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, pages.FAILURE_DOCUMENT)
        h.wait_for(lambda: self.host.diagnostics(), 10, f"the diagnostic in {self.host.error_log}")
        [diagnostic] = settled(self.host.diagnostics)
        self.assertIn(line, diagnostic)

    def test_every_kind_of_request_gets_the_page_up_to_the_body_limit(self):
        kinds = [("GET", None), ("HEAD", None), ("POST", b"")] + [
            ("POST", b"x" * size) for size in (4, 1000, 200 * KIB, self.host.body_limit)]
        for method, body in kinds:
            with self.subTest(method=method, body=None if body is None else len(body)):
                before = len(self.log.runs())
                self.assertEqual(self.outcome(method, body), "page")
                self.assertEqual(len(self.log.wait_for_runs(before + 1)), before + 1)
        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            outcomes = list(pool.map(lambda _: self.outcome("POST", b"f=1" * 333), range(20)))
        self.assertEqual(outcomes, ["page"] * 20)
        self.assertEqual(len(self.log.wait_for_runs(len(kinds) + 20)), len(kinds) + 20)

        before = len(self.log.runs())
        r = self.get(method="POST", body=b"x" * (self.host.body_limit + 1), headers=FORM)
        self.assertEqual(r.status, 413)
        self.assertEqual(len(settled(self.log.runs)), before, "a daemon behind a 413")

    def test_requests_from_another_site_are_refused_before_the_launcher(self):
        ours = f"http://{h.ADDRESS}:{self.host.port}"
        refused = [("GET", {"Sec-Fetch-Site": "cross-site"}),
                   ("POST", {"Sec-Fetch-Site": "cross-site", "Origin": "http://localhost:1"})]
        if self.host.refuses_foreign_origin:
            refused.append(("POST", {"Origin": "http://attacker.example"}))
        for method, headers in refused:
            with self.subTest(method=method, headers=headers):
                self.assertEqual(self.get(method=method, body=b"" if method == "POST" else None,
                                          headers=headers).status, 403)
        for headers in ({"Sec-Fetch-Site": "same-origin", "Origin": ours}, {"Sec-Fetch-Site": "none"}):
            with self.subTest(headers=headers):
                self.assertEqual(self.get(method="POST", body=b"", headers=headers).body,
                                 pages.SUCCESS_DOCUMENT)
        self.log.wait_for_runs(2)
        self.assertEqual(len(settled(self.log.runs)), 2, "a refused request started a daemon")

    @unittest.skipUnless(h.as_root(), "needs root: checks whom the host runs the daemon as")
    def test_started_as_root_the_daemon_runs_as_the_cgi_user(self):
        self.assertEqual(self.get().body, pages.SUCCESS_DOCUMENT)
        [started] = self.log.wait_for_runs(1)
        uid = str(pwd.getpwnam(h.CGI_USER).pw_uid)
        gid = str(grp.getgrnam(h.CGI_USER).gr_gid)
        self.assertEqual(proc_status(started.pid, "Uid"), [uid] * 4)
        self.assertEqual(proc_status(started.pid, "Gid"), [gid] * 4)


class Authenticated(SiteTest):
    """The authenticated variant of the host's template."""

    def htpasswd_file(self):
        if not shutil.which("htpasswd"):
            self.skipTest("install apache2-utils (htpasswd)")
        self.password = secrets.token_urlsafe(16)
        return make_htpasswd(self.workdir, "operator", self.password)

    def login(self, password):
        token = base64.b64encode(f"operator:{password}".encode()).decode()
        headers = {"Cookie": "session=f00d"}
        if password:
            headers["Authorization"] = "Basic " + token
        return self.get(headers=headers)

    def test_only_a_valid_login_starts_the_daemon_and_it_keeps_no_secret(self):
        for password in (None, "wrong"):
            with self.subTest(password=password):
                self.assertEqual(self.login(password).status, 401)
        r = self.login(self.password)
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        self.log.wait_for_runs(1)
        [started] = settled(self.log.runs)

        env = proc_environ(started.pid)
        self.assertIn("REMOTE_USER=operator", env)
        self.assertIn("REQUEST_METHOD=GET", env)
        self.assertEqual([v for v in env if v.startswith(("HTTP_AUTHORIZATION=", "HTTP_COOKIE="))],
                         [])


if __name__ == "__main__":
    main([Host, Authenticated])
