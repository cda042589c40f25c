"""What the tests expect of each web server we ship rules for, described
once: how it answers what the rules refuse, the body limit and the slow
clients it holds, how its logs reopen and what in its error log is an
error, and how Debian packages it.  Where a fact is in the rules
(deploy/rules/), it is read from there.

zozir_harness.hosts runs the servers; each server a host runs must be
described here, and only those: one missing is an error at import.
"""

import dataclasses
import os
import re
import signal

from zozir_harness import system
from zozir_harness import hosts

RULES_DIR = os.path.join(system.DEPLOY_DIR, "rules")
NGINX_SITE = "/etc/nginx/sites-enabled/default"
# The launcher's line in the host's error log when it cannot start the daemon.
DIAGNOSTIC = "zozir_urevi: cannot start "


@dataclasses.dataclass(frozen=True)
class Debian:
    """The server as Debian's package of it meets ours.  An edit is (PATH,
    ((PATTERN, REPLACEMENT), ...)), each pattern matching at least once;
    an HTTPS edit's replacements name the certificate and key as {cert}
    and {key}."""
    word: str  # its part of docs/package.md's blocks begins "# WORD"
    programs: tuple  # what it needs installed
    units: tuple  # its units, the first its own
    error_log: str  # where a CGI's standard error goes: a file, or journal:UNIT
    access_log: str
    https_edits: tuple  # what the admin edits for the guide's HTTPS steps
    sockets: tuple = ()  # its units that listen for it
    enabled_conf: str = None  # the link that turns the rules on, gone with the package
    # What the guide has the admin edit before its server steps, and undo
    # before its removal steps.
    include: tuple = None
    exclude: tuple = None
    https_prepare: str = ""  # a command the remote checks need besides the guide's
    serves_cgi_dir: bool = True  # whether it runs every program of /usr/lib/cgi-bin
    # Whether its reload leaves its old workers serving the old
    # configuration, new connections too, until each has ended.
    graceful_reload: bool = False
    # Where its part of the guide's server steps says how many CGI programs
    # it runs at once: a pattern whose group is the number (None: as many
    # as come).
    cgi_at_once_pattern: str = None
    h2c: bool = False  # whether it serves HTTP/2 without TLS on port 80


@dataclasses.dataclass(frozen=True)
class Server:
    """One web server, as the tests expect it to answer."""
    name: str  # as hosts.Host.server names it
    # The body limit in its rules file (deploy/rules/NAME.conf): a pattern
    # whose group is the number, and the bytes in its unit.
    limit_pattern: str
    limit_unit: int
    trace: int  # the status of TRACE, which it answers itself
    unknown_method: int  # of a method it does not know
    says_why: bool  # whether a 403 of the rules says in its body which rule refused
    error_pattern: re.Pattern  # a line of the host's error_log that reports an error
    reopen_signal: signal.Signals  # makes it open its logs again, as logrotate does
    debian: Debian
    # Slow clients from one address that it keeps serving beside; how many
    # of them it serves at once, in its rules (None: all).
    slow_clients: int = 300
    per_address_pattern: str = None
    cuts_trickling_bodies: bool = False  # a body sent a byte a second is cut in bounded time
    runs_cgi_before_body: bool = False  # else it reads the whole body first
    refuses_chunked_bodies: bool = False  # with 403, as it would stream one into the launcher

    def in_rules(self, pattern):
        """The number that pattern's group finds, once, in the rules."""
        path = os.path.join(RULES_DIR, f"{self.name}.conf")
        found = re.findall(pattern, system.read_text(path), re.M)
        if len(found) != 1:
            raise ValueError(f"{path}: {pattern} matches {len(found)} times, not once")
        return int(found[0])

    @property
    def body_limit(self):
        """The largest request body the rules pass on; above it, 413."""
        return self.in_rules(self.limit_pattern) * self.limit_unit

    @property
    def per_address(self):
        if self.per_address_pattern is None:
            return None
        return self.in_rules(self.per_address_pattern)


SERVERS = {s.name: s for s in (
    Server("apache2", r"^\s*LimitRequestBody\s+(\d+)$", 1, trace=405, unknown_method=403,
           says_why=True, error_pattern=re.compile(r":(error|crit|alert|emerg)\]"),
           reopen_signal=signal.SIGUSR1, runs_cgi_before_body=True, refuses_chunked_bodies=True,
           cuts_trickling_bodies=True,
           debian=Debian("Apache", ("apache2", "a2enmod"), ("apache2.service",),
                         "/var/log/apache2/error.log", "/var/log/apache2/access.log",
                         https_edits=(("/etc/apache2/sites-available/default-ssl.conf", (
                             (r"^(\s*SSLCertificateFile\s+).*$", r"\g<1>{cert}"),
                             (r"^(\s*SSLCertificateKeyFile\s+).*$", r"\g<1>{key}"))),),
                         enabled_conf="/etc/apache2/conf-enabled/zozir-urevi.conf")),
    # Its CGI's standard error goes to a log of its own: any line is one.
    Server("lighttpd", r"^\s*server\.max-request-size\s*=\s*(\d+)$", 1024, trace=403,
           unknown_method=501, says_why=True, error_pattern=re.compile(r"."),
           reopen_signal=signal.SIGHUP,
           debian=Debian("lighttpd", ("lighttpd", "lighttpd-enable-mod"), ("lighttpd.service",),
                         "journal:lighttpd.service", "/var/log/lighttpd/access.log",
                         https_edits=(("/etc/lighttpd/conf-available/10-ssl.conf", (
                             (r"^ssl\.pemfile\s*=.*$",
                              'ssl.pemfile = "{cert}"\nssl.privkey = "{key}"'),)),),
                         enabled_conf="/etc/lighttpd/conf-enabled/50-zozir-urevi.conf",
                         https_prepare="lighttpd-enable-mod accesslog", h2c=True)),
    Server("nginx", r"^\s*client_max_body_size\s+(\d+)k;$", 1024, trace=405, unknown_method=403,
           says_why=True, error_pattern=re.compile(r"\[(error|crit|alert|emerg)\]"),
           reopen_signal=signal.SIGUSR1,
           slow_clients=1100,  # more than its connections of old
           per_address_pattern=r"^\s*limit_conn\s+zozir_urevi\s+(\d+);$",
           debian=Debian("nginx", ("nginx", "fcgiwrap"), ("nginx.service", "fcgiwrap.service"),
                         "/var/log/nginx/error.log", "/var/log/nginx/access.log",
                         https_edits=((NGINX_SITE, ((r"^(\s*server_name _;)$",
                                                     "\\1\n\tlisten 443 ssl;\n"
                                                     "\tssl_certificate {cert};\n"
                                                     "\tssl_certificate_key {key};"),)),),
                         sockets=("fcgiwrap.socket",),
                         # The guide's comment: the include line in a server
                         # block, here Debian's default site.
                         include=((NGINX_SITE, ((r"^(\s*server_name _;)$",
                                                 r"\1\n\tinclude snippets/zozir-urevi.conf;"),)),),
                         exclude=((NGINX_SITE, ((r"^\tinclude snippets/zozir-urevi\.conf;\n",
                                                 ""),)),),
                         serves_cgi_dir=False, graceful_reload=True,
                         cgi_at_once_pattern=r"/usr/sbin/fcgiwrap -f -c (\d+)")),
)}



def check_described(host_classes):
    """That the servers the host classes run are those described here."""
    run = {cls.server for cls in host_classes}
    if run != set(SERVERS):
        raise RuntimeError("the servers zozir_harness.hosts runs and those described in "
                           f"{__name__} differ: undescribed {sorted(run - set(SERVERS))}, "
                           f"not run {sorted(set(SERVERS) - run)}")


check_described(hosts.HOSTS.values())


def debian_units():
    """Every unit of Debian's servers, sockets first."""
    return [u for s in SERVERS.values() for u in s.debian.sockets + s.debian.units]


def debian_lines(name):
    """The lines of debian/NAME, comments aside."""
    text = system.read_text(os.path.join(system.SOURCE_DIR, "debian", name))
    return [line for line in text.splitlines() if line.strip() and not line.startswith("#")]


def debian_paths():
    """Where the Debian package installs each rules file, by its name in
    deploy/rules/."""
    return {rules: "/" + path for rules, path in map(str.split, debian_lines("rules-paths"))}


def debian_values():
    """The values the Debian package fills the rules in with."""
    return dict(line.split("=", 1) for line in debian_lines("rules-values"))


def of(host):
    """The description of a host's server (a Host or its class)."""
    return SERVERS[host.server]


def reopen_logs(host):
    """As logrotate makes it do: the host opens its logs again, as whoever
    it runs as (root, for the parent of nginx and Apache)."""
    host.processes[-1].send_signal(of(host).reopen_signal)


def errors(host):
    """Lines of the host's error log that report an error."""
    return [line for line in host.read_log(host.error_log).splitlines()
            if of(host).error_pattern.search(line)]


def diagnostics(host):
    """The launcher's lines in the host's error log."""
    return [line for line in host.read_log(host.error_log).splitlines() if DIAGNOSTIC in line]
