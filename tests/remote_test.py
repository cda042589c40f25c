"""A browser on another machine: the host's TLS variant at an address that
is not loopback, HTTPS beside plain HTTP, and another site's page at a
second address, in a network namespace of the test's own.  Root only, or
skipped with the reason.

python3 remote_test.py HOST, from CTest (ctest --test-dir build -L remote -V).
"""

import base64
import json
import os
import re
import socket
import ssl
import subprocess
import sys

from zozir_deploy import hosts as h
from zozir_deploy import tls
from zozir_testing import browser, network, pages
from zozir_testing.network import OTHER, SERVER
from zozir_testing.site import SiteTest, make_htpasswd, run, settled

# Another site's page: an image, a no-cors fetch and a posted form aimed
# at each of TARGETS (tag: URL), told apart by their query strings, which
# end in the page's own query.
ATTACK = """<html><body><script>
const TARGETS = {targets};
const visit = location.search.slice(1);
for (const [tag, url] of Object.entries(TARGETS)) {{
    const img = document.createElement("img");
    img.src = `${{url}}?img-${{tag}}-${{visit}}`;
    document.body.append(img);
    fetch(`${{url}}?fetch-${{tag}}-${{visit}}`, {{mode: "no-cors"}});
    const sink = document.createElement("iframe");
    sink.name = `sink-${{tag}}`;
    document.body.append(sink);
    const form = document.createElement("form");
    form.method = "POST";
    form.action = `${{url}}?form-${{tag}}-${{visit}}`;
    form.target = sink.name;
    form.innerHTML = '<input name="go" value="1">';
    document.body.append(form);
    form.submit();
}}
</script></body></html>
"""
KINDS = ("img", "fetch", "form")
ACCESS = re.compile(r'"(?:GET|POST) /cgi-bin/zozir_urevi(?:\?([\w-]+))? HTTP/[\d.]+" (\d+) ')

WHY = None


class Remote(SiteTest):
    address = SERVER

    def setUp(self):
        if WHY:
            self.skipTest(WHY)
        if not browser.chromium():
            self.skipTest("install chromium")
        super().setUp()

    def certificate(self):
        return tls.Certificate(os.path.join(self.workdir, "tls"), SERVER)

    def https_url(self, path="/cgi-bin/zozir_urevi"):
        return f"https://{SERVER}:{self.host.tls_port}{path}"

    def trusting(self, *certificates):
        """Chromium's flag that trusts these certificates."""
        return ("--ignore-certificate-errors-spki-list="
                + ",".join(c.spki_hash() for c in (self.host.certificate, *certificates)))

    def context(self, **settings):
        """A client that trusts the host's certificate, its settings given."""
        context = ssl.create_default_context(cafile=self.host.certificate.cert)
        for name, value in settings.items():
            if name == "ciphers":
                context.set_ciphers(value)
            else:
                setattr(context, name, value)
        return context

    def answers(self):
        """[(query, status)] of the launcher's URL in the access log."""
        return ACCESS.findall(self.host.read_log("access.log"))

    def test_speaks_tls_1_2_and_1_3_with_strong_ciphers_alone(self):
        # OpenSSL's client offers the old ones only at security level 0.
        old = "DEFAULT:@SECLEVEL=0"
        cases = [
            ("TLS 1.3", {"minimum_version": ssl.TLSVersion.TLSv1_3}, "TLSv1.3"),
            ("TLS 1.2, ECDHE and AES-GCM", {"maximum_version": ssl.TLSVersion.TLSv1_2,
                                            "ciphers": "ECDHE-ECDSA-AES128-GCM-SHA256"}, "TLSv1.2"),
            ("TLS 1.2, ChaCha20", {"maximum_version": ssl.TLSVersion.TLSv1_2,
                                   "ciphers": "ECDHE-ECDSA-CHACHA20-POLY1305"}, "TLSv1.2"),
            ("TLS 1.2, CBC and SHA-1", {"maximum_version": ssl.TLSVersion.TLSv1_2,
                                        "ciphers": "ECDHE-ECDSA-AES128-SHA"}, None),
            ("TLS 1.2, CBC and SHA-384", {"maximum_version": ssl.TLSVersion.TLSv1_2,
                                          "ciphers": "ECDHE-ECDSA-AES256-SHA384"}, None),
            ("TLS 1.1", {"minimum_version": ssl.TLSVersion.TLSv1_1, "ciphers": old,
                         "maximum_version": ssl.TLSVersion.TLSv1_1}, None),
            ("TLS 1.0", {"minimum_version": ssl.TLSVersion.TLSv1, "ciphers": old,
                         "maximum_version": ssl.TLSVersion.TLSv1}, None),
        ]
        for what, settings, version in cases:
            with self.subTest(what):
                context = self.context(**settings)
                try:
                    with context.wrap_socket(socket.create_connection(
                            (SERVER, self.host.tls_port), timeout=30),
                            server_hostname=SERVER) as s:
                        got = s.version()
                except ssl.SSLError as e:
                    got = None
                    self.assertIsNone(version, e)
                self.assertEqual(got, version)

    def test_the_typed_https_url_gets_the_page(self):
        dom = browser.browse(self, self.https_url(), self.trusting(), "--dump-dom")
        self.assertIn("<h1>rezad running...</h1>", dom)
        self.assertEqual(len(self.log.wait_for_runs(1)), 1)
        r = self.get(source=OTHER, context=self.context(), port=self.host.tls_port)
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        self.assertEqual(len(self.log.wait_for_runs(2)), 2)
        self.assertEqual(len(settled(self.log.runs)), 2)

    def test_plain_http_from_another_machine_is_refused(self):
        """From either address: neither is loopback, and either could be
        another machine's.  From loopback the page is served, as through a
        TLS terminator on this machine."""
        for source in (OTHER, SERVER):
            with self.subTest(source=source):
                done = subprocess.run(["curl", "-s", "--interface", source, "-w", "\n%{http_code}",
                                       self.url()], capture_output=True, text=True, timeout=60)
                body, _, status = done.stdout.rpartition("\n")
                self.assertEqual(status, "403", done.stderr)
                if self.host.server in ("nginx", "apache2"):
                    self.assertEqual(body.rstrip("\n"), "zozir_urevi: refused: plain HTTP "
                                     "from another machine (use HTTPS)")
        dom = browser.browse(self, self.url(), "--dump-dom")
        self.assertNotIn("rezad running", dom)
        # lighttpd writes its access log a second or so late.
        h.wait_for(lambda: len(self.answers()) == 3, 30, "three requests in the access log")
        self.assertEqual(self.answers(), [("", "403")] * 3)
        self.assertEqual(settled(self.log.runs), [])
        r = self.get(source="127.0.0.1")
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        self.assertEqual(len(self.log.wait_for_runs(1)), 1)

    def attack(self, scheme, targets):
        """Another site's page at OTHER, over scheme, aimed at the
        launcher's URLs by their scheme: its URL, its certificate, and the
        query of each request, less the visit's number."""
        other = tls.Certificate(os.path.join(self.workdir, f"tls-{scheme}"), OTHER)
        directory = h.make_dir(os.path.join(self.workdir, f"attacker-{scheme}"))
        tags = {f"{scheme}-{target}": url for target, url in targets.items()}
        with open(os.path.join(directory, "index.html"), "w") as f:
            f.write(ATTACK.format(targets=json.dumps(tags)))
        port = browser.serve_pages(self, directory, OTHER, other if scheme == "https" else None)
        return f"{scheme}://{OTHER}:{port}/", other, {f"{k}-{t}" for t in tags for k in KINDS}

    def visit(self, session, page, queries, visits=3):
        """The page opened in session until each of its requests has reached
        the host, once at least, each answered 403.  Under Apache's prefork,
        Chromium now and then drops one of them unsent: then the page is
        opened again, a few times at most."""
        def arrived():
            return {q.rsplit("-", 1)[0] for q, _ in self.answers() if q.startswith(tuple(queries))}
        for number in range(visits):
            session.open(f"{page}?{number}")
            try:
                h.wait_for(lambda: queries <= arrived(), 30, f"{sorted(queries)} in the access log")
                break
            except TimeoutError:
                if number + 1 == visits:
                    raise
        statuses = {s for q, s in self.answers() if q.startswith(tuple(queries))}
        self.assertEqual(statuses, {"403"})

    def test_another_sites_page_starts_no_daemon(self):
        """Over plain HTTP the browser marks nothing (no Sec-Fetch-Site, and
        an Origin with the form alone): the plain-HTTP rule refuses it.
        Over HTTPS it says cross-site.  A page over HTTPS may not ask for
        plain HTTP at all."""
        everything = {"http": self.url(), "https": self.https_url()}
        for scheme, targets in (("http", everything), ("https", {"https": self.https_url()})):
            with self.subTest(page=scheme):
                page, other, queries = self.attack(scheme, targets)
                self.visit(browser.Session(self, self.trusting(other)), page, queries)
        self.assertEqual(settled(self.log.runs), [])


class RemoteWithLogin(Remote):
    """The authenticated variant over TLS: a login does not let another
    site's page through, and plain HTTP from afar asks for none."""

    def htpasswd_file(self):
        self.password = "correct horse"
        return make_htpasswd(self.workdir, "operator", self.password)

    def authorization(self):
        token = base64.b64encode(f"operator:{self.password}".encode()).decode()
        return {"Authorization": "Basic " + token}

    def test_the_typed_https_url_gets_the_page(self):
        r = self.get(source=OTHER, context=self.context(), port=self.host.tls_port)
        self.assertEqual(r.status, 401)
        r = self.get(source=OTHER, context=self.context(), port=self.host.tls_port,
                     headers=self.authorization())
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        self.assertEqual(len(self.log.wait_for_runs(1)), 1)

    def test_plain_http_from_another_machine_is_refused(self):
        for headers in ({}, self.authorization()):
            with self.subTest(login=bool(headers)):
                self.assertEqual(self.get(source=OTHER, headers=headers).status, 403)
        self.assertEqual(settled(self.log.runs), [])

    def test_another_sites_page_starts_no_daemon(self):
        """In one browser: logged in at the typed URL, then on the other
        site's page, whose requests carry the login it remembers."""
        page, other, queries = self.attack("https", {"https": self.https_url()})
        session = browser.Session(self, self.trusting(other))
        login = self.https_url().replace("://", "://operator:correct%20horse@", 1)
        session.open(login)
        self.assertEqual(len(self.log.wait_for_runs(1)), 1)
        self.visit(session, page, queries)
        self.assertEqual(len(settled(self.log.runs)), 1)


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
