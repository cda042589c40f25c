"""What a browser on another machine gets, the same for every host and
for the package's servers: a server at network.SERVER over HTTPS and plain
HTTP, and another site's page at network.OTHER, in headless Chromium."""

import json
import os
import re
import ssl
import subprocess
from dataclasses import dataclass
from typing import Callable

from zozir_harness import system
from zozir_harness import tls

from . import browser, client, pages, refusals
from .network import OTHER, SERVER
from .site import settled

PATH = system.URL_PATH
REFUSAL = refusals.REASONS["plain HTTP"]

# Another site's page: an image, a no-cors fetch and a posted form aimed
# at each of TARGETS (tag: URL), told apart by their query strings, which
# end in the page's own query; then ran?QUERY from its own site, once all
# are on their way.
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
fetch(`ran?${{visit}}`);
</script></body></html>
"""
KINDS = ("img", "fetch", "form")
# A page whose speculation rules have the browser prefetch and prerender
# each of TARGETS on its own, as soon as the page loads, no click needed.
SPECULATION = """<html><body><script>
const TARGETS = {targets};
const visit = location.search.slice(1);
const rules = {{prefetch: [], prerender: []}};
for (const [tag, url] of Object.entries(TARGETS)) {{
    for (const kind of ["prefetch", "prerender"])
        rules[kind].push({{source: "list", urls: [`${{url}}?${{kind}}-${{tag}}-${{visit}}`]}});
}}
const script = document.createElement("script");
script.type = "speculationrules";
script.textContent = JSON.stringify(rules);
document.body.append(script);
fetch(`ran?${{visit}}`);
</script></body></html>
"""
SPECULATIVE_KINDS = ("prefetch", "prerender")
ACCESS = re.compile(rf'"(?:GET|POST) {re.escape(PATH)}(?:\?([\w-]+))? HTTP/[\d.]+" (\d+) ')


@dataclass
class Server:
    """A server at SERVER: its ports, its certificate, its access log, whether
    its refusals say why, the daemon's runs so far, and the launcher's
    last lines (for a failure's message)."""
    http_port: int
    https_port: int
    certificate: tls.Certificate
    access_log: str
    says_why: bool
    runs: Callable[[], list]
    said: Callable[[], str] = lambda: ""

    def url(self, scheme="http"):
        port = self.http_port if scheme == "http" else self.https_port
        default = {"http": 80, "https": 443}[scheme]
        return f"{scheme}://{SERVER}{'' if port == default else f':{port}'}{PATH}"


class Checks:
    """For a unittest.TestCase with a workdir and self.server (a Server)."""

    other = None  # the other site's certificate, once made

    def other_certificate(self):
        if self.other is None:
            self.other = tls.Certificate(os.path.join(self.workdir, "tls-other"), OTHER)
        return self.other

    def trusting(self):
        """Chromium's flag that trusts the server's certificate and the
        other site's."""
        return ("--ignore-certificate-errors-spki-list="
                + ",".join(c.spki_hash() for c in (self.server.certificate,
                                                   self.other_certificate())))

    def context(self):
        """A client that trusts the server's certificate."""
        return ssl.create_default_context(cafile=self.server.certificate.cert)

    def from_afar(self):
        """What every server is held to from another machine: the remote
        test behind every host, the package test behind each of Debian's."""
        return (self.check_the_typed_https_url_gets_the_page,
                self.check_plain_http_from_another_machine_is_refused,
                self.check_another_sites_page_starts_no_daemon,
                self.check_speculation_starts_no_daemon)

    def answers(self):
        """[(query, status)] of the launcher's URL in the access log."""
        return ACCESS.findall(system.read_text(self.server.access_log))

    def check_the_typed_https_url_gets_the_page(self):
        before = len(settled(self.server.runs))
        dom = browser.browse(self, self.server.url("https"), self.trusting(), "--dump-dom")
        self.assertIn(pages.HEADING_IN_DOM, dom, self.server.said())
        system.wait_for(lambda: len(self.server.runs()) == before + 1, 10, "the daemon to run")
        r = client.request(self.server.https_port, PATH, address=SERVER, source=OTHER,
                           context=self.context())
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT), self.server.said())
        self.assertEqual(len(settled(self.server.runs)), before + 2)

    def check_plain_http_from_another_machine_is_refused(self):
        """From either address: neither is loopback, and either could be
        another machine's.  From loopback the page is served, as through a
        TLS terminator on this machine."""
        before = len(settled(self.server.runs))
        for source in (OTHER, SERVER):
            with self.subTest(source=source):
                done = subprocess.run(["curl", "-s", "--interface", source, "-w", "\n%{http_code}",
                                       f"{self.server.url()}?curl-{source.replace('.', '-')}"],
                                      capture_output=True, text=True, timeout=60)
                body, _, status = done.stdout.rpartition("\n")
                self.assertEqual(status, "403", done.stderr)
                if self.server.says_why:
                    self.assertEqual(body.rstrip("\n"), REFUSAL)
        dom = browser.browse(self, f"{self.server.url()}?typed", "--dump-dom")
        self.assertNotIn(pages.HEADING, dom)
        queries = {"typed", *(f"curl-{source}".replace(".", "-") for source in (OTHER, SERVER))}
        self.refused(queries)
        self.assertEqual(len(settled(self.server.runs)), before)
        r = client.request(self.server.http_port, PATH, address=SERVER, source="127.0.0.1")
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT), self.server.said())
        self.assertEqual(len(settled(self.server.runs)), before + 1)

    def attack(self, scheme, targets, page=ATTACK, kinds=KINDS, at=OTHER):
        """A page of another site (at OTHER; at SERVER, a page on another
        port of the server's address), over scheme, aimed at the
        launcher's URLs by their scheme: its URL, and the query of each
        request, less the visit's number."""
        directory = system.make_dir(os.path.join(self.workdir, f"attacker-{scheme}-{at}"))
        tags = {f"{scheme}-{target}": url for target, url in targets.items()}
        with open(os.path.join(directory, "index.html"), "w") as f:
            f.write(page.format(targets=json.dumps(tags)))
        self.page_requests = []
        certificate = None
        if scheme == "https":
            certificate = self.other_certificate() if at == OTHER else self.server.certificate
        port = browser.serve_pages(self, directory, at, certificate, self.page_requests)
        return f"{scheme}://{at}:{port}/", {f"{k}-{t}" for t in tags for k in kinds}

    def visit(self, session, page, queries, visits=3):
        """The page opened in session until each of its requests has reached
        the server, once at least, each answered 403: first the page must
        have run (on a loaded machine Chromium may take long), then its
        requests arrive.  Under Apache's prefork, now and then one of them
        never reaches the server (nor its error log): then the page is
        opened again, a few times at most."""
        def arrived():
            return {q.rsplit("-", 1)[0] for q, _ in self.answers() if q.startswith(tuple(queries))}
        for number in range(visits):
            session.open(f"{page}?{number}")
            try:
                system.wait_for(lambda: f"/ran?{number}" in self.page_requests, 180,
                               "the other site's page to run in Chromium")
            except TimeoutError as e:
                raise TimeoutError(f"{e}; its site was asked for {self.page_requests}") from None
            try:
                system.wait_for(lambda: queries <= arrived(), 30,
                               f"{sorted(queries)} in the access log, once the page had run")
                break
            except TimeoutError:
                if number + 1 == visits:
                    raise
        statuses = {s for q, s in self.answers() if q.startswith(tuple(queries))}
        self.assertEqual(statuses, {"403"})

    def refused(self, queries):
        """Each of queries answered 403, once each has reached the server
        (lighttpd writes its access log seconds late)."""
        system.wait_for(lambda: queries <= {q for q, _ in self.answers()}, 30,
                       f"{sorted(queries)} in the access log")
        self.assertEqual(sorted(a for a in self.answers() if a[0] in queries),
                         sorted((q, "403") for q in queries))

    def check_another_sites_page_starts_no_daemon(self, session=None):
        """Over plain HTTP the browser marks nothing (no Sec-Fetch-Site, and
        an Origin with the form alone): the plain-HTTP rule refuses it.
        Over HTTPS it says cross-site.  A page over HTTPS may not ask for
        plain HTTP at all.  session: a browser that has logged in, say."""
        before = len(settled(self.server.runs))
        everything = {"http": self.server.url(), "https": self.server.url("https")}
        for scheme, targets in (("http", everything), ("https", {"https": everything["https"]})):
            with self.subTest(page=scheme):
                page, queries = self.attack(scheme, targets)
                self.visit(session or browser.Session(self, self.trusting()), page, queries)
        self.assertEqual(len(settled(self.server.runs)), before)

    def check_speculation_starts_no_daemon(self, session=None, at=OTHER):
        """Another site's page (at SERVER, a page on another port of this
        address) whose speculation rules have the browser fetch the
        launcher's URL on its own: the prefetch reaches the server, refused,
        and whatever prerender does is refused too."""
        before = len(settled(self.server.runs))
        for scheme in ("http", "https") if at == OTHER else ("https",):
            with self.subTest(page=scheme, at=at):
                page, queries = self.attack(scheme, {"https": self.server.url("https")},
                                            SPECULATION, SPECULATIVE_KINDS, at)
                prefetches = {q for q in queries if q.startswith("prefetch-")}
                self.visit(session or browser.Session(self, self.trusting()), page, prefetches)
        statuses = {s for q, s in self.answers() if q.startswith(SPECULATIVE_KINDS)}
        self.assertEqual(statuses, {"403"})
        self.assertEqual(len(settled(self.server.runs)), before)
