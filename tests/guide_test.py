"""docs/deployment.md's blocks that render and start a server, run as
they are written: each value a block sets at its top given one of the
test's own, then the page, with a login a 401 first, and over HTTPS the
page there too. Root only, as the blocks are.

python3 guide_test.py HOST, from CTest (ctest --test-dir build -R '^guide' -V).
"""

import base64
import http.client
import os
import re
import secrets
import shutil
import signal
import ssl
import subprocess
import tempfile

from zozir_harness import system
from zozir_harness import hosts as h
from zozir_harness import tls
from zozir_harness.processes import clean_command, exited, group_members, stop_group
from zozir_testing import client, docs, pages, servers
from zozir_testing.runner import main
from zozir_testing.site import SiteTest, make_htpasswd, settled

GUIDE = "docs/deployment.md"
# What a run block's comment says: the server, and the variant, if any.
RUN = re.compile(r"run: ([\w-]+)(?:, (with a login|over HTTPS))?$")
LOGIN, HTTPS = "with a login", "over HTTPS"
# A value a block sets at its top: NAME=VALUE, perhaps with a comment.
VALUE = re.compile(r"^([a-z]+)=(\S+)( +#.*)?$", re.M)
START = "# Start:\n"


def blocks():
    """{(server, variant): text}, the variant "" for the first block."""
    return {run.groups(""): text for said, text in docs.marked(GUIDE)
            for run in [RUN.match(said)] if run}


class Guide(SiteTest):
    start_host = False

    def setUp(self):
        if not system.as_root():
            self.skipTest("needs root: the guide's blocks are written for root")
        super().setUp()

    def values(self, run):
        """The test's own value for each the blocks set."""
        def fresh(name):
            return os.path.join(self.workdir, f"{run}-{name}")
        self.password = secrets.token_urlsafe(16)
        self.certificate = tls.Certificate(fresh("tls"), system.ADDRESS)
        return {"conf": fresh("conf"), "logs": fresh("logs"), "cgi": self.host.cgi_dir,
                "docs": self.host.doc_root, "port": str(system.free_port()),
                # Short, for sockets.
                "sock": os.path.join(self.short_dir(), "s"),
                "htpasswd": make_htpasswd(self.workdir, "operator", self.password),
                "cert": self.certificate.cert, "key": self.certificate.key,
                "tlsport": str(system.free_port())}

    def short_dir(self):
        path = tempfile.mkdtemp(prefix="zozir-")
        os.chmod(path, 0o755)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def script(self, text, values):
        def given(match):
            self.assertIn(match[1], values, f"the test has no value for {match[0]!r}")
            return f"{match[1]}={values[match[1]]}"
        return VALUE.sub(given, text)

    def start(self, server, variant):
        """The block run with the test's values (after the first block's
        part before its start, for a variant); the process, and the
        values."""
        found = blocks()
        self.assertIn((server, variant), found, f"no block for {server} in the guide")
        text = found[server, ""]
        if variant:
            text = text.split(START)[0] + found[server, variant]
        run = f"{server}-{variant.split()[-1]}" if variant else server
        values = self.values(run)
        out = open(os.path.join(self.workdir, f"{run}.out"), "w+")
        self.addCleanup(out.close)
        # Under root's strictest umask: what the block makes must not depend
        # on a kinder one.
        script = "umask 077\n" + self.script(text, values)
        p = subprocess.Popen(clean_command(["bash", "-euc", script]),
                             cwd=system.SOURCE_DIR, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True,
                             env={"PATH": system.SYSTEM_PATH})
        self.addCleanup(stop_group, p)
        port = int(values["port"])
        system.wait_for(lambda: exited(p) or system.accepting(port), 60, f"{server} from the guide")
        if exited(p):
            out.seek(0)
            self.fail(f"the guide's {server} block ended: {out.read()[-3000:]}")

        def serving():
            try:
                return client.request(port, system.URL_PATH).status != 503
            except (OSError, http.client.HTTPException):
                return False
        # mod_cgid makes its socket as root and then gives it to the CGI's
        # user: a request between the two gets 503.
        system.wait_for(serving, 30, f"{server} from the guide to answer")
        return p, values

    def check(self, server, variant):
        p, values = self.start(server, variant)
        port = int(values["port"])
        before = len(settled(self.log.runs))
        headers = {}
        if variant == HTTPS:
            context = ssl.create_default_context(cafile=self.certificate.cert)
            r = client.request(int(values["tlsport"]), system.URL_PATH, context=context)
            self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
            before += 1
            self.log.wait_for_runs(before)
        if variant == LOGIN:
            self.assertEqual(client.request(port, system.URL_PATH).status, 401)
            token = base64.b64encode(f"operator:{self.password}".encode()).decode()
            headers["Authorization"] = "Basic " + token
        r = client.request(port, system.URL_PATH, headers=headers)
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        self.log.wait_for_runs(before + 1)
        r = client.request(port, system.URL_PATH,
                           headers={**headers, "Sec-Fetch-Site": "cross-site"})
        self.assertEqual(r.status, 403)
        # Ctrl-C stops all that the block started: a second block may follow.
        os.killpg(p.pid, signal.SIGINT)
        system.wait_for(lambda: exited(p) and not group_members(p.pid), 60,
                   f"Ctrl-C to stop all that the {server} block started")
        stop_group(p)

    def test_each_block_serves_the_page_as_written(self):
        found = sorted(blocks())
        self.assertEqual(found, sorted((server, variant)
                                       for server in servers.SERVERS
                                       for variant in ("", LOGIN, HTTPS)))
        for server, variant in found:
            with self.subTest(server, variant=variant):
                missing = h.HOSTS[server].missing(tls=variant == HTTPS)
                if missing:
                    self.skipTest(f"{server}: install {' '.join(missing)}")
                self.check(server, variant)


if __name__ == "__main__":
    main([Guide])
