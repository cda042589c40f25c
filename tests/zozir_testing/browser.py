"""Headless Chromium, and pages of another site for it to visit: the
browser and remote tests."""

import functools
import http.server
import json
import os
import select
import shutil
import ssl
import subprocess
import threading
import time

from zozir_harness import system
from zozir_harness.processes import clean_command, stop_group


def chromium():
    return os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


def argv(profile, *flags):
    """Chromium headless, with a profile of its own and nothing fetched
    behind the test's back."""
    args = [chromium(), "--headless", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--window-size=640,240", *flags]
    if system.as_root():
        args.insert(1, "--no-sandbox")  # Chromium will not start as root without it
    return args


def environment(profile):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": profile}


def new_profile(workdir):
    return system.make_dir(os.path.join(workdir, f"profile-{len(os.listdir(workdir))}"))


def browse(test, url, *flags):
    """What Chromium prints for url with flags (--dump-dom, say)."""
    profile = new_profile(test.workdir)
    done = subprocess.run(clean_command([*argv(profile, *flags), url]), capture_output=True,
                          timeout=120, env=environment(profile))
    test.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
    return done.stdout.decode()


class Session:
    """One Chromium driven over its DevTools pipe, whose tabs share what
    it remembers between pages (a login, say)."""

    def __init__(self, test, *flags):
        profile = new_profile(test.workdir)
        self.output = open(os.path.join(profile, "chromium.out"), "wb")
        test.addCleanup(self.output.close)
        to_browser, self._commands = os.pipe()
        self._replies, from_browser = os.pipe()
        # Chromium reads commands on descriptor 3 and answers on 4 (bash: dash
        # takes one digit alone).
        shell = f'exec 3<&{to_browser} 4>&{from_browser} {to_browser}<&- {from_browser}>&-; exec "$@"'
        self.process = subprocess.Popen(
            ["bash", "-c", shell, "bash", *argv(profile, "--remote-debugging-pipe", *flags)],
            pass_fds=(to_browser, from_browser), env=environment(profile),
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
            start_new_session=True)
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._next = 0
        test.addCleanup(self.close)

    def _message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._replies], [], [], left)[0]:
                raise TimeoutError("Chromium did not answer on its DevTools pipe")
            chunk = os.read(self._replies, 65536)
            if not chunk:
                raise EOFError("Chromium closed its DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def command(self, method, timeout=60, **params):
        """The result of method; events meanwhile are dropped."""
        self._next += 1
        message = json.dumps({"id": self._next, "method": method, "params": params})
        os.write(self._commands, message.encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._message(deadline)
            if answer.get("id") == self._next:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})

    def open(self, url):
        """A new tab at url."""
        return self.command("Target.createTarget", url=url)

    def close(self):
        if self._commands is None:
            return
        if self.process.poll() is None:
            try:
                self.command("Browser.close")
                self.process.wait(timeout=30)
            except (OSError, EOFError, RuntimeError, TimeoutError, subprocess.TimeoutExpired):
                pass
        stop_group(self.process)
        os.close(self._commands)
        os.close(self._replies)
        self._commands = None


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class RecordingHandler(QuietHandler):
    """Each path asked for, in the server's requested list."""

    def do_GET(self):
        self.server.requested.append(self.path)
        super().do_GET()


def serve_pages(test, directory, address, certificate=None, requested=None):
    """directory served over HTTP, or HTTPS with certificate, at address
    on a free port, until the test ends; the port.  requested: a list that
    gets the path of each GET."""
    handler = QuietHandler if requested is None else RecordingHandler
    server = http.server.ThreadingHTTPServer(
        (address, 0), functools.partial(handler, directory=directory))
    server.requested = requested
    if certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate.cert, certificate.key)
        # The handshake in the handler's thread: in accept(), one silent
        # connection would hold up every other.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return server.server_port
