"""scripts/serve HOST for every host, from a fresh copy of the tracked
sources, as the user who runs the tests and, when that is root, as an
ordinary user with Debian's default PATH (which has no /usr/sbin, where the
servers are); and over HTTPS at an address that is not loopback, in a
network namespace of the test's own.

python3 serve_test.py, from CTest (ctest --test-dir build -L serve -V).
"""

import base64
import grp
import hashlib
import http.client
import os
import pwd
import re
import secrets
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

from zozir_harness import system
from zozir_harness import hosts as h
from zozir_harness import processes
from zozir_harness.processes import Processes, children, clean_command, stop_group
from zozir_testing import client, network, pages
from zozir_testing.runner import run
from zozir_testing.site import make_workdir, tracked_copy

NAME = "zozir-serve.test"  # a name of the machine, as a user gives it in NAMES
# Why there is no network namespace of the test's own, if so.
NETWORK_WHY = "not entered"
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/games"  # Debian's default for users


# python3 -c WATCHER SLOW FLAG, run as nobody: every command line it sees in
# the process table until its standard input closes; once it has seen the
# script SLOW run (by sh, SLOW its first argument), it makes FLAG.
WATCHER = r"""
import os, select, sys, time
slow, flag = sys.argv[1:]
seen, deadline = set(), time.monotonic() + 1200
while time.monotonic() < deadline and not select.select([0], [], [], 0)[0]:
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        seen.add(" ".join(argv))
        if argv[1:2] == [slow] and not os.path.exists(flag):
            open(flag, "w").close()
print("\n".join(sorted(seen)))
"""
# An htpasswd that stays in the process table, with what it was given, until
# the watcher has seen it (at most a minute), then runs the real one: on a
# loaded machine a pass over the process table can take seconds.
SLOW_HTPASSWD = """#!/bin/sh
i=0
while [ ! -e {flag} ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
exec {real} "$@"
"""


def session(pid):
    """The session of a process, or None once it is gone (a zombie, which
    whoever inherited it has yet to reap, included)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state, _, _, sid = f.read().rsplit(")", 1)[1].split()[:4]
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None if state == "Z" else int(sid)


def stop_by_pidfd(fd, timeout=30):
    """SIGTERM, and SIGKILL after timeout, to the process of a pidfd, which
    a server stops its workers on: what a serve that failed left running."""
    try:
        for signum in (signal.SIGTERM, signal.SIGKILL):
            try:
                signal.pidfd_send_signal(fd, signum)
            except ProcessLookupError:
                return
            if select.select([fd], [], [], timeout)[0]:
                return
    finally:
        os.close(fd)


def requests_of_every_kind(port):
    """Refused, started or found the daemon, chunked, and a few hundred
    connections opened and closed: what a Ctrl-C may come after."""
    path = system.URL_PATH
    for _ in range(3):
        client.request(port, path, headers={"Sec-Fetch-Site": "cross-site"})
        client.request(port, path)
        client.request(port, path, method="POST", body=b"f=1",
                      headers=client.FORM)
    conn = http.client.HTTPConnection(system.ADDRESS, port, timeout=30)
    try:  # whatever the host makes of it
        conn.request("POST", path, body=iter([b"f=", b"1"]), encode_chunked=True)
        conn.getresponse().read()
    except (OSError, http.client.HTTPException):
        pass
    finally:
        conn.close()
    for _ in range(300):
        socket.create_connection((system.ADDRESS, port), timeout=10).close()


class Serve(unittest.TestCase):

    def setUp(self):
        if not shutil.which("git") or not os.path.isdir(os.path.join(system.SOURCE_DIR, ".git")):
            self.skipTest("needs the sources as a git checkout")
        self.workdir = make_workdir("serve")

    def watch(self, env):
        """A watcher of the process table as nobody, with a slow htpasswd
        first on env's PATH; returns a function that stops it and returns
        what it saw."""
        slow = system.make_dir(os.path.join(self.workdir, "slow-bin"), 0o755)
        flags = tempfile.mkdtemp(prefix="zozir-watcher-")  # the watcher's alone
        self.addCleanup(shutil.rmtree, flags, True)
        shutil.chown(flags, "nobody")
        flag = os.path.join(flags, "seen")
        with open(os.path.join(slow, "htpasswd"), "w") as f:
            f.write(SLOW_HTPASSWD.format(flag=flag,
                                         real=shutil.which("htpasswd", path=system.SYSTEM_PATH)))
        os.chmod(os.path.join(slow, "htpasswd"), 0o755)
        env["PATH"] = slow + ":" + env["PATH"]
        watcher = subprocess.Popen(
            clean_command(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           sys.executable, "-c", WATCHER, os.path.join(slow, "htpasswd"), flag]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        self.addCleanup(watcher.kill)

        def seen():
            out = watcher.communicate(timeout=60)[0]
            self.assertTrue(os.path.exists(flag), "the watcher never saw htpasswd run")
            return out
        return seen

    def serve(self, host_class, as_user=None, address=None, also=None):
        """Starts scripts/serve HOST, waits for its "Serving" line, makes
        requests of every kind, stops it with Ctrl-C (and the signal also
        right after it, as from a timeout that forwards one), and checks
        that nothing of it is left: no host process, no daemon, no copy, no
        certificate."""
        missing = host_class.missing(tls=bool(address))
        if missing:
            self.skipTest(f"{host_class.name}: install {' '.join(missing)}")
        name = f"{host_class.name}-{as_user or 'self'}"
        tree = tracked_copy(os.path.join(self.workdir, name, "src"))
        port = system.free_port()
        env = {"PATH": USER_PATH if as_user else system.SYSTEM_PATH, "PORT": str(port),
               "HOME": os.path.dirname(tree), "LANG": "C.UTF-8"}
        if address:
            port = system.free_port(address)
            env.update(ADDRESS=address, PORT=str(port), NAMES=NAME)
        argv = [os.path.join(tree, "scripts", "serve"), host_class.name]
        watched = self.watch(env) if address and system.as_root() and not as_user else None
        if as_user:
            subprocess.run(["chown", "-R", f"{as_user}:{as_user}", os.path.dirname(tree)],
                           check=True)
            argv = processes.as_user(as_user, argv)
        spawned = Processes()  # started from now on; which, once serve says
        self.addCleanup(spawned.stop)
        out = open(os.path.join(self.workdir, f"serve-{name}.out"), "w+")
        self.addCleanup(out.close)
        p = subprocess.Popen(clean_command(argv), stdout=out, stderr=subprocess.STDOUT, env=env,
                             stdin=subprocess.DEVNULL, start_new_session=True)

        def text():
            out.seek(0)
            return out.read()

        def stop():
            stop_group(p, signal.SIGINT, timeout=60)  # Ctrl-C
        self.addCleanup(stop)
        system.wait_for(lambda: "Serving" in text() or p.poll() is not None, 600,
                   "scripts/serve to serve")
        self.assertIsNone(p.poll(), text()[-3000:])
        log = re.search(r"^Daemon log: +(\S+)$", text(), re.M)[1]
        site = os.path.dirname(os.path.dirname(log))
        spawned.executables = {os.path.join(site, "rezad")}
        # The host's processes: serve's children, each leading a session.
        host_sessions = set(children(p.pid))
        self.assertTrue(host_sessions)
        for pid in host_sessions:  # ours while serve lives, and so after, by pidfd
            self.addCleanup(stop_by_pidfd, os.pidfd_open(pid))

        if address:
            certificate = self.check_https(text(), site, address, port, host_sessions)
            if watched:
                self.check_password_unseen(text(), watched())
                self.check_login_file(site)
        else:
            r = client.request(port, system.URL_PATH)
            self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        system.wait_for(lambda: spawned.alive(), 10, "the daemon")
        if not address:
            requests_of_every_kind(port)
        if also is not None and p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
            os.killpg(p.pid, also)
        stop()
        self.assertEqual(p.returncode, 130, text()[-2000:])
        self.assertEqual(spawned.alive(), [], "a daemon outlived serve")
        self.assertEqual([pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                          if session(pid) in host_sessions], [], "a host process outlived serve")
        self.assertFalse(system.accepting(port, address or system.ADDRESS),
                         f"{host_class.name} still listening")
        if system.as_root() and not as_user:
            self.assertFalse(os.path.exists(site), "the copy under /var/tmp is left")
        if address:
            self.assertFalse(os.path.exists(certificate), "the certificate is left")
            self.assertFalse(os.path.exists(os.path.join(site, "login")), "the password is left")
        return text()

    def check_password_unseen(self, text, seen):
        """No other local user, who saw htpasswd run, saw the login's
        password in a command line."""
        password = re.search(r"^Password: (\S+)$", text, re.M)[1]
        self.assertEqual([line for line in seen.splitlines() if password in line], [])

    def check_login_file(self, site):
        """The password file: root's, readable by the CGI's group (the
        host reads it as that user) and by no one else."""
        st = os.stat(os.path.join(site, "login", "htpasswd"))
        self.assertEqual((oct(st.st_mode & 0o7777), pwd.getpwuid(st.st_uid).pw_name,
                          grp.getgrgid(st.st_gid).gr_name), ("0o640", "root", system.CGI_USER))

    def check_https(self, text, site, address, port, host_sessions):
        """The https URLs printed, by address and by NAME, with the
        fingerprint of the certificate served there, which then gets the
        page by either, and no other URL; plain HTTP is refused to this
        address (not loopback).  The certificate's path."""
        urls = [f"https://{name}:{port}{system.URL_PATH}" for name in (address, NAME)]
        self.assertEqual(re.findall(r"^Serving +(\S+) ", text, re.M), urls)
        self.assertNotIn("http://", text)
        fingerprint = re.search(r"^Certificate SHA-256: ([0-9A-F:]+)$", text, re.M)[1]
        served = ssl.get_server_certificate((address, port))
        digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(served)).digest()
        self.assertEqual(fingerprint, ":".join(f"{b:02X}" for b in digest))
        context = ssl.create_default_context(cadata=served)
        user = re.search(r"^User: (\S+)$", text, re.M)[1]
        password = re.search(r"^Password: (\S+)$", text, re.M)[1]
        login = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        for name, headers, answer in (
                (address, {}, 401), (address, {"Authorization": login}, 200),
                (NAME, {"Authorization": login}, 200),
                (address, {"Authorization": login.replace(login[-4:], "AAA=")}, 401)):
            with self.subTest(name=name, login=headers.get("Authorization")):
                conn = http.client.HTTPSConnection(address, port, timeout=30, context=context)
                conn.sock = context.wrap_socket(socket.create_connection((address, port), 30),
                                                server_hostname=name)
                conn.request("GET", system.URL_PATH,
                             headers={"Host": f"{name}:{port}", **headers})
                r = conn.getresponse()
                body = r.read()
                self.assertEqual(r.status, answer)
                if answer == 200:
                    self.assertEqual(body, pages.SUCCESS_DOCUMENT)
                conn.close()
        # The host's other port at the address: plain HTTP.
        listening = subprocess.run(["ss", "-Hltnp", "src", address], capture_output=True,
                                   text=True, check=True).stdout
        [plain] = {int(re.search(r"\S+:(\d+)\s", line)[1]) for line in listening.splitlines()
                   if {session(int(pid)) for pid in re.findall(r"pid=(\d+)", line)}
                   & host_sessions} - {port}
        self.assertEqual(client.request(plain, system.URL_PATH, address=address).status, 403)
        # Kept with the run's other files.
        certificate = os.path.join(site, "tls", "cert.pem")
        with open(certificate) as f:
            self.assertEqual(ssl.PEM_cert_to_DER_cert(f.read()),
                             ssl.PEM_cert_to_DER_cert(served))
        return certificate

    def test_serves_https_at_an_address_off_loopback(self):
        """For an ordinary user too, whose site is not removed: the
        certificate is."""
        if NETWORK_WHY:
            self.skipTest(NETWORK_WHY)
        for host_class in h.HOSTS.values():
            with self.subTest(host_class.name):
                self.serve(host_class, address=network.SERVER)
        if system.as_root():
            user = self.ordinary_user()
            with self.subTest("lighttpd", user=user):
                self.serve(h.HOSTS["lighttpd"], as_user=user, address=network.SERVER)

    def ordinary_user(self):
        """A user made for this test, under a name of its own: another run
        beside it removes only its own."""
        user = "zozir-serve-" + secrets.token_hex(4)
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/bin/sh", user],
                       check=True)
        self.addCleanup(subprocess.run, ["userdel", user], check=False)
        return user

    def test_serves_each_host_and_stops_cleanly(self):
        for host_class in h.HOSTS.values():
            with self.subTest(host_class.name):
                self.serve(host_class)

    def test_a_second_signal_does_not_cut_the_clean_up_short(self):
        """A terminal's Ctrl-C under timeout(1), which passes it on: serve
        gets two, the second while it is stopping."""
        host_class = h.HOSTS["lighttpd"]
        self.serve(host_class, also=signal.SIGTERM)

    @unittest.skipUnless(system.as_root(), "needs root to create an ordinary user")
    def test_serves_for_an_ordinary_user_on_debians_default_path(self):
        user = self.ordinary_user()
        for host_class in h.HOSTS.values():
            with self.subTest(host_class.name):
                self.serve(host_class, as_user=user)

    def test_refusals_are_one_clear_line(self):
        tree = tracked_copy(os.path.join(self.workdir, "refusals", "src"))
        serve = os.path.join(tree, "scripts", "serve")
        with socket.socket() as taken:
            taken.bind((system.ADDRESS, 0))
            taken.listen()
            cases = [
                ([], {"PORT": str(taken.getsockname()[1])}, 1,
                 r"^serve: cannot listen on 127\.0\.0\.1 port \d+: Address already in use;"
                 r"[^\n]*\n$"),
                ([], {"PORT": "80x"}, 1, r'^serve: PORT must be a port number, got "80x"\n$'),
                ([], {"ADDRESS": "localhost"}, 1,
                 r'^serve: ADDRESS must be an IPv4 address of this machine, got "localhost"\n$'),
                ([], {"ADDRESS": "0.0.0.0"}, 1,
                 r'^serve: ADDRESS must be an IPv4 address of this machine, got "0\.0\.0\.0"\n$'),
                # TEST-NET-2: never an address of this machine.
                ([], {"ADDRESS": "198.51.100.7"}, 1, r"^serve: cannot listen on 198\.51\.100\.7 "
                 r"port 8080: Cannot assign requested address;[^\n]*\n$"),
                ([], {"NAMES": "ok.example bad_name"}, 1,
                 r'^serve: NAMES must be host names separated by spaces, got "bad_name"\n$'),
                ([], {"NAMES": "localhost"}, 1,
                 r'^serve: NAMES cannot hold "localhost": it is ::1 too, [^\n]*\n$'),
                ([], {"NAMES": "192.0.2.1"}, 1,
                 r'^serve: NAMES must be host names separated by spaces, got "192\.0\.2\.1"\n$'),
                (["gopher"], {}, 2, r"^serve: unknown host 'gopher'; the hosts are: "
                 + re.escape(", ".join(h.HOSTS)) + r"\n$"),
                (["lighttpd", "nginx"], {}, 2, r"^usage: serve \[HOST\]\n$"),
            ]
            for args, env, status, message in cases:
                with self.subTest(args=args, env=env):
                    done = subprocess.run(clean_command([serve, *args]),
                                          env={"PATH": system.SYSTEM_PATH, **env},
                                          capture_output=True, text=True, timeout=120)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertEqual(done.stdout, "")
                    self.assertRegex(done.stderr, message)


if __name__ == "__main__":
    NETWORK_WHY = network.enter()
    run(sys.argv)
