"""The page as a person sees it, and the page another site would use to
start daemons: headless Chromium against one host on loopback.

python3 browser_test.py HOST, from CTest (ctest --test-dir build -R '^browser' -V).
"""

import contextlib
import os
import re
import shutil

from zozir_harness import system
from zozir_testing import browser, pages, png
from zozir_testing.runner import main
from zozir_testing.site import SiteTest, settled

SCREENSHOT = os.environ.get("ZOZIR_SCREENSHOT", "")

# Served from another page: an image, a script's fetch, a WebSocket (which
# carries no Sec-Fetch-Site, only an Origin) and a form posted by script,
# each aimed at the launcher, told apart by their query strings.
ATTACK = """<html><body>
<img src="{url}?img">
<iframe name="sink"></iframe>
<form method="POST" action="{url}?form" target="sink"><input name="go" value="1"></form>
<script>fetch("{url}?fetch", {{mode: "no-cors"}}); new WebSocket("{ws}?ws");
document.forms[0].submit()</script>
</body></html>
"""


class Browser(SiteTest):

    def setUp(self):
        if not browser.chromium():
            self.skipTest("install chromium")
        super().setUp()

    def browse(self, url, *flags):
        return browser.browse(self, url, *flags)

    def test_renders_the_heading_on_the_page_it_asks_for(self):
        dom = self.browse(self.url(), "--dump-dom")
        self.assertIn(pages.HEADING_IN_DOM, dom)
        self.assertIn('<body bgcolor="WHITE">', dom)
        self.assertEqual(len(self.log.wait_for_runs(1)), 1)

    def test_draws_the_heading(self):
        path = os.path.join(self.workdir, "page.png")
        self.browse(self.url(), "--screenshot=" + path)
        _, _, rows = png.read(path)
        dark = sum(1 for row in rows for p in row if max(p) < 100)
        self.assertGreater(dark, 50, "no heading was drawn")
        if SCREENSHOT:
            shutil.copy(path, SCREENSHOT)

    def test_another_pages_requests_start_no_daemon(self):
        """From another site (localhost is not 127.0.0.1: cross-site), and
        from another port of this address (same-site)."""
        pages = system.make_dir(os.path.join(self.workdir, "attacker"))
        with open(os.path.join(pages, "index.html"), "w") as f:
            f.write(ATTACK.format(url=self.url(), ws=self.url().replace("http://", "ws://", 1)))
        port = browser.serve_pages(self, pages, system.ADDRESS)
        line = re.compile(rf'"(?:GET|POST) {re.escape(system.URL_PATH)}\?(\w+) HTTP/1\.1" (\d+) ')

        def answers():
            return dict(line.findall(self.host.read_log("access.log")))
        for name in ("localhost", system.ADDRESS):
            with self.subTest(name):
                self.host.stop()  # a fresh access log for each page
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.host.log_dir, "access.log"))
                self.host.start()
                self.browse(f"http://{name}:{port}/", "--virtual-time-budget=5000",
                            "--dump-dom")
                # Each request reached the host, and each was refused.
                system.wait_for(lambda: set(answers()) == {"img", "fetch", "ws", "form"}, 10,
                           "the image, the fetch, the WebSocket and the form in the access log")
                self.assertEqual(answers(), {"img": "403", "fetch": "403", "ws": "403",
                                             "form": "403"})
        self.assertEqual(settled(self.log.runs), [])

if __name__ == "__main__":
    main([Browser])
