#!/usr/bin/env python3
"""through_systemd.py BUILD_DIR OUT_DIR: a request's start of the daemon
through systemd (the launcher asks the starter, which has systemd start
the daemon's unit) against the launcher's own fork and exec of it, through
lighttpd on loopback in the systemd test bed (zozir_harness.bed), at
concurrency 10, with the starter and its units as the package has them.  Two cases:
the daemon already running (under systemd the unit is active, and the
launcher starts nothing; the direct start execs a daemon that finds itself
running and exits), and a start per request (under systemd a oneshot
unit, done once its program has run, with no start limit; less those that
join a start under way).  Rounds alternate; ab is bounded in requests.
Then the first page from a stopped unit, one at a time: a Type=exec and a
Type=notify daemon that stays, and a Type=exec one that fails at once.
Prints Markdown tables, with the CPU time per request of PID 1, the bus,
polkitd and the starter.  Root only.  The daemon's unit and the starter's
socket and path are BUILD_DIR's facts (its facts.json, or ZOZIR_FACTS)."""

import collections
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

from zozir_harness import system
from zozir_harness import bed as beds
from zozir_harness import hosts as h
from zozir_harness.processes import clean_command, cpu_ns, cpu_seconds

CONCURRENCY, ROUNDS = 10, 6
IN_BED = "ZOZIR_BENCH_IN_BED"
if __name__ == "__main__" and len(sys.argv) > 1:
    os.environ.setdefault(system.FACTS, os.path.join(os.path.abspath(sys.argv[1]), "facts.json"))
DAEMON_UNIT = system.build_fact("ZOZIR_DAEMON_UNIT")
UNIT = f"/etc/systemd/system/{DAEMON_UNIT}"
# The start limit of each case's unit, as its table says: none, so that no
# page of a start per request is refused.
START_LIMIT = "StartLimitIntervalSec=0"
# What the daemon's unit is in each case, and the requests of each round: a
# daemon that stays, and a oneshot that ends, so that each of the starter's
# rounds starts it.
CASES = (("already running", "Type=exec\nExecStart=/bin/sleep infinity", 2000),
         ("a start per request", None, 200))
RUNNING, NOT_STARTED = system.page_document("success"), system.page_document("failure")
# The first page from stopped: its unit, and the page it must be.
FIRST_PAGES = (("Type=exec, a daemon that stays", "Type=exec\nExecStart=/bin/sleep infinity",
                RUNNING),
               ("Type=notify, ready at once", "Type=notify\nNotifyAccess=all\n"
                "ExecStart=/bin/sh -c 'systemd-notify --ready; exec sleep infinity'", RUNNING),
               ("Type=exec, a daemon that fails at once", "Type=exec\nExecStart=/bin/false",
                NOT_STARTED))
FIRST_PAGE_RUNS = 7
# Whose CPU a page costs, by unit.
PROCESSES = (("PID 1", None), ("dbus-daemon", "dbus.service"), ("polkitd", "polkit.service"),
             ("the starter", "zozir-urevi.service"))


def ab(host, requests):
    url = f"http://{system.ADDRESS}:{host.port}{system.URL_PATH}"
    argv = ["ab", "-q", "-n", str(requests), "-c", str(CONCURRENCY), url]
    out = subprocess.run(clean_command(argv), capture_output=True, text=True, check=True,
                         timeout=600).stdout
    # A page of another length says "rezad not started": counted, as the
    # launcher's lines tell why; anything else is no measure.
    failed = re.search(r"Failed requests:\s+(\d+)\s+\(Connect: 0, Receive: 0, Length: (\d+), "
                       r"Exceptions: 0\)", out)
    if re.search(r"Non-2xx responses", out) or (failed is None and
                                                "Failed requests:        0" not in out):
        raise RuntimeError(f"{url}: requests failed\n{out}")
    return (float(re.search(r"Time taken for tests:\s+([\d.]+)", out)[1]),
            int(failed[2]) if failed else 0)


def install(build, service, start=True):
    """The starter, its units, user and polkit rule, as the package puts
    them, and the daemon's unit with service as its [Service], started
    with start."""
    units = os.path.join(build, "systemd")
    # Where its unit says, as the build's prefix has it.
    starter = system.build_fact("ZOZIR_STARTER")
    os.makedirs(os.path.dirname(starter), exist_ok=True)
    # Renamed into place: the starter of the case before may be running.
    shutil.copy(os.path.join(build, "zozir_urevi_starter"), starter + ".new")
    os.replace(starter + ".new", starter)
    for unit in ("zozir-urevi.socket", "zozir-urevi.service"):
        shutil.copy(os.path.join(units, unit), "/lib/systemd/system/")
    shutil.copy(os.path.join(units, "zozir-urevi.rules"), "/usr/share/polkit-1/rules.d/")
    subprocess.run(["systemd-sysusers", os.path.join(units, "zozir-urevi.sysusers")], check=True)
    with open(UNIT, "w") as f:
        f.write(f"[Unit]\n{START_LIMIT}\n[Service]\n{service}\n")
    subprocess.run(["systemctl", "daemon-reload"], check=True)
    subprocess.run(["systemctl", "stop", "zozir-urevi.service"], check=True)
    subprocess.run(["systemctl", "stop", DAEMON_UNIT], check=True)
    subprocess.run(["systemctl", "restart", "polkit", "zozir-urevi.socket",
                    *([DAEMON_UNIT] if start else [])], check=True)


def main_pids():
    return {name: 1 if unit is None else int(subprocess.run(
        ["systemctl", "show", "-P", "MainPID", unit], capture_output=True, text=True,
        check=True).stdout) for name, unit in PROCESSES}


def first_pages(build, host):
    """Each FIRST_PAGES unit, stopped, asked one page at a time: the
    median milliseconds to the page, and the page."""
    rows = []
    url = f"http://{system.ADDRESS}:{host.port}{system.URL_PATH}"
    for case, service, says in FIRST_PAGES:
        install(build, service)
        took = []
        for _ in range(FIRST_PAGE_RUNS):
            subprocess.run(["systemctl", "stop", DAEMON_UNIT], check=True)
            subprocess.run(["systemctl", "reset-failed", DAEMON_UNIT], check=False,
                           stderr=subprocess.DEVNULL)
            began = time.monotonic()
            page = urllib.request.urlopen(url, timeout=30).read()
            took.append((time.monotonic() - began) * 1e3)
            if page != says:
                raise RuntimeError(f"first page, {case}: {page!r}")
        heading = re.search(rb"<H1>(.*)</H1>", says)[1].decode()
        rows.append((case, heading, statistics.median(took), min(took), max(took)))
    return rows


# Pages held waiting on a start that never ends, and the pages that then
# come one at a time (one per ARRIVAL_US), then hang up (one per HANG_UP_US):
# up to the starter's 4,000 in all.
WAITING = (10, 1000, 3500)
PACED, ARRIVAL_US, HANG_UP_US = 500, 200, 1000


def paced(actions, every_us):
    """Each action in turn, one per every_us, however long each takes."""
    began = time.monotonic()
    for i, action in enumerate(actions):
        while time.monotonic() < began + i * every_us / 1e6:
            pass
        action()


def starter_cost(build):
    """The starter's CPU per page while a start is pending, with so many
    pages waiting: for pages that come, and for pages that hang up."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    socket_path = system.build_fact("ZOZIR_STARTER_SOCKET")
    rows = []
    for waiting in WAITING:
        install(build, "Type=exec\nExecStartPre=/bin/sleep 600\nExecStart=/bin/sleep infinity",
                start=False)
        held = []

        def page():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(socket_path)
            held.append(s)
        began = time.monotonic()
        for _ in range(waiting):
            page()
        pid = main_pids()["the starter"]
        before = cpu_ns(pid)
        paced([page] * PACED, ARRIVAL_US)
        arrivals = (cpu_ns(pid) - before) / PACED / 1e9
        before = cpu_ns(pid)
        paced([s.close for s in held[-PACED:]], HANG_UP_US)
        hang_ups = (cpu_ns(pid) - before) / PACED / 1e9
        took = time.monotonic() - began
        for s in held:
            s.close()
        rows.append((waiting, arrivals, hang_ups, took))
    subprocess.run(["systemctl", "stop", DAEMON_UNIT], check=True)
    return rows


def measure(build):
    bench = os.path.join(build, "bench")
    served = {}
    for key, program in (("direct", "bench_launcher"), ("systemd", "bench_systemd_launcher")):
        workdir = system.make_dir(f"/var/tmp/zozir-bench-{key}")
        served[key] = h.Lighttpd(h.stage_cgi_dir(workdir, {"zozir_urevi": os.path.join(
            bench, program)}), workdir)
    rows = []
    said_before = collections.Counter()  # the launcher's lines of earlier cases
    for host in served.values():
        host.start()
    try:
        for case, service, requests in CASES:
            install(build, service or "Type=oneshot\nExecStart=" +
                    os.path.join(bench, "daemon", "rezad"))
            # A launcher that fails is no measure of one that starts.
            page = urllib.request.urlopen(f"http://{system.ADDRESS}:{served['systemd'].port}"
                                          f"{system.URL_PATH}", timeout=30).read()
            if page != RUNNING:
                raise RuntimeError(f"through systemd, {case}: {page!r}")
            times = {key: [] for key in served}
            cpu = collections.defaultdict(list)
            for r in range(ROUNDS):
                for key, host in (served.items() if r % 2 == 0 else reversed(served.items())):
                    pids = main_pids()
                    before = {name: cpu_seconds(pid) for name, pid in pids.items()}
                    took, failed = ab(host, requests)
                    times[key].append(took)
                    if key == "direct" and failed:
                        raise RuntimeError(f"the direct start failed {failed} times")
                    if key == "systemd":
                        for name, pid in pids.items():
                            cpu[name].append((cpu_seconds(pid) - before[name]) / requests)
            ratio = statistics.median(s / d for s, d in zip(times["systemd"], times["direct"]))
            host = served["systemd"]
            said = collections.Counter(
                line.split(": ", 1)[1] for line in
                system.read_text(os.path.join(host.log_dir, host.error_log)).splitlines()
                if line.startswith("zozir_urevi: "))
            said -= said_before
            said_before += said
            not_started = sum(said.values())
            rows.append((case, statistics.median(times["direct"]),
                         statistics.median(times["systemd"]), ratio,
                         {name: statistics.median(c) for name, c in cpu.items()},
                         not_started, said))
        first = first_pages(build, served["systemd"])
        cost = starter_cost(build)
    finally:
        for host in served.values():
            host.stop()
    print("Under systemd, in the systemd test bed (`bench/through_systemd.py`, as\n"
          f"root): through lighttpd on loopback, `ab -c {CONCURRENCY}`, {ROUNDS} rounds per "
          "case,\nalternating, the launcher's own fork and exec against the launcher\n"
          f"asking the starter, which has systemd start `{DAEMON_UNIT}` (its unit with\n"
          f"`{START_LIMIT}`); a ratio only where every page through systemd was\n"
          "started:\n")
    names = [name for name, _ in PROCESSES]
    print(f"| rezad | requests a round | direct (s, median of {ROUNDS}) | through systemd (s) "
          "| ratio (median per round) | "
          + " | ".join(f"{name}'s CPU per request (ms)" for name in names)
          + " | pages \"not started\" through systemd |")
    print("|---|---|---|---|---|" + "---|" * len(names) + "---|")
    for (case, _, requests), (_, direct, through, ratio, cpu, failed, _) in zip(CASES, rows):
        print(f"| {case} | {requests} | {direct:.3f} | {through:.3f} | "
              + (f"{ratio:.3f}" if failed == 0 else "none") + " | "
              + " | ".join(f"{cpu[name] * 1e3:.3f}" for name in names)
              + f" | {failed} of {ROUNDS * requests} |")
    print(f"\nThe first page from a stopped unit, {FIRST_PAGE_RUNS} times each, one at a time:\n")
    print("| unit | page | ms (median) | fastest | slowest |")
    print("|---|---|---|---|---|")
    for case, says, median, fastest, slowest in first:
        print(f"| {case} | {says} | {median:.0f} | {fastest:.0f} | {slowest:.0f} |")
    print(f"\nThe starter's CPU per page while a start is pending (`ExecStartPre=/bin/sleep\n"
          f"600`), with pages waiting on it: {PACED} pages that come one per {ARRIVAL_US} us,\n"
          f"then hang up one per {HANG_UP_US} us:\n")
    print("| pages waiting | per page that comes (us) | per page that hangs up (us) "
          "| seconds from the first page |")
    print("|---|---|---|---|")
    for waiting, arrivals, hang_ups, took in cost:
        print(f"| {waiting} | {arrivals * 1e6:.1f} | {hang_ups * 1e6:.1f} | {took:.1f} |")
    starts = subprocess.run(["journalctl", "-q", "-o", "cat", "-u", DAEMON_UNIT],
                            capture_output=True, text=True).stdout
    print("\nWhat the launcher said of the pages not started, in lighttpd's log:\n")
    for case, *_, said in rows:
        for line, count in said.most_common():
            print(f"- {case}: `{line}` {count} times")
    # A oneshot's start is done when it has "Finished".
    print(f"\n{DAEMON_UNIT} started {starts.count('Started ') + starts.count('Finished ')} "
          f"times; systemd failed to make its cgroup (status 219) {starts.count('219/CGROUP')} "
          "times.")


def main():
    build = os.path.abspath(sys.argv[1])
    out_dir = system.make_dir(os.path.abspath(sys.argv[2]))
    if os.environ.get(IN_BED):
        measure(build)
        return 0
    why = beds.why_not()
    if why:
        print(f"through_systemd: {why}", file=sys.stderr)
        return 77
    bed = beds.Bed(shared=(system.SOURCE_DIR, build, out_dir))
    try:
        bed.start()
        return subprocess.run(bed.command([sys.executable, *sys.argv], cwd=os.getcwd()),
                              env={**os.environ, IN_BED: "1"}).returncode
    finally:
        bed.stop()


if __name__ == "__main__":
    sys.exit(main())
