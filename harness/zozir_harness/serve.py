"""scripts/serve [HOST]: the launcher behind HOST at ADDRESS (127.0.0.1),
port PORT, with the example daemon behind it, until Ctrl-C, answering to
the address and the host names in NAMES.  At an address other machines
reach, it serves HTTPS on PORT with a certificate made for the run and
those names, behind a login made for the run (plain HTTP, on a port of its
own, serves loopback clients alone).  Then the host and every daemon of
this run are stopped, and the certificate, the password file and a copy
made for the CGI's user are removed.

python3 -m zozir_harness.serve HOST SOURCE_DIR BUILD_DIR, from scripts/serve,
which has installed what the host needs.
"""

import ipaddress
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from . import system
from . import hosts, tls
from .login import make_htpasswd
from .processes import Processes, exited

PROGRAM = "serve"
USER = "operator"  # the login at an address off loopback


class Stopped(Exception):
    """A signal asked us to stop."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_signal(signum, _frame):
    """The first of SIGINT and SIGTERM stops the run; any after it, such as
    the Ctrl-C that timeout(1) passes on, must not cut the clean-up short."""
    ignore_stop_signals()
    raise Stopped(signum)


def ignore_stop_signals():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def fail(message):
    print(f"{PROGRAM}: {message}", file=sys.stderr)
    return 1


def address_from_environment():
    text = os.environ.get("ADDRESS", system.ADDRESS)
    try:
        address = ipaddress.IPv4Address(text)
    except ValueError:
        address = None
    # Browsers and the certificate need the one address they reach.
    if address is None or address.is_unspecified or address.is_multicast:
        raise ValueError(f'ADDRESS must be an IPv4 address of this machine, got "{text}"')
    return address


# A host name as DNS has it: labels of letters, digits and inner hyphens.
NAME = re.compile(r"(?!-)[A-Za-z0-9-]{1,63}(?<!-)(\.(?!-)[A-Za-z0-9-]{1,63}(?<!-))*")


def names_from_environment():
    """NAMES: the host names browsers use for this run beside its address,
    such as the machine's own, separated by spaces.  Not localhost, which
    is also ::1, where the host does not listen and anyone could."""
    names = os.environ.get("NAMES", "").split()
    for name in names:
        if not NAME.fullmatch(name) or len(name) > 253 or name.replace(".", "").isdigit():
            raise ValueError(f'NAMES must be host names separated by spaces, got "{name}"')
        if name.lower() == "localhost" or name.lower().endswith(".localhost"):
            raise ValueError(f'NAMES cannot hold "{name}": it is ::1 too, which any local '
                             "user could serve at this port; use 127.0.0.1")
    return names


def port_from_environment(address):
    text = os.environ.get("PORT", "8080")
    if not text.isdigit() or not 0 < int(text) < 65536:
        raise ValueError(f'PORT must be a port number, got "{text}"')
    port = int(text)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((address, port))
        except OSError as e:
            raise ValueError(f"cannot listen on {address} port {port}: {e.strerror}; "
                             "choose another with PORT=... or ADDRESS=...") from None
    return port


def make_site(build):
    """Run as root, the host runs the CGI as system.CGI_USER, who may not
    reach the build: then the site is a copy under /var/tmp, for this run
    only."""
    if system.as_root():
        return system.make_dir(tempfile.mkdtemp(prefix="zozir_urevi-serve.", dir="/var/tmp"))
    return system.make_dir(os.path.join(build, "site"))


def build_programs(source, build, site):
    # The daemon's own directory: the host's logs are not the CGI user's.
    log_dir = system.make_dir(os.path.join(site, "daemon-log"))
    if system.as_root():
        shutil.chown(log_dir, system.CGI_USER, system.CGI_USER)
    subprocess.run(["cmake", "-S", source, "-B", build, "-DBUILD_TESTING=OFF",
                    f"-DREZAD_PATH={site}/rezad", f"-DREZAD_LOG={log_dir}/rezad.log",
                    f"-DREZAD_LOCK={log_dir}/rezad.lock", "-DREZAD_LIFETIME=60"], check=True)
    subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 1),
                    "--target", "zozir_urevi", "rezad"], check=True)
    shutil.copy(os.path.join(build, "examples", "rezad"), os.path.join(site, "rezad"))
    return hosts.stage_cgi_dir(site, {"zozir_urevi": os.path.join(build, "zozir_urevi")})


def announce(host, site, login):
    launcher_log = os.path.join(host.log_dir, host.error_log)
    server_log = os.path.join(host.log_dir, host.server_log)
    logs = (f"{launcher_log} (launcher and {host.name})" if launcher_log == server_log
            else f"{launcher_log} (launcher), {server_log} ({host.name})")
    path = system.URL_PATH
    # Plain HTTP at an address serves loopback clients alone, which reach
    # the address from the address: no URL of it is any use to a browser.
    if host.certificate:
        urls = "".join(f"Serving  https://{name}:{host.tls_port}{path} ({host.name})\n"
                       for name in (host.address, *host.names))
        served = (f"{urls}Certificate SHA-256: {host.certificate.fingerprint()}\n"
                  f"User: {login[0]}\nPassword: {login[1]}\n")
    else:
        served = "".join(f"Serving  http://{name}:{host.port}{path} ({host.name})\n"
                         for name in (host.address, *host.names))
    print(f"\n{served}"
          f"Daemon log:    {os.path.join(site, 'daemon-log', 'rezad.log')}\n"
          f"Error log:     {logs}\n"
          "Press Ctrl-C to stop.\n", flush=True)


def serve(host_class, source, build):
    address = address_from_environment()
    names = names_from_environment()
    port = port_from_environment(str(address))
    site = host = daemons = certificate = None
    try:
        site = make_site(build)
        daemons = Processes(os.path.join(site, "rezad"))  # ours: started from now on
        cgi_dir = build_programs(source, build, site)
        login = htpasswd = None
        if not address.is_loopback:
            # Anyone on the network could start the daemon: a login, over TLS.
            certificate = tls.Certificate(os.path.join(site, "tls"), str(address), names)
            login = (USER, secrets.token_urlsafe(16))
            login_dir = system.make_dir(os.path.join(site, "login"), 0o750)
            if system.as_root():  # the host reads it as the CGI's user
                shutil.chown(login_dir, "root", system.CGI_USER)
            htpasswd = make_htpasswd(os.path.join(login_dir, "htpasswd"), *login)
        host = host_class(cgi_dir, site, htpasswd=htpasswd, address=str(address),
                          certificate=certificate, names=names)
        if certificate:
            host.tls_port = port
        else:
            host.port = port
        try:
            host.start(tries=1)
        except (RuntimeError, TimeoutError) as e:
            return fail(f"{host_class.name} did not start: {e}")
        announce(host, site, login)
        while not any(exited(p) for p in host.processes):
            time.sleep(0.2)
        return fail(f"{host_class.name} exited; its log is in {host.log_dir}")
    except subprocess.CalledProcessError as e:
        return fail(f"{' '.join(e.cmd[:2])} failed with status {e.returncode}")
    finally:
        # A Ctrl-C must not cut the clean-up short, nor a step that fails
        # keep the others from running.
        ignore_stop_signals()
        try:
            if host is not None:
                host.stop()
        finally:
            try:
                if daemons is not None:
                    daemons.stop()
            finally:
                if certificate is not None:
                    shutil.rmtree(os.path.dirname(certificate.cert), ignore_errors=True)
                    shutil.rmtree(os.path.join(site, "login"), ignore_errors=True)
                if site is not None and system.as_root():
                    shutil.rmtree(site, ignore_errors=True)


def main(argv):
    if len(argv) != 3:
        print("usage: python3 -m zozir_harness.serve HOST SOURCE_DIR BUILD_DIR", file=sys.stderr)
        return 2
    if argv[0] not in hosts.HOSTS:
        fail(hosts.unknown(argv[0]))
        return 2
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        return serve(hosts.HOSTS[argv[0]], os.path.abspath(argv[1]), os.path.abspath(argv[2]))
    except ValueError as e:
        return fail(e)
    except Stopped as e:
        return 128 + e.signum


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
