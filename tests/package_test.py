"""The Debian package, built, installed, served by Debian's own
configuration of each web server with the rules it ships, and purged
without a trace; with HTTPS on as the README says, and what a browser on
another machine gets, in a network namespace of the test's own.  Root only.

python3 package_test.py, from CTest (ctest --test-dir build -L package -V).
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from zozir_deploy import hosts as h
from zozir_deploy import tls
from zozir_deploy.processes import Processes, as_user, clean, stop_group
from zozir_testing import browser, daemons, network, pages, refusals, remote
from zozir_testing.network import SERVER
from zozir_testing.site import make_workdir, run, settled, tracked_copy

PACKAGE = "zozir-urevi"
INSTALLED = "/usr/lib/cgi-bin/zozir_urevi"
# Another package's program in the shared CGI directory.
OTHER = "/usr/lib/cgi-bin/zozir-package-test-other"
OTHER_SCRIPT = "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nother\\n'\n"
# The host names of the package's rules, and with the server's address
# added, as the README has the admin do.
HOST_NAMES = r"127\.0\.0\.1|localhost"
OUR_NAMES = HOST_NAMES + "|" + re.escape(SERVER)
# Why there is no network of the test's own, if so.
NETWORK_WHY = "not entered"


def tree_digest(top):
    """What a configuration tree holds: names, link targets, contents."""
    digest = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(top)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            digest.update(path.encode())
            if os.path.islink(path):
                digest.update(os.readlink(path).encode())
            else:
                with open(path, "rb") as f:
                    digest.update(f.read())
    return digest.hexdigest()


def installed(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                          capture_output=True, text=True)
    return done.stdout.endswith(" installed")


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


def readme_steps():
    """The README's block that builds the package and the example daemon."""
    with open(os.path.join(h.SOURCE_DIR, "README.md")) as f:
        return re.search(r"^<!-- package steps -->\n```\n(.*?)^```$", f.read(), re.M | re.S)[1]


class DebianPackage(unittest.TestCase, remote.Checks):
    """Built once, as the README says, with the example daemon at a path
    of the test's own; each case starts from a fresh daemon log."""
    tree = None  # the tracked sources, the package and the daemon built there
    dpkg_step = None  # the README's dpkg line, once the rest has run

    @classmethod
    def tearDownClass(cls):
        if cls.tree:
            shutil.rmtree(cls.tree, ignore_errors=True)

    def setUp(self):
        if not h.as_root():
            self.skipTest("needs root: installs and purges a package")
        missing = [p for p in ("dpkg-buildpackage", "lintian")
                   if not shutil.which(p, path=h.SYSTEM_PATH)]
        if missing:
            self.skipTest(f"install debhelper dpkg-dev lintian ({' '.join(missing)} missing)")
        if installed(PACKAGE) or os.path.exists(INSTALLED):
            self.skipTest(f"{PACKAGE} is installed here already; not touching it")
        self.workdir = make_workdir("package")
        # Short, for sockets, and open to the CGI's user.
        self.state = h.make_dir(os.path.join(h.make_dir(tempfile.mkdtemp(prefix="zozir-")), "s"))
        self.addCleanup(shutil.rmtree, os.path.dirname(self.state), True)

    def build(self):
        """The README's steps but dpkg's, in a copy of the tracked sources
        outside any git tree, where www-data can run the daemon: the
        daemon's path and log directory are the copy's."""
        cls = DebianPackage
        if cls.dpkg_step is None:
            if cls.tree:  # a build that failed for an earlier case
                shutil.rmtree(cls.tree, ignore_errors=True)
            cls.tree = h.make_dir(tempfile.mkdtemp(prefix="zozir-package-", dir="/var/tmp"))
            src = tracked_copy(os.path.join(cls.tree, "src"))
            steps = (readme_steps().replace("/usr/libexec/rezad", f"{cls.tree}/libexec/rezad")
                     .replace("/var/lib/rezad", f"{cls.tree}/log"))
            self.assertIn("\ndpkg -i ", steps)
            h.make_dir(os.path.join(cls.tree, "libexec"))
            done = subprocess.run(["bash", "-euc", re.sub(r"^dpkg -i .*$", "", steps, flags=re.M)],
                                  cwd=src, env={"PATH": h.SYSTEM_PATH, "HOME": cls.tree},
                                  capture_output=True, text=True, timeout=900)
            self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
            [cls.dpkg_step] = re.findall(r"^dpkg -i .*$", steps, re.M)
        self.daemon_log = daemons.Log(os.path.join(cls.tree, "log", "rezad.log"))
        for path in (self.daemon_log.path, self.daemon_log.lock):
            if os.path.exists(path):
                os.remove(path)
        started = Processes(os.path.join(cls.tree, "libexec", "rezad"))
        self.addCleanup(started.stop)
        return cls.dpkg_step

    def install(self):
        dpkg = self.build()
        # Before the install: whatever part of it happened is undone.
        self.addCleanup(subprocess.run, ["dpkg", "--purge", PACKAGE], capture_output=True)
        subprocess.run(["bash", "-euc", dpkg], cwd=os.path.join(DebianPackage.tree, "src"),
                       env={"PATH": h.SYSTEM_PATH}, check=True, capture_output=True)
        files = subprocess.run(["dpkg", "-L", PACKAGE], check=True, capture_output=True,
                               text=True).stdout.split()
        self.assertIn(INSTALLED, files)
        self.assertIn("/usr/share/man/man8/zozir_urevi.8.gz", files)
        with open(OTHER, "w") as f:
            f.write(OTHER_SCRIPT)
        os.chmod(OTHER, 0o755)
        self.addCleanup(os.remove, OTHER)
        return files

    def purge(self, files):
        subprocess.run(["dpkg", "--purge", PACKAGE], check=True, capture_output=True)
        self.assertFalse(installed(PACKAGE))
        left = [f for f in files if os.path.isfile(f) or os.path.islink(f)]
        self.assertEqual(left, [], "files the package installed, still there")

    def runs(self):
        return len(self.daemon_log.runs())

    def check_rules(self, server, port, log, other_served=True):
        """The page and a daemon run for each request that passes; none
        for the shared table of refused requests, each answered as the
        host tests expect of server; another program untouched by our rules."""
        path = "/cgi-bin/zozir_urevi"
        r = pages.request(port, path)
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT), h.read_text(log)[-2000:])
        h.wait_for(lambda: self.runs() == 1, 10, "the daemon to run")
        for row in refusals.refused(port, h.Host.body_limit):
            with self.subTest(row.what, method=row.method, headers=row.headers):
                r = pages.request(port, path, method=row.method, body=row.body,
                                  headers=row.headers)
                self.assertEqual(r.status, row.status[server], r.body[:200])
                if r.status == 403 and server in refusals.SAYS_WHY:
                    self.assertTrue(r.body.startswith(b"zozir_urevi: refused: "), r.body[:200])
        another_page = {"Sec-Fetch-Site": "cross-site"}
        foreign_host = {"Host": f"evil.example:{port}"}
        for headers in (another_page, foreign_host):
            with self.subTest(headers=headers):
                # A path after the launcher's name would still run it (PATH_INFO).
                self.assertIn(pages.request(port, path + "/x", headers=headers).status,
                              (403, 404))
                if other_served:
                    r = pages.request(port, "/cgi-bin/" + os.path.basename(OTHER), headers=headers)
                    self.assertEqual((r.status, r.body), (200, b"other\n"))
        self.assertEqual(settled(self.runs), 1, "a refused request ran the daemon")
        passed = refusals.passed(port, "localhost")
        for row in passed:
            with self.subTest(row.what, method=row.method, headers=row.headers):
                r = pages.request(port, path, method=row.method, body=row.body,
                                  headers=row.headers)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b"" if row.method == "HEAD" else pages.SUCCESS_DOCUMENT)
        h.wait_for(lambda: self.runs() == 1 + len(passed), 10, "a daemon run per request")
        self.assertEqual(settled(self.runs), 1 + len(passed))

    def remotely(self):
        """Whether this run has a network of its own for the remote checks,
        and a certificate for SERVER, as self.certificate."""
        why = NETWORK_WHY or (None if browser.chromium() else "install chromium")
        if why:
            with self.subTest("from another machine"):
                self.skipTest(why)
            return False
        self.certificate = tls.Certificate(os.path.join(self.workdir, "tls"), SERVER)
        return True

    def check_remote(self, server, port, access_log):
        """What a browser on another machine gets: plain HTTP on port and
        HTTPS on 443, both at SERVER."""
        self.server = remote.Server(port, 443, self.certificate, access_log,
                                    server in refusals.SAYS_WHY, self.daemon_log.runs)
        for check in (self.check_the_typed_https_url_gets_the_page,
                      self.check_plain_http_from_another_machine_is_refused,
                      self.check_another_sites_page_starts_no_daemon):
            with self.subTest(check.__name__):
                check()

    def test_apache_enabled_by_the_package(self):
        if not shutil.which("a2enmod", path=h.SYSTEM_PATH):
            self.skipTest("install apache2")
        before = tree_digest("/etc/apache2"), tree_digest("/var/lib/apache2")
        files = self.install()
        self.assertTrue(os.path.islink("/etc/apache2/conf-enabled/zozir-urevi.conf"),
                        "the package did not enable its rules")
        # The rules are the admin's to edit: installed again, the edit stays.
        rules = "/etc/apache2/conf-available/zozir-urevi.conf"
        with open(rules, "a") as f:
            f.write("# the admin's own line\n")
        subprocess.run(["bash", "-euc", self.build()], cwd=os.path.join(DebianPackage.tree, "src"),
                       env={"PATH": h.SYSTEM_PATH}, check=True, capture_output=True)
        self.assertIn("# the admin's own line\n", h.read_text(rules))
        # A copy of /etc/apache2 with cgid on and one loopback port.
        conf = os.path.join(self.workdir, "apache2")
        shutil.copytree("/etc/apache2", conf, symlinks=True)
        # a2enmod notes what the admin enabled in a state directory: the copy's own.
        env = {"PATH": h.SYSTEM_PATH, "APACHE_CONFDIR": conf,
               "APACHE_STATE_DIRECTORY": h.make_dir(os.path.join(self.workdir, "apache2-state"))}
        subprocess.run(["a2enmod", "-q", "cgid"], env=env, check=True, capture_output=True)
        port = h.free_port()
        listen = [f"{h.ADDRESS}:{port}"]
        remotely = self.remotely()
        if remotely:
            # HTTPS as the README says, with the test's certificate.
            for command in (["a2enmod", "-q", "ssl"], ["a2ensite", "-q", "default-ssl"]):
                subprocess.run(command, env=env, check=True, capture_output=True)
            edit(os.path.join(conf, "sites-available", "default-ssl.conf"),
                 (r"^(\s*SSLCertificateFile\s+).*$", rf"\g<1>{self.certificate.cert}"),
                 (r"^(\s*SSLCertificateKeyFile\s+).*$", rf"\g<1>{self.certificate.key}"))
            edit(os.path.join(conf, "conf-available", "zozir-urevi.conf"),
                 (re.escape(HOST_NAMES), OUR_NAMES.replace("\\", "\\\\")))
            listen += [f"{SERVER}:{port}", f"{SERVER}:443"]
        with open(os.path.join(conf, "ports.conf"), "w") as f:
            f.write("".join(f"Listen {a}\n" for a in listen))
        # Debian's default site on that port: its access log is the one
        # default-ssl shares.
        edit(os.path.join(conf, "sites-enabled", "000-default.conf"),
             (r"^<VirtualHost \*:80>$", f"<VirtualHost *:{port}>"))
        for d in ("lock", "log", "socks"):
            h.make_dir(os.path.join(self.state, d))
        env.update(APACHE_RUN_USER=h.CGI_USER, APACHE_RUN_GROUP=h.CGI_USER,
                   APACHE_PID_FILE=f"{self.state}/apache2.pid", APACHE_RUN_DIR=self.state,
                   APACHE_LOCK_DIR=f"{self.state}/lock", APACHE_LOG_DIR=f"{self.state}/log",
                   LANG="C")
        self.start(["apache2", "-d", conf, "-DFOREGROUND"], port, env)
        self.check_rules("apache2", port, f"{self.state}/log/error.log")
        with self.subTest("a chunked body"):
            self.assertEqual(pages.chunked_post(port, b"f=1")[0], 403)
        if remotely:
            self.check_remote("apache2", port, f"{self.state}/log/access.log")

        self.purge(files)
        self.assertFalse(os.path.lexists("/etc/apache2/conf-enabled/zozir-urevi.conf"))
        self.assertEqual((tree_digest("/etc/apache2"), tree_digest("/var/lib/apache2")), before)

    def test_lighttpd_enabled_with_lighttpd_enable_mod(self):
        if not shutil.which("lighttpd-enable-mod", path=h.SYSTEM_PATH):
            self.skipTest("install lighttpd")
        before = tree_digest("/etc/lighttpd")
        cgi_link = "/etc/lighttpd/conf-enabled/10-cgi.conf"
        cgi_was_on = os.path.lexists(cgi_link)
        files = self.install()

        def cgi_back_as_it_was():
            # The admin's act, undone by the test as the admin would.
            if not cgi_was_on:
                subprocess.run(["lighttpd-disable-mod", "cgi"], capture_output=True,
                               env={"PATH": h.SYSTEM_PATH})
        self.addCleanup(cgi_back_as_it_was)
        subprocess.run(["lighttpd-enable-mod", "zozir-urevi"], check=True, capture_output=True,
                       env={"PATH": h.SYSTEM_PATH})
        self.assertTrue(os.path.islink(cgi_link), "cgi was not turned on with the rules")
        conf = os.path.join(self.workdir, "lighttpd")
        shutil.copytree("/etc/lighttpd", conf, symlinks=True)
        port = h.free_port()
        edit(os.path.join(conf, "lighttpd.conf"),
             (r"^server\.port\s*=.*$", f'server.port = {port}\nserver.bind = "{h.ADDRESS}"'),
             (r"^server\.errorlog\s*=.*$", f'server.errorlog = "{self.state}/error.log"'),
             (r"^server\.pid-file\s*=.*$", f'server.pid-file = "{self.state}/lighttpd.pid"'),
             # It would listen on every IPv6 address too.
             (r"^include_shell \"/usr/share/lighttpd/use-ipv6\.pl.*$", ""),
             (r'^include "/etc/lighttpd/conf-enabled/\*\.conf"$',
              f'include "{conf}/conf-enabled/*.conf"'))
        # The admin's edit for a server on another port than 80.
        edit(os.path.join(conf, "conf-enabled", "50-zozir-urevi.conf"),
             (r'^var\.zozir_urevi_port = ""$', f'var.zozir_urevi_port = ":{port}"'))
        remotely = self.remotely()
        if remotely:
            self.lighttpd_remotely(conf, port)
        shutil.chown(self.state, h.CGI_USER, h.CGI_USER)  # it opens its log as that user
        self.start(["lighttpd", "-D", "-f", os.path.join(conf, "lighttpd.conf")], port,
                   {"PATH": h.SYSTEM_PATH})
        self.check_rules("lighttpd", port, f"{self.state}/error.log")
        if remotely:
            self.check_remote("lighttpd", port, f"{self.state}/access.log")

        self.purge(files)
        self.assertFalse(os.path.lexists("/etc/lighttpd/conf-enabled/50-zozir-urevi.conf"))
        cgi_back_as_it_was()
        self.assertEqual(tree_digest("/etc/lighttpd"), before)

    def lighttpd_remotely(self, conf, port):
        """HTTPS as the README says (lighttpd-enable-mod ssl), with the
        test's certificate, and the access log on, both in the copy; our
        address among the names, and plain HTTP there too."""
        for name in ("10-ssl.conf", "10-accesslog.conf"):
            os.symlink(f"../conf-available/{name}", os.path.join(conf, "conf-enabled", name))
        edit(os.path.join(conf, "conf-available", "10-ssl.conf"),
             (r"^ssl\.pemfile\s*=.*$",
              f'ssl.pemfile = "{self.certificate.cert}"\nssl.privkey = "{self.certificate.key}"'),
             (r"^include_shell \"/usr/share/lighttpd/use-ipv6\.pl 443\"$", ""))
        edit(os.path.join(conf, "conf-available", "10-accesslog.conf"),
             (r"^accesslog\.filename\s*=.*$", f'accesslog.filename = "{self.state}/access.log"'))
        edit(os.path.join(conf, "conf-enabled", "50-zozir-urevi.conf"),
             (re.escape(HOST_NAMES), OUR_NAMES.replace("\\", "\\\\")))
        with open(os.path.join(conf, "lighttpd.conf"), "a") as f:
            f.write(f'$SERVER["socket"] == "{SERVER}:{port}" {{ }}\n')

    def test_nginx_with_the_snippet_in_a_server_block(self):
        if h.NginxFcgiwrap.missing():
            self.skipTest(f"install {' '.join(h.NginxFcgiwrap.missing())}")
        before = tree_digest("/etc/nginx")
        files = self.install()
        conf = os.path.join(self.workdir, "nginx")
        shutil.copytree("/etc/nginx", conf, symlinks=True)
        port = h.free_port()
        sock = os.path.join(self.state, "fcgiwrap.socket")
        edit(os.path.join(conf, "nginx.conf"),
             (r"^pid .*;$", f"pid {self.state}/nginx.pid;"),
             (r"^error_log .*;$", f"error_log {self.state}/error.log;"),
             (r"^(\s*)access_log .*;$", rf"\1access_log {self.state}/access.log;"),
             (r"include /etc/nginx/(conf\.d|sites-enabled)/", rf"include {conf}/\1/"))
        # The admin's one line, in Debian's default site, on a loopback port.
        edit(os.path.join(conf, "sites-enabled", "default"),
             (r"^\s*listen 80 default_server;$", f"\tlisten {h.ADDRESS}:{port} default_server;"),
             (r"^\s*listen \[::\]:80 default_server;$", ""),
             (r"^(\s*server_name _;)$", r"\1\n\tinclude snippets/zozir-urevi.conf;"))
        # Debian's fcgiwrap.socket, here a socket of the test's own.
        edit(os.path.join(conf, "snippets", "zozir-urevi.conf"),
             (r"unix:/run/fcgiwrap\.socket", f"unix:{sock}"))
        remotely = self.remotely()
        if remotely:
            # HTTPS as the README says, with the test's certificate; our
            # address among the names, and plain HTTP there too.
            edit(os.path.join(conf, "sites-enabled", "default"),
                 (r"^(\s*server_name _;)$",
                  rf"\1\n\tlisten {SERVER}:{port};\n\tlisten {SERVER}:443 ssl;\n"
                  rf"\tssl_certificate {self.certificate.cert};\n"
                  rf"\tssl_certificate_key {self.certificate.key};"))
            edit(os.path.join(conf, "snippets", "zozir-urevi.conf"),
                 (re.escape(HOST_NAMES), OUR_NAMES.replace("\\", "\\\\")))
        shutil.chown(self.state, h.CGI_USER, h.CGI_USER)
        fcgiwrap = h.NginxFcgiwrap.fcgiwrap_argv({"FCGIWRAP_SOCKET": sock})
        self.spawn(as_user(h.CGI_USER, fcgiwrap), {"PATH": h.SYSTEM_PATH})
        h.wait_for(lambda: os.path.exists(sock), 20, "the fcgiwrap socket")
        self.start(["nginx", "-g", "daemon off;", "-c", os.path.join(conf, "nginx.conf")], port,
                   {"PATH": h.SYSTEM_PATH})
        # Debian's nginx serves no /cgi-bin/ of its own: only ours is there.
        self.check_rules("nginx", port, f"{self.state}/error.log", other_served=False)
        if remotely:
            self.check_remote("nginx", port, f"{self.state}/access.log")

        self.purge(files)
        self.assertEqual(tree_digest("/etc/nginx"), before)

    def spawn(self, argv, env):
        out = open(os.path.join(self.workdir, "server.out"), "ab")
        self.addCleanup(out.close)
        p = subprocess.Popen(clean(argv), env=env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(stop_group, p)
        return p

    def start(self, argv, port, env):
        server = self.spawn(argv, env)
        h.wait_for(lambda: server.poll() is not None or h.accepting(port), 20, argv[0])
        if server.poll() is not None:
            self.fail(f"{argv[0]} exited with {server.returncode}: "
                      + h.read_text(os.path.join(self.workdir, "server.out"))[-3000:])



if __name__ == "__main__":
    NETWORK_WHY = network.enter()
    run(sys.argv)
