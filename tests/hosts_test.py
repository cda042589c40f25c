"""The launcher behind one real web server on loopback, as shipped in deploy/.

python3 hosts_test.py HOST, from CTest (ctest --test-dir build -R '^hosts.lighttpd$' -V),
which sets the environment: see zozir_testing/site.py.
"""

import base64
import concurrent.futures
import grp
import http.client
import os
import pwd
import re
import resource
import secrets
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

from zozir_harness import system
from zozir_harness.processes import as_user, group_members
from zozir_testing import client, pages, refusals, servers
from zozir_testing.runner import main
from zozir_testing.site import BROKEN_DAEMON, BROKEN_LAUNCHER, SiteTest, make_htpasswd, settled

# Where slow clients come from: a client address of their own.
CLIENT = "127.0.0.2"


def put(path, data, mode):
    """A file the host serves, in a directory made for it if need be."""
    system.make_dir(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)



class SlowClients:
    """count connections to the launcher that each declare a body of size
    bytes and send rate bytes of it a second, from one thread, for at most
    seconds; cut() says how many the host has answered or closed.  They come
    from another loopback address than the tests' other requests."""

    def __init__(self, port, count, size, rate=1, seconds=180):
        self.port, self.count, self.size, self.rate = port, count, size, rate
        self.seconds = seconds
        self.closed = set()
        self.done = threading.Event()

    def __enter__(self):
        head = (f"POST {system.URL_PATH} HTTP/1.1\r\nHost: {system.ADDRESS}:{self.port}\r\n"
                f"Content-Type: application/octet-stream\r\nContent-Length: {self.size}\r\n"
                "\r\n").encode()
        # A socket each: more than the 1,024 descriptors a shell may allow.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < self.count + 100:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, self.count + 100), hard))
        self.sockets = []
        self.sent = {}
        for _ in range(self.count):
            s = socket.create_connection((system.ADDRESS, self.port), timeout=10,
                                         source_address=(CLIENT, 0))
            s.sendall(head)
            s.setblocking(False)
            self.sockets.append(s)
        self.thread = threading.Thread(target=self.trickle)
        self.thread.start()
        return self

    def trickle(self):
        deadline = time.monotonic() + self.seconds
        while not self.done.wait(1) and time.monotonic() < deadline:
            for s in self.sockets:
                if s in self.closed:
                    continue
                try:
                    s.recv(4096)  # an answer or the end: the host is done with it
                    self.closed.add(s)
                    continue
                except BlockingIOError:
                    pass
                except OSError:
                    self.closed.add(s)
                    continue
                left = self.size - self.sent.get(s, 0)
                try:
                    if left > 0:
                        self.sent[s] = self.sent.get(s, 0) + s.send(b"x" * min(self.rate, left))
                except BlockingIOError:
                    pass
                except OSError:
                    self.closed.add(s)

    def cut(self):
        return len(self.closed)

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        for s in self.sockets:
            s.close()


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

    def outcome(self, method, body, headers=None):
        """"page", or what came instead."""
        if headers is None:
            headers = client.FORM if body else {}
        try:
            r = self.get(method=method, body=body, headers=headers)
        except (OSError, http.client.HTTPException) as e:
            return f"broken: {e!r}"
        if method == "HEAD":  # http.client reads no body for HEAD: the status alone
            return "page" if r.status == 200 else f"{r.status}"
        return "page" if r.status == 200 and r.body == pages.SUCCESS_DOCUMENT \
            else f"{r.status} {r.body[:80]!r}"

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
            outcomes = list(pool.map(lambda _: self.outcome("GET", None), range(200)))
        self.assertEqual([o for o in outcomes if o != "page"], [],
                         system.read_text(os.path.join(self.host.log_dir, self.host.server_log))[-2000:])
        self.log.wait_for_runs(200)
        self.assertEqual(len(settled(self.log.runs)), 200)
        starts = self.log.starts()
        self.assertEqual(len(starts), 1, starts)
        self.assertEqual({e.what for e in self.log.already_running()},
                         {f"already running (pid {starts[0].pid})"})
        # Each of the others ends once it has written its line; under the
        # sanitizers ending takes a leak check, so wait for it.
        try:
            system.wait_for(lambda: self.daemons.alive() == [starts[0].pid], 30, "the others to end")
        except TimeoutError as e:
            self.fail(f"{e}; alive: {self.daemons.alive()}, first: {starts[0].pid}")

    def test_missing_daemon_gives_the_failure_page_and_one_log_line(self):
        line = f"zozir_urevi: cannot start {BROKEN_DAEMON}: No such file or directory"
        self.serve_launcher(BROKEN_LAUNCHER)
        r = self.get()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, pages.FAILURE_DOCUMENT)
        system.wait_for(lambda: servers.diagnostics(self.host), 10,
                   f"the diagnostic in {self.host.error_log}")
        [diagnostic] = settled(lambda: servers.diagnostics(self.host))
        self.assertIn(line, diagnostic)

    def test_every_kind_of_request_gets_the_page_up_to_the_body_limit(self):
        limit = self.expected.body_limit
        kinds = [("GET", None), ("HEAD", None), ("POST", b"")] + [
            ("POST", b"x" * size) for size in (4, 1000, limit // 2, limit)]
        for method, body in kinds:
            with self.subTest(method=method, body=None if body is None else len(body)):
                before = len(self.log.runs())
                self.assertEqual(self.outcome(method, body), "page")
                self.assertEqual(len(self.log.wait_for_runs(before + 1)), before + 1)
        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            outcomes = list(pool.map(lambda _: self.outcome("POST", b"f=1" * 333), range(20)))
        self.assertEqual(outcomes, ["page"] * 20)
        self.assertEqual(len(self.log.wait_for_runs(len(kinds) + 20)), len(kinds) + 20)

    def test_the_rules_refuse_before_the_launcher_runs(self):
        """The shared table of refused requests, and those that pass."""
        port = self.host.port
        for row in refusals.refused(port, self.expected, (self.host.address, *self.host.names)):
            with self.subTest(row.what, method=row.method, headers=row.headers):
                r = self.get(method=row.method, body=row.body, headers=row.headers)
                self.assertEqual(r.status, row.status, r.body[:200])
                self.assertNotIn(b"echo me", r.body)
                if r.status == 403 and self.expected.says_why:
                    self.assertTrue(refusals.says(r.body, row), r.body[:200])
        # localhost is ::1 too, where the host does not listen: not ours.
        with self.subTest("localhost"):
            r = self.get(headers={"Host": f"localhost:{port}"})
            self.assertEqual(r.status, 403, r.body[:200])
        # A path after the launcher's name would still run it (PATH_INFO).
        for path in (system.URL_PATH + "/", system.URL_PATH + "/x"):
            with self.subTest(path=path):
                self.assertIn(self.get(path, headers={"Sec-Fetch-Site": "cross-site"}).status,
                              (403, 404))
        self.assertEqual(settled(self.log.runs), [], "a refused request started a daemon")
        passed = refusals.passed(port, self.names[0])
        for row in passed:
            with self.subTest(row.what, method=row.method, headers=row.headers):
                self.assertEqual(self.outcome(row.method, row.body, row.headers), "page")
        self.log.wait_for_runs(len(passed))
        self.assertEqual(len(settled(self.log.runs)), len(passed),
                         "a refused request started a daemon")

    def test_only_the_launchers_url_runs_a_program(self):
        """The CGI directory may hold other programs (Debian's is shared)."""
        ran = system.make_dir(os.path.join(self.workdir, "ran"), 0o777)
        script = f"#!/bin/sh\necho 'Content-type: text/plain'\necho\ntouch {ran}/$$\n"
        for name in ("other", "zozir_urevi.bak", "sub/zozir_urevi"):
            put(os.path.join(self.host.cgi_dir, name), script.encode(), 0o755)
            with self.subTest(name):
                self.assertIn(self.get("/cgi-bin/" + name).status, (403, 404))
                self.assertEqual(os.listdir(ran), [], f"{name} ran")

    def test_refuses_what_no_page_needs(self):
        """TRACE, which echoes the request, and the .ht files a deployer may
        keep beside the pages (a password file)."""
        secret = b"operator:$2y$12$notarealhash"
        for name in (".htpasswd", "sub/.htaccess"):
            put(os.path.join(self.host.doc_root, name), secret, 0o644)
            with self.subTest(name):
                r = self.get("/" + name)
                self.assertIn(r.status, (403, 404))
                self.assertNotIn(secret, r.body)
        with self.subTest("TRACE /"):
            r = self.get("/", method="TRACE", headers={"X-Probe": "echo me"})
            self.assertIn(r.status, (403, 405, 501))
            self.assertNotIn(b"echo me", r.body)

    def test_its_logs_are_for_root_and_adm_alone(self):
        self.assertEqual(self.get().status, 200)
        system.wait_for(lambda: "access.log" in os.listdir(self.host.log_dir), 30, "the access log")
        logs = sorted(name for name in os.listdir(self.host.log_dir) if name.endswith(".log"))
        for name in logs:
            with self.subTest(name):
                st = os.stat(os.path.join(self.host.log_dir, name))
                self.assertEqual(stat.S_IMODE(st.st_mode) & 0o037, 0, oct(st.st_mode))
                if system.as_root():
                    self.assertEqual(grp.getgrgid(st.st_gid).gr_name, "adm")

    def test_its_sockets_are_closed_to_other_users(self):
        """A socket that runs CGI programs (fcgiwrap's, mod_cgid's), and a
        directory the host made for one, let no other local user in: one
        could run any program of the CGI directory as the CGI's user."""
        self.assertEqual(self.get().status, 200)
        top = self.host.socket_dir
        found = []
        for root, _, names in os.walk(top):
            for name in names:
                path = os.path.join(root, name)
                if stat.S_ISSOCK(os.lstat(path).st_mode):
                    found.append(path)
                    places = [path] + ([root] if root != top else [])
                    for place in places:
                        with self.subTest(place):
                            mode = stat.S_IMODE(os.stat(place).st_mode)
                            self.assertEqual(mode & 0o007, 0, oct(mode))
        if not found:
            self.skipTest(f"{self.host.name} runs CGI programs through no socket")

    def test_the_access_log_has_the_request_line(self):
        self.assertEqual(self.get().status, 200)
        line = re.compile(rf'"GET {re.escape(system.URL_PATH)} HTTP/1\.1" 200 ')
        system.wait_for(lambda: line.search(self.host.read_log("access.log")), 10,
                   f"the request in access.log, which has: {self.host.read_log('access.log')[:200]!r}")

    def test_chunked_bodies_get_the_page_or_a_refusal_never_a_broken_reply(self):
        """Browsers never send one; Apache, which would stream it into the
        launcher, refuses it, however the coding is spelt."""
        limit = self.expected.body_limit
        for size, coding in ((0, "chunked"), (1000, "chunked"), (limit, "chunked"),
                             (limit + 1, "chunked"), (1000, "Chunked")):
            with self.subTest(size=size, coding=coding):
                before = len(self.log.runs())
                status, body = client.chunked_post(self.host.port, b"x" * size, coding=coding)
                if size > limit:
                    expected = 413
                else:
                    expected = 403 if self.expected.refuses_chunked_bodies else 200
                self.assertEqual(status, expected, body[:200])
                if status == 200:
                    self.assertEqual(body, pages.SUCCESS_DOCUMENT)
                    self.log.wait_for_runs(before + 1)
                runs = len(settled(self.log.runs))
                self.assertEqual(runs, before + (status == 200))
        # A path after the launcher's name would still run it (PATH_INFO).
        with self.subTest("with a path after the launcher's name"):
            before = len(self.log.runs())
            status, body = client.chunked_post(self.host.port, b"x" * 1000, system.URL_PATH + "/x")
            self.assertIn(status, (403, 404, 405, 411), body[:200])
            self.assertEqual(len(settled(self.log.runs)), before)

    def test_requests_that_never_complete_start_nothing(self):
        """Apache runs the launcher before the body has arrived, and ends
        it once the client has gone or the body is over the limit: now and
        then the launcher is first to see its body end short.  Many such
        requests, at concurrency 20, bounded in count and time."""
        if not self.expected.runs_cgi_before_body:
            self.skipTest(f"{self.host.server} reads the whole body before it runs the launcher")
        limit = self.expected.body_limit
        deadline = time.monotonic() + 120

        def post(length, sent):
            """The status line, if the client stays for one.  A client the
            server is too busy to take in, under the sanitizers on a loaded
            machine, gives up: one more request that never completes."""
            if time.monotonic() > deadline:
                return None
            try:
                with socket.create_connection((system.ADDRESS, self.host.port), timeout=30) as s:
                    s.sendall(f"POST {system.URL_PATH} HTTP/1.1\r\nHost: {system.ADDRESS}:"
                              f"{self.host.port}\r\nContent-Type: application/octet-stream\r\n"
                              f"Content-Length: {length}\r\n\r\n".encode() + b"x" * sent)
                    return s.recv(12) if sent == length else None
            except TimeoutError:
                return None
        rows = (("client gone after 100 of 10,000 bytes", 10_000, 100, 10_000, {None}),
                ("over the limit", limit + 1, limit + 1, 5_000, {b"HTTP/1.1 413", None}))
        for what, length, sent, count, answers in rows:
            with self.subTest(what):
                with concurrent.futures.ThreadPoolExecutor(20) as pool:
                    got = set(pool.map(lambda _: post(length, sent), range(count)))
                self.assertLessEqual(got, answers)
        self.assertEqual(settled(self.log.runs), [], "an incomplete request started a daemon")

    def test_serves_a_get_while_slow_clients_hold_connections(self):
        """Clients from one address that declare a body at the limit and
        send a byte a second; bounded in number and time.  Past the host's
        room per address, they are turned away at once."""
        count, room = self.expected.slow_clients, self.expected.per_address
        # Apache times a body from its first read, once it has started the
        # launcher: on a loaded two-CPU machine, starting 300 takes a while.
        with SlowClients(self.host.port, count, self.expected.body_limit) as slow:
            if room is not None:
                system.wait_for(lambda: slow.cut() >= count - room, 120,
                           f"the host to turn away all but {room} of {count} slow clients")
            r = self.get(timeout=120)
            self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
            if self.expected.cuts_trickling_bodies:
                system.wait_for(lambda: slow.cut() == count, 150,
                           f"the host to cut all {count} slow clients")

    def test_a_body_sent_at_a_thousand_bytes_a_second_holds_nothing_for_long(self):
        """Fast enough for any rate rule, it still ends: the body limit and
        Apache's ceiling bound it."""
        count = 20
        with SlowClients(self.host.port, count, self.expected.body_limit, rate=1000) as slow:
            system.wait_for(lambda: slow.cut() == count, 120,
                       f"the host to answer or cut all {count} clients")

    @unittest.skipUnless(system.as_root(), "needs root: runs as the CGI user, and the host as root")
    def test_the_cgi_user_cannot_make_the_host_write_elsewhere(self):
        """The CGI's user swaps a log for a symlink into a directory only
        root may write, and plants one where the host's own output went
        once; at the next reopen and the next start, nothing is made
        there."""
        guarded = system.make_dir(os.path.join(self.workdir, "root-only"))
        target = os.path.join(guarded, "made")
        log_dir = self.host.log_dir
        # The host opens its logs once it listens, not before.
        system.wait_for(lambda: {"access.log", "error.log"} <= set(os.listdir(log_dir)), 30,
                   f"the host's logs in {log_dir}")
        swap = (f"cd {log_dir} && ln -sf {target} server.out && for log in *.log; do "
                f"mv \"$log\" \"$log.old\" && ln -s {target} \"$log\"; done")
        swapped = subprocess.run(as_user(system.CGI_USER, ["sh", "-c", swap]), capture_output=True,
                                 text=True)
        if self.host.opens_logs_as_cgi_user:  # the swap works; the reopen must not follow it
            self.assertEqual(swapped.returncode, 0, swapped.stderr)
        else:
            self.assertNotEqual(swapped.returncode, 0,
                                f"{system.CGI_USER} could write the host's logs")
        servers.reopen_logs(self.host)

        def answered():
            try:
                return self.get(timeout=120).status == 200
            except (OSError, http.client.HTTPException):
                return False  # Apache's reopen is a graceful restart: a reset may come between
        # Something to log, once the logs are open again.  Prefork's
        # graceful restart starts its servers anew, a few a second: beside
        # sanitized load tests on two CPUs, once, more than 30 s; and there
        # one answer may take longer than 30 s.
        try:
            system.wait_for(answered, 300, "an answer after the host reopened its logs")
        except TimeoutError as e:
            self.fail(f"{e}; the host said: " + system.read_text(self.host.output)[-1000:]
                      + self.host.read_log(self.host.server_log)[-2000:])
        self.assertFalse(settled(lambda: os.path.lexists(target)),
                         f"{target} was made through a symlink in {log_dir}")
        # The logs back, which the host would rightly refuse to open.
        for name in os.listdir(log_dir):
            if name.endswith(".log.old"):
                os.replace(os.path.join(log_dir, name), os.path.join(log_dir, name[:-4]))
        self.host.stop()
        self.host.start()
        self.assertFalse(os.path.lexists(target), f"{target} was made at the host's start")

    def test_each_start_has_a_directory_no_one_made_ready(self):
        """Between a stop and a start, someone puts a link to a directory of
        their choice where the host's sockets were: the start neither uses
        nor hands it to the CGI's user."""
        chosen = system.make_dir(os.path.join(self.workdir, "chosen"), 0o700)
        old = self.host.socket_dir
        self.host.stop()
        os.symlink(chosen, old)
        self.addCleanup(os.remove, old)
        self.host.start()
        self.assertNotEqual(self.host.socket_dir, old)
        self.assertEqual(os.listdir(chosen), [])
        self.assertEqual(os.stat(chosen).st_uid, os.getuid())
        self.assertEqual(self.get().body, pages.SUCCESS_DOCUMENT)

    @unittest.skipUnless(system.as_root(), "needs root: runs as the CGI user, and the host as root")
    def test_the_cgi_user_cannot_read_the_servers_processes(self):
        """The daemon runs as the CGI's user: a server process it could
        read would give it other clients' logins and the TLS key.  fcgiwrap
        runs as that user itself: it alone is left out."""
        self.assertEqual(self.get().status, 200)  # workers and all, started
        server = []
        for p in self.host.processes:
            for pid in group_members(p.pid):
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() != "fcgiwrap":
                            server.append(pid)
                except FileNotFoundError:
                    pass  # a worker that ended since: nothing left to read
        self.assertTrue(server)
        probe = ("import sys\nfor pid in sys.argv[1:]:\n"
                 "    for name in ('mem', 'environ'):\n"
                 "        try:\n            open(f'/proc/{pid}/{name}', 'rb').close()\n"
                 "            print(pid, name)\n        except OSError:\n            pass\n")
        done = subprocess.run(as_user(system.CGI_USER, [sys.executable, "-c", probe,
                                                   *map(str, server)]),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "", f"{system.CGI_USER} could read these of {server}")

    @unittest.skipUnless(system.as_root(), "needs root: checks whom the host runs the daemon as")
    def test_started_as_root_the_daemon_runs_as_the_cgi_user(self):
        self.assertEqual(self.get().body, pages.SUCCESS_DOCUMENT)
        [started] = self.log.wait_for_runs(1)
        uid = str(pwd.getpwnam(system.CGI_USER).pw_uid)
        gid = str(grp.getgrnam(system.CGI_USER).gr_gid)
        # Ours before and after the reading: the pid was not reused between.
        self.assertIn(started.pid, self.daemons.alive())
        ids = proc_status(started.pid, "Uid"), proc_status(started.pid, "Gid")
        self.assertIn(started.pid, self.daemons.alive())
        self.assertEqual(ids, ([uid] * 4, [gid] * 4))


class Authenticated(SiteTest):
    """The authenticated variant of the host's template."""

    def htpasswd_file(self):
        if not shutil.which("htpasswd"):
            self.skipTest("install apache2-utils (htpasswd)")
        self.password = secrets.token_urlsafe(16)
        return make_htpasswd(self.workdir, "operator", self.password)

    def login(self, password, method="GET"):
        token = base64.b64encode(f"operator:{password}".encode()).decode()
        headers = {"Cookie": "session=f00d"}
        if password:
            headers["Authorization"] = "Basic " + token
        body = None
        if method == "POST":
            body = b"go=1"
            headers.update(client.FORM)
        return self.get(method=method, body=body, headers=headers)

    def test_only_a_valid_login_starts_the_daemon_and_it_keeps_no_secret(self):
        for method in ("GET", "HEAD", "POST"):
            for password in (None, "wrong"):
                with self.subTest(method=method, password=password):
                    self.assertEqual(self.login(password, method).status, 401)
        self.assertEqual(settled(self.log.runs), [], "a request without a login started a daemon")
        r = self.login(self.password)
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        self.log.wait_for_runs(1)
        [started] = settled(self.log.runs)

        # Ours before and after the reading: the pid was not reused between.
        self.assertIn(started.pid, self.daemons.alive())
        env = proc_environ(started.pid)
        self.assertIn(started.pid, self.daemons.alive())
        self.assertIn("REMOTE_USER=operator", env)
        self.assertIn("REQUEST_METHOD=GET", env)
        self.assertEqual([v for v in env if v.startswith(("HTTP_AUTHORIZATION=", "HTTP_COOKIE="))],
                         [])


if __name__ == "__main__":
    main([Host, Authenticated])
