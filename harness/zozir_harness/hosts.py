"""The web servers we ship templates for, each run from here: the Debian
packages it needs, how it is started from its deploy/ template and
stopped, and where the launcher's standard error ends up.  scripts/serve,
the benchmarks and the tests all start hosts from here, and CMake asks for
the names (scripts/lib/python -m zozir_harness.hosts names), so one more
class here is one more host everywhere.  What the tests expect of each
server is theirs: tests/zozir_testing/servers.py.

Every server is started from a clean process state (default signal
dispositions, empty signal mask, no stray descriptors: harness/clean-exec),
since a shell may leave its own behind, and the launcher and daemon would
inherit them.
"""

import glob
import os
import pwd
import re
import resource
import shutil
import subprocess
import sys
import tempfile

from zozir_deploy import templates
from .system import (ADDRESS, CGI_USER, DEPLOY_DIR, SYSTEM_PATH, accepting, as_root, free_port,
                     make_dir, read_text, wait_for)
from .processes import as_user, children, clean_command, exited, stop_group, threads

# Whom nginx's workers run as, started as root: not the CGI's user.
SERVER_USER = "nobody"
# What a host creates, its logs among them, no one but its group may read.
LOG_UMASK = 0o027
# The soft open-files limit systemd gives a Debian service, where the
# servers' own settings (lighttpd's server.max-fds, nginx's
# worker_rlimit_nofile) must make the room they need: the test's own limit,
# often far higher, would hide one gone missing.
SERVICE_OPEN_FILES = 1024


def stage_cgi_dir(workdir, programs):
    """A CGI directory holding copies of the given executables, by name."""
    cgi_dir = make_dir(os.path.join(workdir, "cgi-bin"))
    for name, source in programs.items():
        shutil.copy(source, os.path.join(cgi_dir, name))
        os.chmod(os.path.join(cgi_dir, name), 0o755)
    return cgi_dir


class Host:
    """One web server serving the directory cgi_dir at /cgi-bin/.

    With a certificate (tls.Certificate), it serves HTTPS on tls_port too,
    from its TLS variant.

    A subclass describes one host: name, server (whose rules in
    deploy/rules/ it applies), programs and tls_programs (a program it runs,
    or a module it loads by its path: Debian package; the second for its
    TLS variant alone), template, tls_template and auth_template in
    deploy/, rules (deploy/rules/ file: the name the
    template includes it by), error_log (the file in log_dir that gets the
    CGI's standard error), launch(), and cgi_forkers() or forkers_vary."""

    name = None
    server = None
    programs = {}
    tls_programs = {}
    template = None
    tls_template = None
    auth_template = None
    rules = {}
    error_log = None
    server_log = "error.log"  # the host's own
    opens_logs_as_cgi_user = False  # else as root, before it drops to the CGI's user
    # Why no process of the host can be held to a pids limit alone, if so.
    forkers_vary = None
    open_files = SERVICE_OPEN_FILES  # its soft limit when started

    def __init__(self, cgi_dir, workdir, htpasswd=None, address=ADDRESS, certificate=None,
                 names=()):
        self.cgi_dir = cgi_dir
        # Host names it answers to beside its address.  Not localhost: the
        # host listens on address alone, and so any local user could take
        # localhost's other address, ::1, at the same port.
        self.names = tuple(names)
        self.workdir = workdir
        self.htpasswd = htpasswd
        self.address = address
        self.certificate = certificate
        self.run_dir = make_dir(os.path.join(workdir, "run"))
        # What a host opens as root lives where only root may write, or the
        # CGI's user could swap a log for a symlink that root then follows:
        # the host's own output is in run_dir, whatever log_dir is.
        # Readable by root and adm alone, as Debian's servers keep theirs:
        # the directory's group passes to each log, the umask does the rest.
        self.log_dir = make_dir(os.path.join(workdir, "log"), 0o2750)
        if as_root():
            shutil.chown(self.log_dir, CGI_USER if self.opens_logs_as_cgi_user else "root", "adm")
        self.output = os.path.join(self.run_dir, "server.out")
        self.doc_root = make_dir(os.path.join(workdir, "htdocs"))
        self.port = free_port(address)
        self.tls_port = free_port(address) if certificate else None
        self.socket_dir = None
        self.processes = []

    @classmethod
    def missing(cls, tls=False):
        """Debian packages to install before this host can run, by program;
        with tls, before its TLS variant can."""
        needed = {**cls.programs, **(cls.tls_programs if tls else {})}
        return sorted({package for program, package in needed.items()
                       if not (os.path.exists(program) if os.path.isabs(program)
                               else shutil.which(program, path=SYSTEM_PATH))})

    def values(self):
        values = {
            "ADDRESS": self.address, "PORT": self.port, "CGI_DIR": self.cgi_dir,
            "DOCUMENT_ROOT": self.doc_root, "LOG_DIR": self.log_dir,
            "RUN_DIR": self.run_dir, "HTPASSWD": self.htpasswd or "",
            "CGI_USER": CGI_USER, "SERVER_USER": SERVER_USER,
            "BASE_CONF": os.path.join(self.run_dir, self.template),
            "HOST_PATTERN": "|".join(re.escape(n) for n in (self.address, *self.names)),
            "ORIGIN_PORT": "" if self.port == 80 else f":{self.port}",
            "HTTPS_ORIGIN_PORT": "",
            "REFUSALS_DIR": os.path.join(self.run_dir, "lighttpd-refusals"),
        }
        if self.certificate:
            values.update(TLS_PORT=self.tls_port, TLS_CERT=self.certificate.cert,
                          TLS_KEY=self.certificate.key,
                          HTTPS_ORIGIN_PORT="" if self.tls_port == 443 else f":{self.tls_port}")
        return values

    def render_template(self, name, into="", **values):
        """deploy/NAME filled in with values() and values, as
        RUN_DIR/INTO/NAME."""
        dest_dir = make_dir(os.path.join(self.run_dir, into))
        return templates.render(os.path.join(DEPLOY_DIR, name), {**self.values(), **values},
                                os.path.join(dest_dir, name))

    def render_rules(self):
        """The server's rules, where the template includes them."""
        for name, included_as in self.rules.items():
            templates.render(os.path.join(DEPLOY_DIR, "rules", name), self.values(),
                             os.path.join(self.run_dir, included_as))

    def render(self):
        """The configuration to run: the template, its TLS variant over it
        when there is a certificate, and the authenticated variant over
        that when there is a password file.  Each includes the one below."""
        self.render_rules()
        conf = self.render_template(self.template)
        if self.certificate:
            conf = self.render_template(self.tls_template)
        if self.htpasswd is not None:
            conf = self.render_template(self.auth_template, BASE_CONF=conf)
        return conf

    def start(self, tries=3):
        """Between free_port() and the server's bind, another test may take
        the port: then the server exits, and it starts again on another.
        Whatever else goes wrong, what was started is stopped again."""
        for attempt in range(tries):
            # A directory of its own on every start, under a name no one
            # could have made ready for it.  Socket paths must stay short
            # (108 bytes); a build tree may be deep.
            self.socket_dir = tempfile.mkdtemp(prefix="zozir-")
            os.chmod(self.socket_dir, 0o755)
            try:
                self.launch()
                # A loaded two-CPU machine, a sanitized load test beside: once,
                # Apache took longer than 20 s to listen.
                wait_for(self.ready, 60, f"{self.name} on port {self.port}")
                return self
            except BaseException as e:
                self.stop()
                in_use = "in use" in read_text(self.output) + self.read_log("error.log")
                if not isinstance(e, RuntimeError) or attempt + 1 == tries or not in_use:
                    raise
                self.port = free_port(self.address)
                self.tls_port = free_port(self.address) if self.certificate else None

    def ready(self):
        for p in self.processes:
            if exited(p):
                raise RuntimeError(f"{self.name} exited: " + read_text(self.output))
        return (accepting(self.port, self.address)
                and (self.tls_port is None or accepting(self.tls_port, self.address)))

    def stop(self):
        for p in reversed(self.processes):
            stop_group(p)
        self.processes = []
        if self.socket_dir is not None:
            shutil.rmtree(self.socket_dir, ignore_errors=True)
            self.socket_dir = None

    def spawn(self, argv, umask=LOG_UMASK):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        files = self.open_files if hard == resource.RLIM_INFINITY else min(self.open_files, hard)
        argv = ["sh", "-c", f'umask {umask:03o} && ulimit -Sn {files} && exec "$@"', "sh", *argv]
        with open(self.output, "ab") as log:
            self.processes.append(subprocess.Popen(
                clean_command(argv), stdin=subprocess.DEVNULL,
                stdout=log, stderr=log, start_new_session=True,
                env={"PATH": SYSTEM_PATH}))

    def read_log(self, name):
        return read_text(os.path.join(self.log_dir, name))

    def cgi_forkers(self):
        """Pids of the host's processes that fork the CGI (ours, all of
        them): a pids limit on them alone falls between their fork and the
        launcher's."""
        return [self.processes[0].pid]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Lighttpd(Host):
    name = server = "lighttpd"
    programs = {"lighttpd": "lighttpd"}
    tls_programs = {"/usr/lib/lighttpd/mod_openssl.so": "lighttpd-mod-openssl"}
    template = "lighttpd.conf"
    tls_template = "lighttpd-tls.conf"
    auth_template = "lighttpd-auth.conf"
    rules = {"lighttpd.conf": "zozir-urevi-rules.conf"}
    error_log = "cgi-error.log"  # the CGI's standard error and nothing else
    opens_logs_as_cgi_user = True

    def render_rules(self):
        """The rules, and the pages of their refusals beside them."""
        super().render_rules()
        refusals = self.values()["REFUSALS_DIR"]
        shutil.rmtree(refusals, ignore_errors=True)
        shutil.copytree(os.path.join(DEPLOY_DIR, "rules", "lighttpd-refusals"), refusals)

    def launch(self):
        self.spawn(["lighttpd", "-D", "-f", self.render()])


class NginxFcgiwrap(Host):
    name = server = "nginx"
    programs = {"nginx": "nginx", "fcgiwrap": "fcgiwrap"}
    template = "nginx.conf"
    tls_template = "nginx-tls.conf"
    auth_template = "nginx-auth.conf"
    rules = {"nginx-http.conf": "zozir-urevi-http.conf", "nginx.conf": "zozir-urevi-rules.conf"}
    error_log = "error.log"

    def values(self):
        return {**super().values(),
                "NGINX_CONF_DIR": "/etc/nginx",
                "NGINX_DROPINS": os.path.join(self.run_dir, "nginx.d", "*.conf"),
                "FCGIWRAP_SOCKET": os.path.join(self.socket_dir, "fcgiwrap", "socket")}

    def cgi_forkers(self):
        # fcgiwrap and the workers it started; nginx itself forks no CGI.
        master = self.processes[0].pid
        return [master, *children(master)]

    def render(self):
        # The TLS variant is a drop-in of the server, the authenticated one
        # of the launcher's location.
        self.render_rules()
        if self.certificate:
            self.render_template(self.tls_template, "nginx-server.d")
        if self.htpasswd is not None:
            self.render_template(self.auth_template, "nginx.d")
        return self.render_template(self.template)

    @classmethod
    def fcgiwrap_argv(cls, values):
        """fcgiwrap's command line as the template's header gives it."""
        path = os.path.join(DEPLOY_DIR, cls.template)
        line = re.search(r"^#\s+(fcgiwrap .*)$", read_text(path), re.M)[1]
        return templates.fill(line, values, path).split()

    def launch(self):
        # The socket in a directory of fcgiwrap's user, made with umask 007:
        # only that user and its group, nginx's workers', can connect.
        sock_dir = make_dir(os.path.join(self.socket_dir, "fcgiwrap"), 0o750)
        sock = os.path.join(sock_dir, "socket")
        argv = self.fcgiwrap_argv({**self.values(), "FCGIWRAP_SOCKET": sock})
        if as_root():
            shutil.chown(sock_dir, CGI_USER, CGI_USER)
            argv = as_user(CGI_USER, argv)
        self.spawn(argv, umask=0o007)
        # As long as the server's own start may take (see start()).
        wait_for(lambda: os.path.exists(sock), 60, "the fcgiwrap socket")
        conf = self.render()
        self.spawn(["nginx", "-p", self.run_dir, "-c", conf])


class Apache(Host):
    name = server = "apache2"
    programs = {"apache2": "apache2"}
    template = "apache2.conf"
    tls_template = "apache2-tls.conf"
    auth_template = "apache2-auth.conf"
    rules = {"apache2.conf": "zozir-urevi-rules.conf"}
    error_log = "error.log"
    mpm, cgi_module = "event", "cgid"
    open_files = 8192  # as Debian's apache2ctl sets it

    def values(self):
        return {**super().values(),
                "APACHE_MODULES": "/usr/lib/apache2/modules",
                "APACHE_MPM": self.mpm, "APACHE_CGI": self.cgi_module,
                "CGID_SOCKET": os.path.join(self.socket_dir, "cgid.sock")}

    def launch(self):
        self.spawn(["apache2", "-DFOREGROUND", "-f", self.render()])

    def ready(self):
        """Listening, and with mod_cgid's socket handed to the CGI's user:
        mod_cgid makes it as root and then gives it away, and a request
        between the two is refused (Permission denied) and answered 503."""
        if not super().ready():
            return False
        if self.cgi_module != "cgid":
            return True
        # Named after mod_cgid's daemon: ScriptSock, a dot and its pid.
        owners = []
        for path in glob.glob(glob.escape(self.values()["CGID_SOCKET"]) + ".*"):
            try:
                owners.append(os.stat(path).st_uid)
            except FileNotFoundError:
                pass
        return bool(owners) and (not as_root() or owners == [pwd.getpwnam(CGI_USER).pw_uid])

    def cgi_forkers(self):
        # mod_cgid's daemon: the parent's one single-threaded child (the
        # event MPM's children run many threads, and come and go).
        parent = self.processes[0].pid
        single = []

        def settled():
            single[:] = [c for c in children(parent) if threads(c) == 1]
            return len(single) == 1
        wait_for(settled, 20, "mod_cgid's daemon")
        return single


class ApachePrefork(Apache):
    name = "apache2-prefork"
    mpm, cgi_module = "prefork", "cgi"
    forkers_vary = "each prefork server forks its own CGIs, and prefork starts servers by itself"

    def cgi_forkers(self):
        return None


HOSTS = {cls.name: cls for cls in (Lighttpd, NginxFcgiwrap, Apache, ApachePrefork)}


def unknown(name):
    return f"unknown host {name!r}; the hosts are: {', '.join(HOSTS)}"


def main(argv):
    """names: for CMake; packages [HOST]: Debian packages, of every host or
    one."""
    if argv == ["names"]:
        print(";".join(HOSTS))  # a CMake list
    elif argv[:1] == ["packages"] and len(argv) <= 2:
        if len(argv) == 2 and argv[1] not in HOSTS:
            print(unknown(argv[1]), file=sys.stderr)
            return 2
        chosen = [HOSTS[argv[1]]] if len(argv) == 2 else HOSTS.values()
        print(" ".join(sorted({p for h in chosen
                               for p in (*h.programs.values(), *h.tls_programs.values())})))
    else:
        print("usage: zozir_harness.hosts names | packages [HOST]", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
