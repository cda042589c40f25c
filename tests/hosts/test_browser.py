"""The page as a person sees it: headless Chromium against lighttpd."""

import os
import shutil
import subprocess
import unittest

import daemons
import hostlib as h
import png

LAUNCHER = os.environ.get("ZOZIR_HOSTS_LAUNCHER", "")
SCREENSHOT = os.environ.get("ZOZIR_SCREENSHOT", "")


def chromium():
    return os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


class BrowserTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if h.missing_programs(h.Lighttpd) or not chromium():
            raise unittest.SkipTest("lighttpd or chromium not installed")
        daemons.prepare_log()
        cls.workdir = h.make_workdir("browser")
        cgi_dir = h.stage_cgi_dir(cls.workdir, {"zozir_urevi": LAUNCHER})
        cls.host = h.Lighttpd(cgi_dir, cls.workdir).start()
        cls.url = f"http://{h.ADDRESS}:{cls.host.port}/cgi-bin/zozir_urevi"

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        daemons.stop_all()

    def browse(self, *what):
        profile = h.make_dir(os.path.join(self.workdir, f"profile-{len(os.listdir(self.workdir))}"))
        argv = [chromium(), "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=640,240", *what, self.url]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")  # Chromium will not start as root without it
        done = subprocess.run(h.clean(argv), capture_output=True, timeout=120,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                   "HOME": profile})
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
        return done.stdout.decode()

    def test_renders_the_heading_in_the_document(self):
        dom = self.browse("--dump-dom")
        self.assertIn("<h1>rezad running...</h1>", dom)
        self.assertIn('<body bgcolor="WHITE">', dom)

    def test_draws_dark_text_on_a_white_page(self):
        path = os.path.join(self.workdir, "page.png")
        self.browse("--screenshot=" + path)
        width, height, rows = png.read(path)
        pixels = [p for row in rows for p in row]
        white = sum(1 for p in pixels if p == (255, 255, 255))
        dark = sum(1 for p in pixels if max(p) < 100)
        self.assertEqual(rows[0][0], (255, 255, 255))
        self.assertEqual(rows[height - 1][width - 1], (255, 255, 255))
        self.assertGreater(white, 0.9 * len(pixels), "the background is not white")
        self.assertGreater(dark, 50, "no heading was drawn")
        if SCREENSHOT:
            shutil.copy(path, SCREENSHOT)


if __name__ == "__main__":
    h.main()
