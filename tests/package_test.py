"""The Debian package where it lives: this machine's own system booted
under systemd in a test bed (zozir_harness.bed), where docs/package.md's
package, server, HTTPS and removal steps run as printed, on each of
Debian's web servers as systemd runs it, on port 80; the daemon in its own
unit; what a browser on another machine gets, in the bed's network of its
own; and the machine outside untouched.  README's build steps, as printed,
there too.  Root only.

python3 package_test.py, from CTest (ctest --test-dir build -L package -V):
it boots the bed and runs itself again inside it.
"""

import concurrent.futures
import ctypes
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from zozir_harness import bed as beds
from zozir_harness import hosts as h
from zozir_harness import tls
from zozir_testing import browser, daemons, docs, network, pages, refusals, remote, servers
from zozir_testing.network import SERVER
from zozir_testing.site import make_workdir, run, settled, tracked_copy

PACKAGE = "zozir-urevi"
PACKAGE_GUIDE = "docs/package.md"
DAEMON = "/usr/libexec/rezad"  # where the guide's steps put the example daemon
PATH = "/cgi-bin/zozir_urevi"
STARTER = "/usr/libexec/zozir-urevi/rezad-start"
TRIGGER = "/run/zozir-urevi/start"
PATH_UNIT = "zozir-urevi-rezad.path"
DAEMON_UNIT = "rezad.service"
DAEMON_LOG = daemons.Log("/var/lib/rezad/rezad.log")
# Another package's program in the shared CGI directory, which Debian's
# Apache and lighttpd serve at /cgi-bin/ (nginx serves none).
OTHER = "/usr/lib/cgi-bin/zozir-package-test-other"
OTHER_SCRIPT = "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nother\\n'\n"
# The host names of the package's rules; with the server's address added,
# as the package's guide has the admin do.
HOST_NAMES = r"127\.0\.0\.1|localhost"
OUR_NAMES = HOST_NAMES + "|" + re.escape(SERVER)
# Set in the environment of the run inside the bed.
IN_BED = "ZOZIR_IN_BED"
# What the bed must leave as it was outside.
MACHINE_STATE = ("/etc/apache2", "/etc/lighttpd", "/etc/nginx", "/etc/systemd/system",
                 "/var/lib/dpkg/status", "/run/zozir-urevi")


def tree_digest(*tops):
    """What files and trees hold: names, link targets, contents."""
    digest = hashlib.sha256()
    for top in tops:
        digest.update(top.encode())
        walk = os.walk(top) if os.path.isdir(top) else [(os.path.dirname(top), [],
                                                          [os.path.basename(top)])]
        for root, dirs, files in sorted(walk):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                if not os.path.lexists(path):
                    continue
                digest.update(path.encode())
                if os.path.islink(path):
                    digest.update(os.readlink(path).encode())
                else:
                    with open(path, "rb") as f:
                        digest.update(f.read())
    return digest.hexdigest()


def package_block(marker):
    """The block after <!-- marker --> in the package's guide."""
    return docs.block(PACKAGE_GUIDE, marker)


def section(block, word):
    """The lines of block from the comment that begins "# WORD" up to the
    comment that begins another server's part."""
    lines, inside = [], False
    for line in block.splitlines():
        starts = re.match(r"# (\w+)\b", line)
        if starts and starts[1] in {s.debian.word for s in servers.SERVERS.values()}:
            inside = starts[1] == word
        if inside:
            lines.append(line)
    if not lines:
        raise AssertionError(f"{PACKAGE_GUIDE}'s block has no part for {word}:\n{block}")
    return "\n".join(lines) + "\n"


def edit(path, *substitutions):
    """Each (pattern, replacement) must match at least once."""
    with open(path) as f:
        text = f.read()
    for pattern, replacement in substitutions:
        text, count = re.subn(pattern, replacement, text, flags=re.M)
        if not count:
            raise AssertionError(f"{path}: nothing matches {pattern!r}")
    if os.path.islink(path):
        os.remove(path)
    with open(path, "w") as f:
        f.write(text)


def sh(script, check=True, timeout=600, cwd=None):
    done = subprocess.run(["bash", "-euc", script], cwd=cwd, capture_output=True, text=True,
                          env={"PATH": h.SYSTEM_PATH, "HOME": "/root", "LANG": "C.UTF-8"},
                          timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError(f"{script!r} exited with {done.returncode}:\n"
                             f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return done


def unit_property(unit, name):
    return sh(f"systemctl show -P {name} {unit}").stdout.strip()


class Triggers:
    """Every write of the trigger, counted with inotify: one per request
    that reached the starter."""
    IN_CLOSE_WRITE, IN_NONBLOCK, IN_CLOEXEC = 0x8, 0o4000, 0o2000000

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(),
                                                 self.IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), f"inotify on {path}")
        self.seen = 0

    def runs(self):
        """One entry per write so far, as remote.Server wants.  inotify
        merges a write into the last one not yet read: writes come one at
        a time to be counted, with a read in between."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return list(range(self.seen))
            at = 0
            while at < len(data):
                length = struct.unpack_from("iIII", data, at)[3]
                self.seen += 1
                at += 16 + length

    def close(self):
        os.close(self.fd)




class DebianPackage(unittest.TestCase, remote.Checks):
    """Each case installs the package as its guide says, turns on one
    server, and removes it all again as the guide says."""

    def check_server(self, server):
        missing = [p for p in ("dpkg-buildpackage", "lintian", *server.debian.programs)
                   if not shutil.which(p, path=h.SYSTEM_PATH)]
        if missing:
            self.skipTest(f"install what provides {' '.join(missing)}")
        self.workdir = make_workdir("package-" + server.name)
        self.addCleanup(self.remove_all)
        # The machine runs this server alone, as Debian starts it once installed.
        sh(f"{beds.stop_web_units()}; systemctl start {server.debian.units[0]}")
        # Outside any git tree, as scripts/package wants; in the bed's /var/tmp.
        src = tracked_copy(os.path.join(tempfile.mkdtemp(prefix="zozir-package-", dir="/var/tmp"),
                                        "src"))
        sh(package_block("package steps"), cwd=src)
        files = sh(f"dpkg -L {PACKAGE}").stdout.split()
        for path in ("/usr/lib/cgi-bin/zozir_urevi", STARTER,
                     "/usr/share/man/man8/zozir_urevi.8.gz", *servers.debian_paths().values()):
            self.assertIn(path, files)
        self.triggers = Triggers(TRIGGER)
        self.addCleanup(self.triggers.close)
        with open(OTHER, "w") as f:
            f.write(OTHER_SCRIPT)
        os.chmod(OTHER, 0o755)
        self.addCleanup(os.remove, OTHER)
        if server.name == "nginx":
            self.nginx_include()
        sh(section(package_block("server steps"), server.debian.word))
        # A reload is done once systemctl returns; the workers' follows (and
        # before it, a server may send the program itself as a file).
        h.wait_for(lambda: self.get().body == pages.SUCCESS_DOCUMENT, 30,
                   f"{server.name} to serve the page")

        with self.subTest("the page starts the daemon in its own unit"):
            self.check_own_unit(server)
        with self.subTest("the rules"):
            self.check_rules(server)
        with self.subTest("restarts leave the daemon running"):
            self.check_restarts(server)
        with self.subTest("a burst starts one daemon"):
            self.check_burst()
        with self.subTest("a flood does not wedge the start"):
            self.check_flood()
        with self.subTest("diagnostics"):
            self.check_diagnostics(server)
        if self.remotely():
            with self.subTest("from another machine"):
                self.https_as_readme_says(server)
                self.server = remote.Server(80, 443, self.certificate, server.debian.access_log,
                                            server.says_why, self.triggers.runs)
                for check in (self.check_the_typed_https_url_gets_the_page,
                              self.check_plain_http_from_another_machine_is_refused,
                              self.check_another_sites_page_starts_no_daemon):
                    with self.subTest(check.__name__):
                        check()
        self.check_removal(server, files)

    def get(self, path=PATH, **kwargs):
        return pages.request(80, path, **kwargs)

    def started(self):
        """The daemon log's lines: all "started" ones, under the unit."""
        return [e.what for e in DAEMON_LOG.events()]

    def daemon(self):
        """rezad.service's main process as (pid, start time), or None."""
        pid = int(unit_property(DAEMON_UNIT, "MainPID") or 0)
        if not pid:
            return None
        with open(f"/proc/{pid}/stat") as f:
            return pid, f.read().rsplit(")", 1)[1].split()[19]

    def page_starts_the_daemon(self):
        sh(f"systemctl stop {DAEMON_UNIT}")
        before = len(self.started())
        r = self.get()
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        h.wait_for(lambda: self.daemon() is not None, 10, "rezad.service to run")
        h.wait_for(lambda: len(self.started()) == before + 1, 10, "the daemon's log")
        return self.daemon()

    def check_own_unit(self, server):
        pid, _ = self.page_starts_the_daemon()
        with open(f"/proc/{pid}/cgroup") as f:
            cgroups = [line.split(":", 2)[2].strip() for line in f]
        self.assertIn("/system.slice/rezad.service", cgroups)
        for unit in server.debian.units:
            self.assertFalse([c for c in cgroups if unit in c], cgroups)
            main = int(unit_property(unit, "MainPID") or 0)
            if main:
                # Apache's /tmp is its own (PrivateTmp): not the daemon's.
                self.assertNotEqual(os.readlink(f"/proc/{pid}/ns/mnt"),
                                    os.readlink(f"/proc/{main}/ns/mnt"), unit)
        self.assertNotEqual(unit_property(DAEMON_UNIT, "User"), h.CGI_USER)

    def check_rules(self, server):
        """The page for each request that passes, a start for each; none
        for the shared table of refused requests, each answered as the
        host tests expect of this server."""
        before = len(settled(self.triggers.runs))
        ran = []  # rows after which a write was seen at once
        for row in refusals.refused(80, server):
            with self.subTest(row.what, method=row.method, headers=row.headers):
                r = self.get(method=row.method, body=row.body, headers=row.headers)
                self.assertEqual(r.status, row.status, r.body[:200])
                if r.status == 403 and server.says_why:
                    self.assertTrue(r.body.startswith(b"zozir_urevi: refused: "), r.body[:200])
            if len(self.triggers.runs()) != before + len(ran):
                ran.append(row.what)
        for headers in ({"Sec-Fetch-Site": "cross-site"}, {"Host": "evil.example"}):
            # A path after the launcher's name would still run it (PATH_INFO).
            self.assertIn(self.get(PATH + "/x", headers=headers).status, (403, 404))
            if server.name != "nginx":  # the rules are the launcher's URL's alone
                r = self.get("/cgi-bin/" + os.path.basename(OTHER), headers=headers)
                self.assertEqual((r.status, r.body), (200, b"other\n"))
        self.assertEqual(len(settled(self.triggers.runs)), before, f"refused, yet ran: {ran}")
        for row in refusals.passed(80, "localhost"):
            with self.subTest(row.what, method=row.method, headers=row.headers):
                runs = len(self.triggers.runs())
                r = self.get(method=row.method, body=row.body, headers=row.headers)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b"" if row.method == "HEAD" else pages.SUCCESS_DOCUMENT)
                h.wait_for(lambda: len(self.triggers.runs()) == runs + 1, 10, "the trigger")

    def check_restarts(self, server):
        daemon = self.page_starts_the_daemon()
        for unit in server.debian.units:
            sh(f"systemctl restart {unit}")
            h.wait_for(lambda: h.accepting(80), 20, unit)
            r = self.get()
            self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT), unit)
            self.assertEqual(self.daemon(), daemon, f"after systemctl restart {unit}")

    def requests(self, count, concurrency=10):
        with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
            return list(pool.map(lambda _: self.get(timeout=60), range(count)))

    def check_burst(self):
        sh(f"systemctl stop {DAEMON_UNIT}")
        before = len(self.started())
        # Each page says the starter was executed.
        answers = self.requests(100)
        self.assertEqual([(r.status, r.body) for r in answers],
                         [(200, pages.SUCCESS_DOCUMENT)] * 100)
        self.assertEqual(settled(self.started)[before:], [daemons.STARTED])
        self.assertIsNotNone(self.daemon())

    def check_flood(self):
        """A daemon that ends at once is started again by each request:
        systemd's start and trigger limits must not stop that for good."""
        dropin = "/etc/systemd/system/rezad.service.d"
        os.makedirs(dropin, exist_ok=True)
        with open(os.path.join(dropin, "ends-at-once.conf"), "w") as f:
            f.write("[Service]\nExecStart=\nExecStart=/bin/true\n")
        sh(f"systemctl daemon-reload && systemctl stop {DAEMON_UNIT}")
        try:
            answers = self.requests(400)
        finally:
            shutil.rmtree(dropin)
            sh("systemctl daemon-reload")
        self.assertEqual({(r.status, r.body) for r in answers}, {(200, pages.SUCCESS_DOCUMENT)})
        h.wait_for(lambda: unit_property(DAEMON_UNIT, "ActiveState") != "activating", 30,
                   "the last start to end")
        self.assertEqual(unit_property(PATH_UNIT, "ActiveState"), "active",
                         sh(f"systemctl status {PATH_UNIT} {DAEMON_UNIT}", check=False).stdout)
        self.page_starts_the_daemon()

    def error_log(self, server):
        if server.debian.error_log.startswith("journal:"):
            return sh(f"journalctl -q -o cat -u {server.debian.error_log[8:]}").stdout
        return h.read_text(server.debian.error_log)

    def check_diagnostics(self, server):
        """Where docs/troubleshooting.md says, the launcher's line and the
        starter's."""
        table = (("chmod 0644", STARTER, pages.FAILURE_DOCUMENT,
                  f"zozir_urevi: cannot start {STARTER}: Permission denied"),
                 ("chmod 0444", TRIGGER, pages.SUCCESS_DOCUMENT,
                  f"rezad-start: cannot write {TRIGGER}"))
        for change, path, page, line in table:
            with self.subTest(line):
                mode = os.stat(path).st_mode & 0o7777
                sh(f"{change} {path}")
                try:
                    self.assertEqual(self.get().body, page)
                    h.wait_for(lambda: line in self.error_log(server), 10, line)
                finally:
                    os.chmod(path, mode)

    def check_removal(self, server, files):
        if server.name == "nginx":  # the guide: the include line out first
            edit("/etc/nginx/sites-enabled/default",
                 (r"^\tinclude snippets/zozir-urevi\.conf;\n", ""))
        sh(package_block("removal steps"))
        self.assertEqual(sh(f"systemctl list-units --all --plain --no-legend '{PACKAGE}*'").stdout,
                         "", "a unit of the package still loaded")
        for unit in (PATH_UNIT, DAEMON_UNIT):
            self.assertEqual(unit_property(unit, "LoadState"), "not-found", unit)
        left = [f for f in files if os.path.lexists(f) and not os.path.isdir(f)]
        self.assertEqual(left, [], "files the package installed, still there")
        for path in ("/etc/apache2/conf-enabled/zozir-urevi.conf",
                     "/etc/lighttpd/conf-enabled/50-zozir-urevi.conf", DAEMON,
                     "/var/lib/rezad", TRIGGER):
            self.assertFalse(os.path.lexists(path), path)

    def remove_all(self):
        """After a failure too: what the case installed, gone."""
        sh(package_block("removal steps"), check=False)
        sh(beds.stop_web_units())

    def nginx_include(self):
        """The guide's nginx comment: the include line in a server block,
        here Debian's default site."""
        edit("/etc/nginx/sites-enabled/default",
             (r"^(\s*server_name _;)$", r"\1\n\tinclude snippets/zozir-urevi.conf;"))

    def remotely(self):
        """Whether this run has a network of its own for the remote checks,
        and a certificate for SERVER, as self.certificate."""
        why = network.enter() or (None if browser.chromium() else "install chromium")
        if why:
            with self.subTest("from another machine"):
                self.skipTest(why)
            return False
        self.certificate = tls.Certificate(os.path.join(self.workdir, "tls"), SERVER)
        return True

    def https_as_readme_says(self, server):
        """The guide's HTTPS part for server, with the test's certificate and
        the server's address among the rules' names, as the admin edits."""
        cert, key = self.certificate.cert, self.certificate.key
        rules = servers.debian_paths()[f"{server.name}.conf"]
        if server.name == "apache2":
            edit("/etc/apache2/sites-available/default-ssl.conf",
                 (r"^(\s*SSLCertificateFile\s+).*$", rf"\g<1>{cert}"),
                 (r"^(\s*SSLCertificateKeyFile\s+).*$", rf"\g<1>{key}"))
        elif server.name == "lighttpd":
            edit("/etc/lighttpd/conf-available/10-ssl.conf",
                 (r"^ssl\.pemfile\s*=.*$", f'ssl.pemfile = "{cert}"\nssl.privkey = "{key}"'))
            sh("lighttpd-enable-mod accesslog")
        else:
            edit("/etc/nginx/sites-enabled/default",
                 (r"^(\s*server_name _;)$", rf"\1\n\tlisten 443 ssl;\n\tssl_certificate {cert};\n"
                  rf"\tssl_certificate_key {key};"))
        edit(rules, (re.escape(HOST_NAMES), OUR_NAMES.replace("\\", "\\\\")))
        sh(section(package_block("https steps"), server.debian.word))
        h.wait_for(lambda: h.accepting(443, SERVER), 20, f"{server.name} on port 443")


    def test_build_install_and_uninstall_as_readme_says(self):
        """In a copy of the tree: what the manifest lists installed, the
        launcher built for the daemon path given, and after the uninstall
        none of it left."""
        missing = [p for p in ("cmake", "g++") if not shutil.which(p, path=h.SYSTEM_PATH)]
        if missing:
            self.skipTest(f"install what provides {' '.join(missing)}")
        self.assertFalse(os.path.lexists(DAEMON), "a daemon is there before the build")
        src = tracked_copy(os.path.join(tempfile.mkdtemp(prefix="zozir-build-", dir="/var/tmp"),
                                        "src"))
        self.addCleanup(shutil.rmtree, os.path.dirname(src))
        steps = docs.block("README.md", "build steps").splitlines(keepends=True)
        [uninstall] = [i for i, line in enumerate(steps) if "install_manifest.txt" in line]
        sh("".join(steps[:uninstall]), cwd=src)
        with open(os.path.join(src, "build", "install_manifest.txt")) as f:
            installed = f.read().split()
        self.addCleanup(sh, "xargs rm -f < build/install_manifest.txt", cwd=src)
        self.assertEqual(sorted(installed), ["/usr/lib/cgi-bin/zozir_urevi",
                                             "/usr/share/man/man8/zozir_urevi.8"])
        ran = subprocess.run(["/usr/lib/cgi-bin/zozir_urevi"], env={"REQUEST_METHOD": "GET"},
                             capture_output=True, stdin=subprocess.DEVNULL)
        self.assertEqual((ran.returncode, ran.stdout), (1, pages.page("failure.txt")))
        self.assertEqual(ran.stderr,
                         f"zozir_urevi: cannot start {DAEMON}: No such file or directory\n"
                         .encode())
        sh("".join(steps[uninstall:]), cwd=src)
        self.assertEqual([f for f in installed if os.path.lexists(f)], [])


for _server in servers.SERVERS.values():
    setattr(DebianPackage, f"test_{_server.name}",
            lambda self, s=_server: self.check_server(s))


def run_in_bed():
    """Boots a bed, runs this program in it, and checks that the machine
    outside is as it was; returns the exit status."""
    why = beds.why_not()
    if why:
        print("skipped: " + why, file=sys.stderr)
        return 77
    before = tree_digest(*MACHINE_STATE)
    bed = beds.Bed(make_workdir("package-bed"))
    try:
        try:
            bed.start()
        except beds.Unavailable as e:
            print(f"skipped: no systemd test bed here: {e}", file=sys.stderr)
            return 77
        # The bed's network is the test's own: the remote checks' addresses
        # go there, and so go with it.
        for command in network.COMMANDS:
            bed.run(f"ip {command}")
        inside = subprocess.run(bed.command([sys.executable, *sys.argv], cwd=os.getcwd()),
                                env={**os.environ, IN_BED: "1", network.ENTERED: "1"})
    finally:
        bed.stop()
    if tree_digest(*MACHINE_STATE) != before:
        print("the machine outside the bed changed: " + " ".join(MACHINE_STATE),
              file=sys.stderr)
        return 1
    return inside.returncode


if __name__ == "__main__":
    if os.environ.get(IN_BED):
        run(sys.argv)
    sys.exit(run_in_bed())
