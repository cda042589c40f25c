"""Real web servers on loopback, started from the deploy/ templates.

Every server is started from a clean process state (default signal
dispositions, empty signal mask, no stray descriptors: scripts/lib/clean-exec),
since the shells on these machines leak theirs, and the launcher and daemon
would inherit them.
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ADDRESS = "127.0.0.1"
DEPLOY_DIR = os.environ.get("ZOZIR_DEPLOY_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..", "deploy"))
WORK_ROOT = os.environ.get("ZOZIR_WORK_ROOT", tempfile.gettempdir())

sys.path.insert(0, DEPLOY_DIR)
import render as deploy_render  # noqa: E402  deploy/render.py, shared with scripts/serve

def document(heading):
    return (b"<HTML>\n<HEAD>\n</HEAD>\n<BODY BGCOLOR=\"WHITE\">\n" + heading +
            b"\n</BODY>\n</HTML>\n")


SUCCESS_DOCUMENT = document(b"<H1>rezad running...</H1>")
FAILURE_DOCUMENT = document(b"<H1>rezad not started</H1>")


# Runs a command with default signal dispositions, an empty signal mask and
# no descriptors beyond 0-2.
CLEAN_EXEC = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "..", "..", "scripts", "lib", "clean-exec")


def clean(argv):
    """argv, to be started from a clean process state."""
    return [sys.executable, CLEAN_EXEC, *argv]


def spawn(argv, log_path):
    log = open(log_path, "ab")
    try:
        return subprocess.Popen(
            clean(argv), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    finally:
        log.close()


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def free_port():
    with socket.socket() as s:
        s.bind((ADDRESS, 0))
        return s.getsockname()[1]


def render(template, values, dest):
    """Fills each @NAME@ of a deploy/ template; a name left unfilled is an error."""
    return deploy_render.render(os.path.join(DEPLOY_DIR, template), values, dest)


def make_dir(path, mode=0o755):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    return path


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise TimeoutError(f"gave up waiting for {what} after {timeout} s")


def accepting(port):
    try:
        socket.create_connection((ADDRESS, port), timeout=0.2).close()
        return True
    except OSError:
        return False


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def request(port, path, method="GET", body=None, headers=None, timeout=20):
    conn = http.client.HTTPConnection(ADDRESS, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


class Host:
    """One web server serving the directory cgi_dir at /cgi-bin/."""

    name = None
    error_log = None  # where the launcher's standard error ends up

    def __init__(self, cgi_dir, workdir):
        self.cgi_dir = cgi_dir
        self.workdir = workdir
        self.run_dir = make_dir(os.path.join(workdir, "run"))
        self.log_dir = make_dir(os.path.join(workdir, "log"))
        self.doc_root = make_dir(os.path.join(workdir, "htdocs"))
        self.port = free_port()
        self.processes = []
        self.command_prefix = []  # e.g. a command that runs the rest in a cgroup

    def values(self):
        return {
            "ADDRESS": ADDRESS, "PORT": self.port, "CGI_DIR": self.cgi_dir,
            "DOCUMENT_ROOT": self.doc_root, "LOG_DIR": self.log_dir,
            "RUN_DIR": self.run_dir,
        }

    def start(self):
        self.launch()
        wait_for(self.ready, 10, f"{self.name} on port {self.port}")
        return self

    def ready(self):
        for p in self.processes:
            if p.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {p.returncode}: "
                                   + self.read_log("server.out"))
        return accepting(self.port)

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def spawn(self, argv):
        self.processes.append(spawn(self.command_prefix + argv,
                                    os.path.join(self.log_dir, "server.out")))

    def read_log(self, name):
        return read_text(os.path.join(self.log_dir, name))

    def diagnostics(self):
        return self.read_log(self.error_log)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Lighttpd(Host):
    name = "lighttpd"
    error_log = "cgi-error.log"

    def launch(self, template="lighttpd.conf", extra=None):
        conf = render(template, {**self.values(), **(extra or {})},
                      os.path.join(self.run_dir, template))
        self.spawn(["lighttpd", "-D", "-f", conf])


class NginxFcgiwrap(Host):
    name = "nginx+fcgiwrap"
    error_log = "error.log"

    def values(self):
        return {**super().values(),
                "USER_DIRECTIVE": "user root;" if os.geteuid() == 0 else "",
                "NGINX_CONF_DIR": "/etc/nginx"}

    def launch(self):
        sock = os.path.join(self.run_dir, "fcgiwrap.sock")
        if os.path.exists(sock):
            os.unlink(sock)
        self.spawn(["fcgiwrap", "-f", "-c", "4", "-s", "unix:" + sock])
        wait_for(lambda: os.path.exists(sock), 10, "the fcgiwrap socket")
        conf = render("nginx.conf", self.values(), os.path.join(self.run_dir, "nginx.conf"))
        self.spawn(["nginx", "-p", self.run_dir, "-c", conf])


class Apache(Host):
    name = "apache2+mod_cgid"
    error_log = "error.log"

    def values(self):
        root = os.geteuid() == 0
        return {**super().values(),
                "USER_DIRECTIVE": "User www-data\nGroup www-data" if root else "",
                "APACHE_MODULES": "/usr/lib/apache2/modules"}

    def launch(self):
        conf = render("apache2.conf", self.values(), os.path.join(self.run_dir, "apache2.conf"))
        self.spawn(["apache2", "-DFOREGROUND", "-f", conf])


HOSTS = {"lighttpd": Lighttpd, "nginx": NginxFcgiwrap, "apache2": Apache}


def missing_programs(host_class):
    needed = {Lighttpd: ["lighttpd"], NginxFcgiwrap: ["nginx", "fcgiwrap"],
              Apache: ["apache2"]}[host_class]
    return [p for p in needed if shutil.which(p, path="/usr/sbin:/usr/bin:/sbin:/bin") is None]


def stage_cgi_dir(workdir, programs):
    """A CGI directory holding copies of the given executables, by name."""
    cgi_dir = make_dir(os.path.join(workdir, "cgi-bin"))
    for name, source in programs.items():
        shutil.copy(source, os.path.join(cgi_dir, name))
        os.chmod(os.path.join(cgi_dir, name), 0o755)
    return cgi_dir


def make_workdir(name):
    os.makedirs(WORK_ROOT, exist_ok=True)
    return make_dir(tempfile.mkdtemp(prefix=name + "-", dir=WORK_ROOT))


def main():
    """unittest's main, but exit 77 (ctest's skip) when every test skipped."""
    import unittest
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        raise SystemExit(1)
    raise SystemExit(77 if result.skipped and len(result.skipped) == result.testsRun else 0)
