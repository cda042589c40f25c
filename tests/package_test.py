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
import dataclasses
import grp
import hashlib
import os
import re
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from zozir_harness import system
from zozir_harness import bed as beds
from zozir_harness import tls
from zozir_harness.processes import children, cpu_seconds, identity, rss_kib
from zozir_testing import browser, daemons, docs, network, pages, refusals, remote, servers
from zozir_testing.daemon_unit import (NO_START_LIMIT, REFUSED_START, STATE_DROPIN,
                                       ask_starter, daemons_outside_the_unit, dropin,
                                       give_up_then_ask, hold_door, journal_lines, logged_starts,
                                       main_process, package_units_left, pages_held_by_starter,
                                       reload_stopped, sh, spawn_failures_so_far, started_since,
                                       unit_property)
from zozir_testing.debian_package import (DAEMON, DAEMON_UNIT, LAUNCHER, OLD_PATH_UNIT,
                                          OLD_TRIGGER, PACKAGE, POLKIT_RULE, START_BOUND, STARTER,
                                          STARTER_SOCKET, STARTER_SOCKET_UNIT, STARTER_UNIT,
                                          STARTER_USER, PRE_STEP_FAILING, SLOW_START, STATES,
                                          STILL_STARTING, UNIT_FILE, unit_said)
from zozir_testing.package_guide import cgi_at_once, edit, edit_all, package_block, section
from zozir_testing.package_pages import Pages, launcher_lines
from zozir_testing.network import SERVER
from zozir_testing.runner import run
from zozir_testing.site import WORK_ROOT, make_workdir, settled, tracked_copy

# The last release of the package whose pages started the daemon's unit
# through a path unit and a trigger file, in the project's history.
PATH_UNIT_RELEASE = "6a64237ff7055bc4cac01c4c2e48d1d1236a6a6e"
# Pages waiting side by side, where the server runs as many as come.
SIDE_BY_SIDE = 4
# Pages sent at once for each state of the unit.
BURST = 50
# Where the test's certificate goes: Apache's /tmp and /var/tmp are its own.
CERTIFICATES = "/etc/ssl/zozir-package-test"
# The default daemon path, and its owner, as the guide's own unit has it.
OWN_DAEMON = "/home/ylsen/zivu_diz/rezad"
OWNER = "ylsen"
# Another package's program in the shared CGI directory, which Debian's
# Apache and lighttpd serve at /cgi-bin/ (nginx serves none).
OTHER = "/usr/lib/cgi-bin/zozir-package-test-other"
OTHER_SCRIPT = "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nother\\n'\n"
# The host names of the package's rules; with the server's address added,
# as the package's guide has the admin do.
HOST_NAMES = servers.debian_values()["HOST_PATTERN"]
PACKAGE_NAMES = tuple(n.replace("\\.", ".") for n in HOST_NAMES.split("|"))
OUR_NAMES = HOST_NAMES + "|" + re.escape(SERVER)
STARTER_WAITING = int(system.build_fact("ZOZIR_STARTER_WAITING"))
# The package built with the starter's socket this build was configured
# with (debian/rules's default unless told).
AS_CONFIGURED = {"ZOZIR_STARTER_SOCKET": STARTER_SOCKET}
# Set in the environment of the run inside the bed.
IN_BED = "ZOZIR_IN_BED"
# What the bed must leave as it was outside.
MACHINE_STATE = ("/etc/apache2", "/etc/lighttpd", "/etc/nginx", "/etc/systemd/system",
                 "/var/lib/dpkg/status")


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


# lighttpd's streams at once on one HTTP/2 connection (its
# SETTINGS_MAX_CONCURRENT_STREAMS); more would wait their turn.
H2_STREAMS = 8
# Debian's self-signed pair (ssl-cert's), which the guide's HTTPS steps use.
SNAKEOIL = "/etc/ssl/certs/ssl-cert-snakeoil.pem"
SNAKEOIL_KEY = "/etc/ssl/private/ssl-cert-snakeoil.key"


# A flood: as many pages at once as each server takes (Apache's 150
# workers; lighttpd has no cap: 300; nginx's fcgiwrap runs one at a time).
FLOOD_PAGES = {"apache2": 150, "lighttpd": 300, "nginx": 20}
# While the start fails, each page of the flood comes again once answered,
# so many times over: rounds go on once the start limit refuses.
FLOOD_WAVES = 5
# With systemd's default start limit, which refuses most of a flood's starts.
START_LIMIT_HIT = unit_said("start refused: start limit hit")
FLOOD_FAILING = dataclasses.replace(PRE_STEP_FAILING, also=(START_LIMIT_HIT,))
# What the launcher says where the server's rules did not run.
WITHOUT_RULES = "zozir_urevi: refused: served without its rules (ZOZIR_UREVI_RULES is not on)"
# A C program that connects to a socket and hangs up, as fast as it can.
DOOR_FLOOD = os.environ.get("ZOZIR_DOOR_FLOOD", "")


def skip_without(case, *programs):
    """case skipped, naming what to install, where a program is missing."""
    missing = [p for p in programs if not shutil.which(p, path=system.SYSTEM_PATH)]
    if missing:
        case.skipTest(f"install what provides {' '.join(missing)}")


def stop_servers():
    """A command that stops every unit of Debian's servers the system has,
    then whatever still holds port 80 or 443 (under load, a server of the
    case before was seen to hold it still), or fails naming it."""
    # A unit that is not there is not running: its "not loaded" is no error.
    return (f"systemctl stop {' '.join(servers.debian_units())} 2>/dev/null || true\n"
            + beds.FREE_WEB_PORTS)


class DebianPackage(Pages, remote.Checks, unittest.TestCase):
    """Each case installs the package as its guide says, turns on one
    server, and removes it all again as the guide says."""

    def check_server(self, server):
        skip_without(self, "dpkg-buildpackage", "lintian", "nghttp", *server.debian.programs)
        self.workdir = make_workdir("package-" + server.name)
        self.server_under_test = server
        self.addCleanup(self.remove_all)
        # The machine runs this server alone, as Debian starts it once installed.
        sh(stop_servers())
        sh(f"systemctl start {server.debian.units[0]}")
        # Outside any git tree, as scripts/package wants; in the bed's /var/tmp.
        src = tracked_copy(os.path.join(tempfile.mkdtemp(prefix="zozir-package-", dir="/var/tmp"),
                                        "src"))
        # A fresh machine's: the package makes the starter's user.
        sh(f"! id -u {STARTER_USER} >/dev/null 2>&1 || userdel {STARTER_USER}")
        sh(package_block("package steps"), cwd=src, env=AS_CONFIGURED)
        self.assertEqual(sh(f"id -un {STARTER_USER}").stdout.strip(), STARTER_USER)
        files = sh(f"dpkg -L {PACKAGE}").stdout.split()
        # The starter is refused without polkit: the package must bring it.
        depends = sh(f"dpkg-query -W -f '${{Depends}}' {PACKAGE}").stdout
        self.assertIn("polkitd", re.split(r"[,|]\s*|\s+\(", depends), depends)
        for path in (LAUNCHER, POLKIT_RULE, STARTER, f"/lib/systemd/system/{STARTER_SOCKET_UNIT}",
                     f"/lib/systemd/system/{STARTER_UNIT}", f"/usr/lib/sysusers.d/{PACKAGE}.conf",
                     "/usr/share/man/man8/zozir_urevi.8.gz", *servers.debian_paths().values()):
            self.assertIn(path, files)
        st = os.stat(POLKIT_RULE)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o644, 0, 0))
        with open(OTHER, "w") as f:
            f.write(OTHER_SCRIPT)
        os.chmod(OTHER, 0o755)
        self.addCleanup(os.remove, OTHER)
        edit_all(server.debian.include)
        sh(section(package_block("server steps"), server.debian.word))
        # The steps as printed end in a server that serves the page, once
        # the server it restarted listens.
        system.wait_for(lambda: system.accepting(80), 20, f"{server.name} on port 80")
        r = self.page()
        self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT),
                         f"{server.name}'s first page after its steps")

        for what, check in self.CHECKS:
            with self.subTest(what):
                reload_stopped()
                check(self, server)
        if self.remotely():
            with self.subTest("from another machine"):
                self.https_as_readme_says(server)
                with self.counting_starts() as starts:
                    self.server = remote.Server(80, 443, self.certificate,
                                                server.debian.access_log, server.says_why,
                                                starts.runs, self.why_not_started)
                    for check in self.from_afar():
                        with self.subTest(check.__name__):
                            self.again_where_the_bed_failed(check)
        self.check_removal(server, files)

    def again_where_the_bed_failed(self, check):
        """check, run once more where it failed while the bed failed to
        spawn the unit's process: a page that truly says "rezad not
        started", for the bed's fault."""
        failures = spawn_failures_so_far()
        try:
            check()
        except AssertionError as e:
            if spawn_failures_so_far() == failures:
                raise
            print(f"{check.__name__} once more, after the bed failed to spawn the unit's "
                  f"process: {e}", file=sys.stderr)
            check()

    def check_own_unit(self, server):
        pid, _ = self.page_starts_the_daemon()
        with open(f"/proc/{pid}/cgroup") as f:
            cgroups = [line.split(":", 2)[2].strip() for line in f]
        self.assertIn(f"/system.slice/{DAEMON_UNIT}", cgroups)
        for unit in server.debian.units:
            self.assertFalse([c for c in cgroups if unit in c], cgroups)
            main = int(unit_property(unit, "MainPID") or 0)
            if main:
                # Apache's /tmp is its own (PrivateTmp): not the daemon's.
                self.assertNotEqual(os.readlink(f"/proc/{pid}/ns/mnt"),
                                    os.readlink(f"/proc/{main}/ns/mnt"), unit)
        self.assertNotEqual(unit_property(DAEMON_UNIT, "User"), system.CGI_USER)

    def check_rules(self, server):
        """The page for each request that passes, a start for each; none
        for the shared table of refused requests, each answered as the
        host tests expect of this server."""
        with self.counting_starts():
            before = len(settled(self.starts.runs))
            ran = []  # rows after which a write was seen at once
            for row in refusals.refused(80, server, PACKAGE_NAMES):
                with self.subTest(row.what, method=row.method, headers=row.headers):
                    r = self.get(method=row.method, body=row.body, headers=row.headers)
                    self.assertEqual(r.status, row.status, r.body[:200])
                    if r.status == 403 and server.says_why:
                        self.assertTrue(refusals.says(r.body, row), r.body[:200])
                if len(self.starts.runs()) != before + len(ran):
                    ran.append(row.what)
            for headers in ({"Sec-Fetch-Site": "cross-site"}, {"Host": "evil.example"}):
                # A path after the launcher's name would still run it (PATH_INFO).
                self.assertIn(self.get(system.URL_PATH + "/x", headers=headers).status, (403, 404))
                if server.debian.serves_cgi_dir:  # the rules are the launcher's URL's alone
                    r = self.get("/cgi-bin/" + os.path.basename(OTHER), headers=headers)
                    self.assertEqual((r.status, r.body), (200, b"other\n"))
            self.assertEqual(len(settled(self.starts.runs)), before, f"refused, yet ran: {ran}")
            for row in refusals.passed(80, "localhost"):
                with self.subTest(row.what, method=row.method, headers=row.headers):
                    runs = len(self.starts.runs())
                    r = self.page(method=row.method, body=row.body, headers=row.headers)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, b"" if row.method == "HEAD" else pages.SUCCESS_DOCUMENT,
                                     self.why_not_started())
                    self.assertEqual(len(self.starts.runs()), runs + 1, "no start")

    def check_the_door(self, server):
        """The starter's socket: root's, the CGI's group alone may connect,
        in a directory that no one else may write to."""
        self.page_starts_the_daemon()
        door = os.stat(STARTER_SOCKET)
        room = os.stat(os.path.dirname(STARTER_SOCKET))
        self.assertTrue(stat.S_ISSOCK(door.st_mode))
        self.assertEqual((stat.S_IMODE(door.st_mode), door.st_uid, door.st_gid),
                         (0o660, 0, grp.getgrnam(system.CGI_USER).gr_gid))
        self.assertEqual((stat.S_IMODE(room.st_mode), room.st_uid, room.st_gid), (0o755, 0, 0))

    def check_switches(self, server):
        """The button switched off as the guide says, at the server and on
        the machine: no page starts the daemon, nor says it runs, whatever
        it asks; switched on again, the page."""
        # Refused by the rules, and so starting nothing either way, it tells
        # whether a reload has taken effect.
        rules_on = lambda: self.get(headers={"Sec-Fetch-Site": "cross-site"}).status == 403
        for where, off, on, switched, unswitched in (
                ("server", "switch-off steps", "switch-on steps", server.debian.exclude,
                 server.debian.include),
                ("machine", "machine switch-off steps", "machine switch-on steps", None, None)):
            off, on = package_block(off), package_block(on)
            with self.subTest(f"at the {where}"):
                sh(f"systemctl stop {DAEMON_UNIT}")
                edit_all(switched)
                try:
                    self.switch_as_printed(server, off, where == "server")
                    if where == "server":
                        system.wait_for(lambda: not rules_on(), 20, "the rules to be off")
                    self.check_switched_off(where == "server")
                finally:
                    edit_all(unswitched)
                    self.switch_as_printed(server, on, where == "server")
                system.wait_for(rules_on, 20, "the rules to be on")
                r = self.page()
                self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT),
                                 self.launcher_said())

    def switch_as_printed(self, server, steps, at_server):
        """The steps (at_server: the server's part of them, which reloads
        it), then the server as they leave it: listening, and, where its
        reload is graceful, with its old workers (its main process's
        children before) gone."""
        main = int(unit_property(server.debian.units[0], "MainPID") or 0)
        old = {identity(pid) for pid in children(main)} - {None} if main else set()
        sh(section(steps, server.debian.word) if at_server else steps)
        system.wait_for(lambda: system.accepting(80), 20, f"{server.name} on port 80")
        if at_server and server.debian.graceful_reload:
            system.wait_for(lambda: not any(identity(pid) in old for pid, _ in old),
                            30, f"{server.name}'s old workers to end")

    def check_switched_off(self, rules_off):
        since = time.time()
        for path, method, headers in (
                (system.URL_PATH, "GET", {}),
                (system.URL_PATH, "POST", {"Sec-Fetch-Site": "cross-site",
                                           "Origin": "https://evil.example"}),
                (system.URL_PATH + "/x", "GET", {})):
            with self.subTest(path=path, method=method, headers=headers):
                r = self.get(path, method=method, body=b"" if method == "POST" else None,
                             headers=headers)
                self.assertNotEqual(r.body, pages.SUCCESS_DOCUMENT)
                if r.body == pages.FAILURE_DOCUMENT and rules_off:
                    self.assertIn(WITHOUT_RULES, self.launcher_said())
        self.assertFalse(started_since(since), "started with the button off")

    def check_start_limit_in_a_row(self, server):
        """Pages one after another while each start fails, with systemd's
        default start limit: each says its own start's cause, and once
        systemd refuses for the limit, every page says so."""
        with dropin(STATE_DROPIN, "[Service]\nExecStartPre=/bin/false\n"):
            logged = len(self.error_log())
            failures = spawn_failures_so_far()
            since = time.time()
            for _ in range(8):
                self.assertEqual(self.get().body, pages.FAILURE_DOCUMENT)
            said = lambda: launcher_lines(self.error_log()[logged:])
            system.wait_for(lambda: len(said()) >= 8, 10, "the launcher's lines")
            said = said()
            step = unit_said("start failed at ExecStartPre= (status 1)")
            if spawn_failures_so_far() > failures:
                # The bed's failure to spawn the step is a failed start too.
                spawn_failed = unit_said("start failed at ExecStartPre= (status 219)")
                said = [step if line == spawn_failed else line for line in said]
            self.assertGreater(journal_lines(since, REFUSED_START), 0, said)
            first = said.index(START_LIMIT_HIT) if START_LIMIT_HIT in said else len(said)
            self.assertEqual(said, [step] * first + [START_LIMIT_HIT] * (len(said) - first))
            self.assertLess(first, len(said))

    def check_door_flood(self, server):
        """With the daemon running, processes of the CGI's user connecting
        to the starter's door and hanging up as fast as they can: every
        page still says running."""
        if not DOOR_FLOOD:
            self.skipTest("no door_flood program (ZOZIR_DOOR_FLOOD)")
        flood = "/run/zozir-package-test-door-flood"
        shutil.copy(DOOR_FLOOD, flood)
        os.chmod(flood, 0o755)
        self.addCleanup(os.remove, flood)
        self.page_starts_the_daemon()
        loops = [subprocess.Popen(["runuser", "-u", system.CGI_USER, "--", flood, STARTER_SOCKET,
                                   "15"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(6)]
        try:
            time.sleep(1)
            answers = self.requests(30, concurrency=5)
        finally:
            made = [loop.communicate(timeout=60) for loop in loops]
        self.assertEqual([loop.returncode for loop in loops], [0] * len(loops), made)
        self.assertEqual([r.body for r in answers].count(pages.SUCCESS_DOCUMENT), len(answers),
                         self.launcher_said())
        print(f"door flood through {server.name}: {sum(int(out) for out, _ in made)} connections "
              "by the CGI's user", file=sys.stderr)

    def check_restarts(self, server):
        daemon = self.page_starts_the_daemon()
        for unit in server.debian.units:
            sh(f"systemctl restart {unit}")
            system.wait_for(lambda: system.accepting(80), 20, unit)
            r = self.get()
            self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT), unit)
            self.assertEqual(main_process(), daemon, f"after systemctl restart {unit}")

    def check_burst(self, server):
        before = len(logged_starts())
        failures = spawn_failures_so_far()
        logged = len(self.error_log())
        # Each page says the daemon was started or runs.
        answers = self.requests(100)
        self.check_pages(answers, failures, logged)
        self.assertEqual(settled(logged_starts)[before:], [daemons.STARTED])
        self.assertIsNotNone(main_process())

    def check_states(self, server):
        """Each state, asked by a burst of pages at once: every page the
        state's, every failure page with its line, as
        docs/troubleshooting.md says, and never the daemon outside its unit.
        Pages that wait the bound out go a few at a time through a
        server that runs a few CGI programs at once (nginx's fcgiwrap): a
        burst there is that many."""
        # A burst that comes a few pages at a time (nginx) makes a start of
        # each few: past systemd's default limit (5 in 10 s) for a unit that
        # fails.  The limit is the admin's, and a state of its own below.
        with dropin(NO_START_LIMIT, "[Unit]\nStartLimitIntervalSec=0\n"):
            for state in STATES:
                with self.subTest(state.what):
                    sh(f"systemctl stop {DAEMON_UNIT}")
                    with dropin(STATE_DROPIN, state.dropin):
                        try:
                            if state.make:
                                sh(state.make)
                            self.burst_in_state(server, state)
                        finally:
                            if state.undo:
                                sh(state.undo)
                    # Back as it was, the next page starts it: nothing wedged,
                    # with no daemon-reload after the unit came back.
                    self.page_starts_the_daemon()

    def burst_in_state(self, server, state):
        """Pages at once in state, as many as the server takes (or, where
        each waits the bound out, as it runs at once): each says what the
        state's row says, within its bound, and no daemon outside the unit."""
        count = (cgi_at_once(server) or BURST) if state.slow else BURST
        logged = len(self.error_log())
        failures = spawn_failures_so_far()
        since = time.time()
        began = time.monotonic()
        if server.debian.h2c:
            # More at once, as streams of one HTTP/2 connection.
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                streams = pool.submit(self.h2_pages, H2_STREAMS)
                answers = self.requests(count, concurrency=count)
                answers += streams.result()
        else:
            answers = self.requests(count, concurrency=count)
        took = time.monotonic() - began
        self.check_burst_said(state, answers, logged, failures, since)
        # Each page within its bound, however few the server runs at once
        # (nginx: fcgiwrap's workers).
        self.assertLess(took, START_BOUND + 4, f"the burst took {took:.1f} s")
        self.assertEqual(daemons_outside_the_unit(), [])

    def check_flood(self, server):
        """Pages up to the server's own limit at once, with the daemon
        failing at its start and with it slow: each page the failure page
        with its line; meanwhile another user's start of another unit,
        which polkit lets it, goes through every time, and no page holds a
        bus connection of the CGI's user.  Prints what the flood cost PID 1,
        polkitd and the starter per page."""
        other = "zozir-package-test-flood.service"
        with open(f"/etc/systemd/system/{other}", "w") as f:
            f.write("[Service]\nType=oneshot\nExecStart=/bin/true\n")
        rule = "/etc/polkit-1/rules.d/zz-zozir-package-test.rules"
        with open(rule, "w") as f:
            f.write('polkit.addRule(function(action, subject) {\n'
                    '\tif (action.id == "org.freedesktop.systemd1.manage-units" &&\n'
                    f'\t    action.lookup("unit") == "{other}" && subject.user == "nobody")\n'
                    '\t\treturn polkit.Result.YES;\n});\n')
        sh("systemctl daemon-reload && systemctl restart polkit")
        try:
            for state in (FLOOD_FAILING, STILL_STARTING):
                with self.subTest(state.what):
                    self.check_one_flood(server, state, other)
        finally:
            os.remove(rule)
            os.remove(f"/etc/systemd/system/{other}")
            sh("systemctl daemon-reload && systemctl restart polkit")

    def check_one_flood(self, server, state, other):
        sh(f"systemctl stop {DAEMON_UNIT} && systemctl start {STARTER_UNIT}")
        with dropin(STATE_DROPIN, state.dropin):
            at_once = ((cgi_at_once(server) or FLOOD_PAGES[server.name]) if state.slow
                       else FLOOD_PAGES[server.name])
            count = at_once * (FLOOD_WAVES if state is FLOOD_FAILING else 1)
            processes = {"PID 1": 1, "polkitd": int(unit_property("polkit.service", "MainPID")),
                         "the starter": int(unit_property(STARTER_UNIT, "MainPID"))}
            cpu_before = {name: cpu_seconds(pid) for name, pid in processes.items()}
            logged = len(self.error_log())
            failures = spawn_failures_so_far()
            other_failures = beds.spawn_failures(other)
            since = time.time()
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                flood = pool.submit(self.requests, count, at_once)
                others, cgi_on_bus = [], set()
                while not flood.done() and len(others) < 200:
                    others.append(sh(f"runuser -u nobody -- systemctl --no-ask-password "
                                     f"start {other}", check=False))
                    cgi_on_bus |= {line for line in sh("busctl list --no-legend").stdout
                                   .splitlines() if f" {system.CGI_USER} " in line}
                answers = flood.result()
            self.check_burst_said(state, answers, logged, failures, since)
            took = time.time() - since
            refused, lines = journal_lines(since, REFUSED_START), journal_lines(since)
            # While the start limit refuses, a start asked a second at most.
            self.assertLessEqual(refused, took + 2, f"{refused} refused starts in {took:.1f} s")
            self.assertGreater(len(others), 0)
            # Each start that failed failed in the bed's own way, as it may
            # under load (beds.spawn_failures()): never at polkit or the bus.
            failed = [d.stderr for d in others if d.returncode != 0]
            self.assertLessEqual(len(failed), beds.spawn_failures(other) - other_failures,
                                 failed[:3] + [sh(f"journalctl -q -o cat -u {other} "
                                                  "| tail -n 20").stdout])
            self.assertEqual(cgi_on_bus, set())
            figures = ", ".join(
                f"{name} {(cpu_seconds(pid) - cpu_before[name]) / count * 1e3:.3f} ms CPU"
                + (f", {rss_kib(pid)} KiB" if pid != 1 else "")
                for name, pid in processes.items())
            print(f"flood of {count} pages, {at_once} at a time, through {server.name}, "
                  f"{state.what}: per page "
                  f"{figures}; {len(others)} starts of {other} by nobody; in {took:.1f} s, "
                  f"{refused} starts refused for the start limit, {lines} journal lines of "
                  f"{DAEMON_UNIT}", file=sys.stderr)

    def check_pages_side_by_side(self, server):
        """Pages waiting for a slow start wait side by side, as many as
        the server runs CGI programs at once (nginx: fcgiwrap's workers),
        each no longer than the bound; once one gave up at its bound, the
        next is told so at once."""
        with dropin(STATE_DROPIN, SLOW_START):
            def timed(_):
                began = time.monotonic()
                r = self.get(timeout=60)
                return r.body, time.monotonic() - began
            at_once = cgi_at_once(server) or SIDE_BY_SIDE
            with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
                answers = list(pool.map(timed, range(at_once)))
            self.assertEqual({body for body, _ in answers}, {pages.FAILURE_DOCUMENT})
            # One after another, the last would end after four bounds.
            self.assertLess(max(took for _, took in answers), START_BOUND + 4, answers)
            # Each one that gave up is let go, the start still in flight.
            system.wait_for(lambda: pages_held_by_starter() == 0, 10,
                            "the starter to let the pages that gave up go")
            # Once a page gave up at its bound, the next is told at once,
            # though the starter's own clock, begun after the page's, is
            # still short of it: through fcgiwrap's workers it would
            # otherwise wait a bound of its own.
            for _ in range(3):
                # A fresh start, once the last round ended with its job.
                sh(f"systemctl stop {DAEMON_UNIT}")
                said = give_up_then_ask(system.CGI_USER, START_BOUND)
                if said != "answered early":
                    break
            self.assertEqual(said, repr(f"{DAEMON_UNIT}: not started within {START_BOUND} s\n"
                                        .encode()))
            self.check_door_held_past_the_limit()

    def check_door_held_past_the_limit(self):
        """More connections held at the door than the starter holds at
        once, during a start: it holds its limit and no more (past its
        descriptors it would spin on accept), the rest wait in the queue,
        and once they hang up it lets every one go."""
        for _ in range(3):
            sh(f"systemctl stop {DAEMON_UNIT}")
            holder = hold_door(system.CGI_USER, 9000, START_BOUND + 3)
            most = 0
            try:
                deadline = time.monotonic() + START_BOUND
                while time.monotonic() < deadline and holder.poll() is None:
                    most = max(most, pages_held_by_starter())
                    time.sleep(0.2)
            finally:
                out, err = holder.communicate(timeout=60)
            self.assertEqual(holder.returncode, 0, err)
            self.assertGreater(int(out), STARTER_WAITING, "the queue took no more than the limit")
            # A busy machine may take the bound to accept them all: again.
            if most == STARTER_WAITING:
                break
        self.assertEqual(most, STARTER_WAITING, "the most pages the starter held at once")
        system.wait_for(lambda: pages_held_by_starter() == 0, 20,
                        "the starter to let the held pages go")

    def check_start_limit(self, server):
        """The start limit is the admin's: a page past it says so, and one
        after its interval starts the daemon again.  The daemon fails a
        while after it started, so that the unit, failed, stays loaded with
        its count of starts."""
        with dropin(STATE_DROPIN, "[Unit]\nStartLimitIntervalSec=6\nStartLimitBurst=1\n"
                      "[Service]\nExecStart=\nExecStart=/bin/sh -c 'sleep 2; exit 1'\n"):
            for then, page, line in ((None, pages.SUCCESS_DOCUMENT, None),
                                     ("failed", pages.FAILURE_DOCUMENT,
                                      unit_said("start refused: start limit hit")),
                                     (6, pages.SUCCESS_DOCUMENT, None)):
                if then == "failed":
                    system.wait_for(lambda: unit_property(DAEMON_UNIT, "ActiveState") == "failed",
                                    30, "the daemon to fail")
                elif then:
                    time.sleep(then)
                logged = len(self.launcher_said(None))
                r = self.page() if page == pages.SUCCESS_DOCUMENT else self.get()
                self.assertEqual(r.body, page, self.launcher_said())
                if line:
                    self.check_said(logged, line)

    def check_already_running(self, server):
        """Running: the page says so at once, and starts nothing."""
        daemon = self.page_starts_the_daemon()
        invocation = unit_property(DAEMON_UNIT, "InvocationID")
        for _ in range(3):
            r = self.get()
            self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
        self.assertEqual((main_process(), unit_property(DAEMON_UNIT, "InvocationID")),
                         (daemon, invocation))

    def check_cgi_user_and_systemd(self, server):
        """The CGI's user may connect to the starter's socket, and ask
        systemd for nothing: no verb, no job mode, no unit.  The starter's
        user may start the daemon's unit alone.  A page's start, pending,
        neither cancels root's jobs nor holds up root's stop."""
        other = "zozir-package-test-other.service"
        with open(f"/etc/systemd/system/{other}", "w") as f:
            f.write("[Service]\nType=oneshot\nExecStart=/bin/sleep 3\n")
        self.addCleanup(os.remove, f"/etc/systemd/system/{other}")
        sh("systemctl daemon-reload")
        # Loaded and running: each verb meets polkit, not a unit unloaded.
        sh(f"systemctl start {DAEMON_UNIT}")
        cgi = system.CGI_USER
        for user, command, allowed in (
                *((cgi, f"systemctl --no-ask-password {verb} {DAEMON_UNIT}", False)
                  for verb in ("start", "stop", "restart", "try-restart", "reload-or-restart",
                               "kill", "reset-failed", "freeze", "mask --runtime")),
                *((cgi, "busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
                   f"org.freedesktop.systemd1.Manager StartUnit ss {DAEMON_UNIT} {mode}", False)
                  for mode in ("replace", "fail", "flush", "isolate", "ignore-dependencies",
                               "ignore-requirements", "replace-irreversibly")),
                (STARTER_USER, f"systemctl --no-ask-password start {DAEMON_UNIT}", True),
                (STARTER_USER, f"systemctl --no-ask-password stop {DAEMON_UNIT}", False),
                (STARTER_USER, f"systemctl --no-ask-password start {other}", False),
                ("nobody", f"systemctl --no-ask-password start {DAEMON_UNIT}", False)):
            with self.subTest(user=user, command=command):
                done = sh(f"runuser -u {user} -- {command}", check=False)
                # Allowed, polkit lets it by, whatever the start then does (in
                # the bed, systemd may fail to spawn it: spawn_failures_so_far()).
                refused = "Interactive authentication required" in done.stderr
                self.assertEqual(refused, not allowed, done.stderr)
                if not allowed:
                    self.assertNotEqual(done.returncode, 0)
        sh(f"systemctl stop {DAEMON_UNIT}")
        for user, answer in ((cgi, "b'running\\n'"), ("nobody", "Permission denied")):
            with self.subTest("the starter's socket", user=user):
                self.assertIn(answer, ask_starter(user))
        # A shutdown as a reboot's: a target that conflicts with the unit,
        # started irreversibly.
        shutdown = "zz-test-shutdown.target"
        with open(f"/etc/systemd/system/{shutdown}", "w") as f:
            f.write(f"[Unit]\nDefaultDependencies=no\nConflicts={DAEMON_UNIT}\n")
        self.addCleanup(sh, f"rm /etc/systemd/system/{shutdown} && systemctl daemon-reload")
        with self.subTest("a pending start holds up none of root's jobs"):
            with dropin(STATE_DROPIN, SLOW_START):
                try:
                    sh(f"systemctl start --no-block {other}")
                    for jobs in (f"systemctl stop {DAEMON_UNIT}; systemctl start "
                                 f"--job-mode=replace-irreversibly {other}",
                                 f"systemctl start --job-mode=replace-irreversibly {shutdown}"):
                        with concurrent.futures.ThreadPoolExecutor(1) as pool:
                            waiting = self.pending_page(pool)
                            sh(f"timeout 20 sh -c '{jobs}'")
                            self.assertIn(unit_property(DAEMON_UNIT, "ActiveState"),
                                          ("inactive", "failed"), jobs)
                            self.assertEqual(waiting.result().body, pages.FAILURE_DOCUMENT)
                    self.assertEqual(unit_property(other, "Result"), "success")
                    self.assertEqual(unit_property(shutdown, "ActiveState"), "active")
                finally:
                    sh(f"systemctl stop {shutdown}")

    def check_own_daemon(self, server):
        """The guide's unit for the default path, in its owner's 0700
        home: the page starts it, as that owner, and it writes beside
        itself."""
        home = os.path.dirname(os.path.dirname(OWN_DAEMON))
        sh(f"id {OWNER} >/dev/null 2>&1 || adduser --disabled-password --gecos '' {OWNER}")
        sh(f"chmod 0700 {home} && install -d -o {OWNER} -g {OWNER} {os.path.dirname(OWN_DAEMON)}")
        wrote = os.path.join(os.path.dirname(OWN_DAEMON), "ran-as")
        with open(OWN_DAEMON, "w") as f:
            f.write(f"#!/bin/sh\nid -un > {wrote}\nexec sleep 60\n")
        sh(f"chown {OWNER}: {OWN_DAEMON} && chmod 0755 {OWN_DAEMON}")
        sh(f"systemctl stop {DAEMON_UNIT} && cp {UNIT_FILE} /run/{DAEMON_UNIT}.example")
        try:
            steps = sh(package_block("unit steps")).stdout.splitlines()
            # The steps' own check of the daemon's user.
            self.assertEqual(steps[-1:], [OWNER])
            r = self.page()
            self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
            system.wait_for(lambda: os.path.exists(wrote) and system.read_text(wrote) == OWNER + "\n",
                       10, "the daemon's file")
        finally:
            sh(f"systemctl stop {DAEMON_UNIT} && mv /run/{DAEMON_UNIT}.example {UNIT_FILE} && "
               "systemctl daemon-reload")
            sh(f"rm -rf {os.path.dirname(OWN_DAEMON)}")

    def check_removal(self, server, files):
        edit_all(server.debian.exclude)  # the guide: nginx's include line out first
        sh(package_block("removal steps"))
        self.assertEqual(package_units_left(), [], "a unit of the package still loaded")
        self.assertEqual(unit_property(DAEMON_UNIT, "LoadState"), "not-found")
        left = [f for f in files if os.path.lexists(f) and not os.path.isdir(f)]
        self.assertEqual(left, [], "files the package installed, still there")
        for path in (*filter(None, (s.debian.enabled_conf for s in servers.SERVERS.values())),
                     DAEMON, "/var/lib/rezad"):
            self.assertFalse(os.path.lexists(path), path)

    def remove_all(self):
        """After a failure too: what the case installed, gone."""
        sh(package_block("removal steps"), check=False)
        sh(stop_servers())

    def remotely(self):
        """Whether this run has a network of its own for the remote checks,
        and a certificate for SERVER, as self.certificate."""
        why = network.enter() or (None if browser.chromium() else "install chromium")
        if why:
            with self.subTest("from another machine"):
                self.skipTest(why)
            return False
        self.certificate = tls.Certificate(CERTIFICATES, SERVER)
        self.addCleanup(shutil.rmtree, CERTIFICATES, ignore_errors=True)
        return True

    def check_https_as_printed(self, server):
        """The guide's HTTPS steps as printed, where they need no edit of
        the admin's, with Debian's self-signed pair missing and then there:
        the server answers over TLS with that pair, and its page over plain
        HTTP.  Its configuration is as before again afterwards."""
        steps = section(package_block("https steps"), server.debian.word)
        if "make-ssl-cert" not in steps:
            self.skipTest(f"{server.name}'s steps need the admin's own certificate")
        conf = f"/etc/{server.name}"
        kept = tempfile.mkdtemp(prefix="zozir-conf-", dir="/run")
        sh(f"cp -a {conf} {kept}/")
        sh(f"rm -f {SNAKEOIL} {SNAKEOIL_KEY}")
        try:
            for pair in ("missing", "there"):
                with self.subTest(pair=pair):
                    sh(steps)
                    system.wait_for(lambda: system.accepting(443, "127.0.0.1"), 20,
                                    f"{server.name} on port 443")
                    with open(SNAKEOIL) as f:
                        ours = f.read()
                    served = ssl.get_server_certificate(("127.0.0.1", 443), timeout=10)
                    self.assertEqual(ssl.PEM_cert_to_DER_cert(served),
                                     ssl.PEM_cert_to_DER_cert(ours))
                    r = self.page()
                    self.assertEqual((r.status, r.body), (200, pages.SUCCESS_DOCUMENT))
                    sh(f"rm -rf {conf} && cp -a {kept}/{server.name} /etc/ && "
                       f"systemctl restart {server.debian.units[0]}")
                    system.wait_for(lambda: system.accepting(80), 20, f"{server.name} on port 80")
                    self.assertFalse(system.accepting(443, "127.0.0.1"), "port 443 still served")
        finally:
            sh(f"rm -rf {kept}")

    # What each server's case checks once its steps have served the page,
    # in order, each from the unit stopped as its files say: a check more
    # is a method and a row.
    CHECKS = (
        ("the page starts the daemon in its own unit", check_own_unit),
        ("the starter's door", check_the_door),
        ("the rules", check_rules),
        ("the button switched off", check_switches),
        ("restarts leave the daemon running", check_restarts),
        ("a burst starts one daemon", check_burst),
        ("the start limit is the admin's", check_start_limit),
        ("the start limit, page after page", check_start_limit_in_a_row),
        ("a flood at the door", check_door_flood),
        ("a flood", check_flood),
        ("pages side by side", check_pages_side_by_side),
        ("the unit's states", check_states),
        ("already running", check_already_running),
        ("what the CGI's user can ask of systemd", check_cgi_user_and_systemd),
        ("the admin's own daemon", check_own_daemon),
        ("HTTPS as printed", check_https_as_printed),
    )

    def https_as_readme_says(self, server):
        """The guide's HTTPS part for server, with the test's certificate and
        the server's address among the rules' names, as the admin edits."""
        cert, key = self.certificate.cert, self.certificate.key
        rules = servers.debian_paths()[f"{server.name}.conf"]
        edit_all(tuple((path, tuple((pattern, replacement.format(cert=cert, key=key))
                                    for pattern, replacement in changes))
                       for path, changes in server.debian.https_edits))
        if server.debian.https_prepare:
            sh(server.debian.https_prepare)
        edit(rules, (re.escape(HOST_NAMES), OUR_NAMES.replace("\\", "\\\\")))
        sh(section(package_block("https steps"), server.debian.word))
        system.wait_for(lambda: system.accepting(443, SERVER), 20, f"{server.name} on port 443")


class Upgrade(unittest.TestCase):
    """The package of an earlier design upgraded to this one."""

    def test_an_upgrade_from_the_path_unit_package_leaves_none_of_it(self):
        """The package as it was when pages started the daemon's unit
        through a path unit (its version 1.0.0, built from the project's
        history), upgraded to this one: its path unit stopped, unloaded and
        no longer enabled, deb-systemd-helper's state for it gone, its
        trigger file gone; and after a purge, nothing of either."""
        skip_without(self, "dpkg-buildpackage", "lintian", "git")
        # From no package and no unit, whatever a server's case left.
        sh(package_block("removal steps"), check=False)
        self.assertNotEqual(sh(f"dpkg -s {PACKAGE}", check=False).returncode, 0, "still there")
        self.assertFalse(os.path.lexists(UNIT_FILE))
        top = tempfile.mkdtemp(prefix="zozir-upgrade-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, top)
        old = os.path.join(top, "old")
        os.makedirs(old)
        archive = subprocess.run(["git", "-c", "safe.directory=*", "-C", system.SOURCE_DIR,
                                  "archive", PATH_UNIT_RELEASE], capture_output=True)
        if archive.returncode != 0:
            self.skipTest(f"needs the project's history: {archive.stderr.decode().strip()}")
        subprocess.run(["tar", "-x", "-C", old], input=archive.stdout, check=True)
        self.addCleanup(sh, f"dpkg --purge {PACKAGE}", check=False)
        # The path unit starts only with the unit it triggers there.
        with open(UNIT_FILE, "w") as f:
            f.write("[Service]\nType=exec\nExecStart=/bin/sleep 600\n")
        self.addCleanup(sh, f"rm -f {UNIT_FILE} && systemctl daemon-reload")
        sh("systemctl daemon-reload")
        sh(f"REZAD_PATH={DAEMON} scripts/package && dpkg -i build-package/{PACKAGE}_*.deb", cwd=old)
        path_unit = OLD_PATH_UNIT
        enabled = f"/etc/systemd/system/paths.target.wants/{path_unit}"
        state = f"/var/lib/systemd/deb-systemd-helper-enabled/{path_unit}.dsh-also"
        trigger = OLD_TRIGGER
        # What the old package made, there before the upgrade.
        self.assertEqual([os.path.lexists(p) for p in (enabled, state, trigger)], [True] * 3)
        self.assertEqual(unit_property(path_unit, "ActiveState"), "active")

        new = tracked_copy(os.path.join(top, "new"))
        sh(f"REZAD_PATH={DAEMON} scripts/package && dpkg -i build-package/{PACKAGE}_*.deb", cwd=new,
           env=AS_CONFIGURED)
        self.assertEqual([p for p in (enabled, state, trigger) if os.path.lexists(p)], [])
        self.assertEqual(sh(f"systemctl list-units --all --plain --no-legend {path_unit}").stdout,
                         "")
        self.assertEqual(unit_property(STARTER_SOCKET_UNIT, "ActiveState"), "active")
        # The admin's unit, loaded before the package came, is the page's.
        sh(f"systemctl stop {DAEMON_UNIT}")
        self.assertIn("b'running\\n'", ask_starter(system.CGI_USER))
        self.assertEqual(unit_property(DAEMON_UNIT, "ActiveState"), "active")

        sh(f"dpkg --purge {PACKAGE}")
        self.assertEqual(package_units_left(), [], "a unit of the package still loaded")
        states = "/var/lib/systemd/deb-systemd-helper-enabled"
        left = [os.path.join(d, f) for d, _, names in os.walk(states) for f in names
                if f.startswith(PACKAGE)]
        socket_dir = os.path.dirname(STARTER_SOCKET)
        self.assertEqual(left + [p for p in (socket_dir,) if os.path.lexists(p)], [])


class ReadmeBuild(unittest.TestCase):
    """README's build steps, as printed, on the bed's system: not the
    package, but a build of the tree installed where the package would put
    the launcher."""

    def test_build_install_and_uninstall_as_readme_says(self):
        """In a copy of the tree: what the manifest lists installed, the
        launcher built for the daemon path given, and after the uninstall
        none of it left."""
        skip_without(self, "cmake", "g++")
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
        self.assertEqual(sorted(installed), [LAUNCHER, "/usr/share/man/man8/zozir_urevi.8"])
        ran = subprocess.run([LAUNCHER], env={"REQUEST_METHOD": "GET"},
                             capture_output=True, stdin=subprocess.DEVNULL)
        self.assertEqual((ran.returncode, ran.stdout), (1, pages.page_file("failure.txt")))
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
    # The build's facts too, wherever its tree is.
    bed = beds.Bed(shared=(system.SOURCE_DIR, WORK_ROOT,
                           os.path.dirname(os.environ[system.FACTS])))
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
