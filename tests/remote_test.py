"""A browser on another machine: the host's TLS variant at an address that
is not loopback, HTTPS beside plain HTTP, and another site's page at a
second address, in a network namespace of the test's own (for an ordinary
user, in user namespaces; skipped with the reason where the kernel allows
none).

python3 remote_test.py HOST, from CTest (ctest --test-dir build -L remote -V).
"""

import base64
import collections
import concurrent.futures
import os
import resource
import socket
import ssl
import subprocess
import sys
import threading
import time

from zozir_harness import system
from zozir_harness import hosts as h
from zozir_harness import tls
from zozir_testing import browser, client, network, pages, remote
from zozir_testing.network import OTHER, SERVER
from zozir_testing.runner import run
from zozir_testing.site import SiteTest, make_htpasswd, settled

LOGIN = {"Authorization": "Basic " + base64.b64encode(b"operator:correct horse").decode()}
# Why there is no network of the test's own, if so.
WHY = None


class Remote(SiteTest, remote.Checks):
    address = SERVER
    wants_tls = True
    login = {}  # the headers of a login, where the host asks for one

    def setUp(self):
        if WHY:
            self.skipTest(WHY)
        if not browser.chromium():
            self.skipTest("install chromium")
        super().setUp()
        self.server = remote.Server(self.host.port, self.host.tls_port, self.host.certificate,
                                    os.path.join(self.host.log_dir, "access.log"),
                                    self.expected.says_why, self.log.runs)

    def certificate(self):
        return tls.Certificate(os.path.join(self.workdir, "tls"), SERVER)

    def test_speaks_tls_1_2_and_1_3_with_strong_ciphers_alone(self):
        """With a P-256 key and with an RSA one, which most deployers have
        and which would allow static RSA key exchange.  Below TLS 1.2 there
        is nothing to try: Debian's OpenSSL refuses it on the server's side
        at its security level, whatever the template says."""
        tls12 = {"maximum_version": ssl.TLSVersion.TLSv1_2}
        keys = {
            "P-256": [("ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2"),
                      ("ECDHE-ECDSA-CHACHA20-POLY1305", "TLSv1.2"),
                      ("ECDHE-ECDSA-AES128-SHA", None), ("ECDHE-ECDSA-AES256-SHA384", None)],
            "RSA": [("ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2"),
                    ("ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2"),
                    ("AES128-GCM-SHA256", None), ("AES256-GCM-SHA384", None),
                    ("ECDHE-RSA-AES128-SHA", None), ("AES128-SHA", None),
                    ("ECDHE-RSA-AES256-SHA384", None)],
        }
        for key, ciphers in keys.items():
            if key == "RSA":
                self.host.stop()
                self.host.certificate = tls.Certificate(os.path.join(self.workdir, "tls-rsa"),
                                                        SERVER, rsa=True)
                self.host.start()
            cases = [("TLS 1.3", {"minimum_version": ssl.TLSVersion.TLSv1_3}, "TLSv1.3")] + [
                (f"TLS 1.2, {name}", {**tls12, "ciphers": name}, version)
                for name, version in ciphers]
            for what, settings, version in cases:
                with self.subTest(what, key=key):
                    self.assertEqual(self.negotiated(settings), version)

    def negotiated(self, settings):
        """The TLS version a client of these settings gets, or None."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # what is spoken, not to whom
        for name, value in settings.items():
            if name == "ciphers":
                context.set_ciphers(value)
            else:
                setattr(context, name, value)
        try:
            with context.wrap_socket(socket.create_connection(
                    (SERVER, self.host.tls_port), timeout=30), server_hostname=SERVER) as s:
                return s.version()
        except ssl.SSLError:
            return None

    def test_an_origin_over_https_is_ours_alone(self):
        """Over HTTPS the Origin must be ours, scheme and port included,
        also from an older browser that sends no Sec-Fetch-Site; our own
        form passes, marked or not."""
        tls_port, http_port = self.host.tls_port, self.host.port
        https = {"port": tls_port, "source": OTHER, "context": self.context(),
                 "method": "POST", "body": b"go=1"}
        ours = f"https://{SERVER}:{tls_port}"
        for origin in (f"https://{OTHER}:{tls_port}", f"http://{SERVER}:{tls_port}",
                       f"https://{SERVER}:{http_port}", f"https://{SERVER}", ours + "0",
                       ours[:-1]):
            with self.subTest(origin=origin):
                r = self.get(**https, headers={**client.FORM, "Origin": origin})
                self.assertEqual(r.status, 403, r.body[:200])
        self.assertEqual(settled(self.log.runs), [], "another site's form started a daemon")
        for marks in ({}, {"Sec-Fetch-Site": "same-origin"}):
            with self.subTest("our own form", marks=marks):
                r = self.get(**https,
                             headers={**client.FORM, "Origin": ours, **marks, **self.login})
                self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        self.assertEqual(len(self.log.wait_for_runs(2)), 2)

    def test_a_post_of_no_length_over_https(self):
        """An upload of no length, as a streaming fetch() sends one:
        lighttpd speaks HTTP/2,
        which has no chunked coding, and answers 411 itself; nginx and
        Apache speak HTTP/1.1, where the body is chunked: nginx reads it
        and runs the launcher, the rules refuse it under Apache."""
        if self.login:
            self.skipTest("the same with a login")
        expected = {"lighttpd": "2 411", "nginx": "1.1 200", "apache2": "1.1 403"}
        # An empty body, ended at once: lighttpd answers once it has the
        # headers and resets the stream, which a body still on its way would
        # make an error of.
        done = subprocess.run(["curl", "-sS", "--http2", "--interface", OTHER, "--cacert",
                               self.host.certificate.cert, "-o", "/dev/null", "-w",
                               "%{http_version} %{http_code}", "-X", "POST", "-T", "-",
                               self.server.url("https")], input=b"", capture_output=True,
                              timeout=60)
        out, err = done.stdout, done.stderr
        if self.host.server == "lighttpd" and out == b"0 000":
            # Now and then lighttpd closes the connection before its 411 is out.
            self.assertRegex(err.decode(), r"^curl: \((52|92)\) ")
        else:
            self.assertEqual(out.decode(), expected[self.host.server], err)
        runs = 1 if expected[self.host.server].endswith(" 200") else 0
        if runs:
            self.log.wait_for_runs(runs)
        self.assertEqual(len(settled(self.log.runs)), runs)

    def test_idle_tls_connections_hold_nothing_for_long(self):
        """Connections to the HTTPS port that send nothing, not even a
        ClientHello.  lighttpd and nginx hold 2,000 from one address, and
        Apache's event MPM 1,000, and still serve another address and
        loopback (within 10 s); Apache does its handshakes in its workers
        (and more than 1,000 at once overflow its listen queue, so that
        some are not even open until others close), and closes each
        such connection once the handshake has taken 20 s, after the 30 s
        that Linux holds it before accept() (TCP_DEFER_ACCEPT, which Apache
        asks for); without the bound it would hold it 60 s more.  Prefork's
        workers are processes, far fewer: for it, the bound alone."""
        if self.login:
            self.skipTest("the same with a login")
        if self.host.server == "apache2":
            with socket.create_connection((SERVER, self.host.tls_port), timeout=60,
                                          source_address=(OTHER, 0)) as idle:
                start = time.monotonic()
                self.assertEqual(idle.recv(1), b"")
                self.assertLess(time.monotonic() - start, 65, "the idle connection was held")
            if self.host.mpm != "event":
                return
        count = 1000 if self.host.server == "apache2" else 2000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 100:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 100), hard))
        idle = []
        try:
            for _ in range(count):
                idle.append(socket.create_connection((SERVER, self.host.tls_port), timeout=30,
                                                     source_address=(OTHER, 0)))
            if self.host.server == "apache2":
                time.sleep(33)  # until Linux has passed them to Apache's workers
            for source in (SERVER, "127.0.0.1"):
                with self.subTest(source=source):
                    r = self.get(port=self.host.tls_port, source=source, context=self.context(),
                                 timeout=10)
                    self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        finally:
            for s in idle:
                s.close()

    def test_plain_http_is_refused_whatever_the_server_name_says(self):
        """Apache's REQUEST_SCHEME follows a ServerName that names a
        scheme, as a deployer behind a TLS terminator may write; the rule
        reads the connection's own."""
        if self.host.server != "apache2":
            self.skipTest(f"{self.host.server} has no ServerName with a scheme")
        render = self.host.render

        def with_https_server_name():
            conf = render()
            with open(conf, "a") as f:
                f.write(f"ServerName https://{SERVER}\n")
            return conf
        self.host.render = with_https_server_name
        self.host.stop()
        self.host.start()
        for headers in ({}, self.login):
            with self.subTest(login=bool(headers)):
                r = self.get(source=OTHER, headers=headers)
                self.assertEqual(r.status, 403, r.body[:200])
        self.assertEqual(settled(self.log.runs), [])

    def test_from_another_machine_as_every_server(self):
        for check in self.from_afar():
            with self.subTest(check.__name__):
                check()


class RemoteWithLogin(Remote):
    """The authenticated variant over TLS: a login does not let another
    site's page through, and plain HTTP from afar asks for none."""

    login = LOGIN

    def htpasswd_file(self):
        return make_htpasswd(self.workdir, "operator", "correct horse")

    def check_the_typed_https_url_gets_the_page(self):
        before = len(settled(self.log.runs))
        https = {"port": self.host.tls_port, "source": OTHER, "context": self.context()}
        self.assertEqual(self.get(**https).status, 401)
        r = self.get(**https, headers=LOGIN)
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        self.assertEqual(len(self.log.wait_for_runs(before + 1)), before + 1)

    def check_plain_http_from_another_machine_is_refused(self):
        before = len(settled(self.log.runs))
        for headers in ({}, LOGIN):
            with self.subTest(login=bool(headers)):
                self.assertEqual(self.get(source=OTHER, headers=headers).status, 403)
        self.assertEqual(len(settled(self.log.runs)), before)

    def check_another_sites_page_starts_no_daemon(self, session=None):
        """In one browser: logged in at the typed URL, then on the other
        site's page.  Chromium keeps that login from the other site's
        requests; whether it does or not, they are refused."""
        super().check_another_sites_page_starts_no_daemon(session or self.logged_in_session())

    def logged_in_session(self):
        """A browser logged in at the typed URL, once that page has started
        the daemon.  The tab loads on its own time: on a loaded two-CPU
        machine, once, more than 10 s."""
        before = len(settled(self.log.runs))
        session = browser.Session(self, self.trusting())
        session.open(self.server.url("https").replace("://", "://operator:correct%20horse@", 1))
        self.assertEqual(len(self.log.wait_for_runs(before + 1, timeout=120)), before + 1)
        return session

    def test_wrong_passwords_do_not_stall_a_valid_login(self):
        """20 clients at one address send wrong passwords as fast as they
        can (each at most 500, for at most 120 s); meanwhile a valid login
        from another address gets the page within 2 s where one event loop
        checks every password (lighttpd, nginx).  Apache checks each in a
        worker of its own, so the guesses compete with the login for the
        machine's CPUs alone, and under prefork, on a loaded two-CPU
        machine with the sanitized launcher, took longer: 10 s there."""
        bound = 10 if self.host.server == "apache2" else 2
        https = {"port": self.host.tls_port, "context": self.context()}
        wrong = {"Authorization": "Basic " + base64.b64encode(b"operator:wrong").decode()}
        done, answers = threading.Event(), collections.Counter()
        deadline = time.monotonic() + 120

        def guess():
            for _ in range(500):
                if done.is_set() or time.monotonic() > deadline:
                    return
                answers[self.get(**https, source=OTHER, headers=wrong).status] += 1
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            guesses = [pool.submit(guess) for _ in range(20)]
            try:
                system.wait_for(lambda: sum(answers.values()) >= 40, 60, "the guesses to be under way")
                for _ in range(3):
                    r = self.get(**https, source=SERVER, headers=LOGIN, timeout=bound)
                    self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
            finally:
                done.set()
            for g in guesses:
                g.result()
        self.assertEqual(set(answers), {401})
        self.assertEqual(len(self.log.wait_for_runs(3)), 3)

    def test_speculation_rules_start_no_daemon_logged_in(self):
        """Logged in at the typed URL, a page on another port of this
        address (same-site) prefetches it with the cached login."""
        session = self.logged_in_session()
        for at in (SERVER, OTHER):
            with self.subTest(at=at):
                self.check_speculation_starts_no_daemon(session, at)


def main():
    global WHY
    if len(sys.argv) < 2 or sys.argv[1] not in h.HOSTS:
        sys.exit(f"usage: {sys.argv[0]} {'|'.join(h.HOSTS)} [unittest arguments]")
    WHY = network.enter()
    for case in (Remote, RemoteWithLogin):
        case.host_class = h.HOSTS[sys.argv[1]]
    run([sys.argv[0], *sys.argv[2:]])


if __name__ == "__main__":
    main()
