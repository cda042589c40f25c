#!/usr/bin/env python3
"""through_systemd.py BUILD_DIR OUT_DIR: a request's start of the daemon
through systemd (the launcher asks the starter, which has systemd start
the daemon's unit) against the launcher's own fork and exec of it, through
lighttpd on loopback in the systemd test bed (zozir_harness.bed), at
concurrency 10, with the starter and its units as the package has them.  Two cases:
the daemon already running (under systemd the unit is active, and the
launcher starts nothing; the direct start execs a daemon that finds itself
running and exits), and a daemon that exits at once (a start per request,
less those that join a start under way).  Rounds alternate; ab is bounded
in requests.  Prints a Markdown table, and PID 1's CPU time per request.
Root only."""

import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import urllib.request

from zozir_harness import system
from zozir_harness import bed as beds
from zozir_harness import hosts as h
from zozir_harness.processes import clean_command, cpu_seconds

CONCURRENCY, ROUNDS = 10, 6
IN_BED = "ZOZIR_BENCH_IN_BED"
DAEMON_UNIT = system.build_fact("ZOZIR_DAEMON_UNIT")
UNIT = f"/etc/systemd/system/{DAEMON_UNIT}"
# What the daemon's unit runs in each case, and the requests of each round: a
# daemon that stays, and one that ends, so that each of the starter's
# rounds starts it, and waits for it to settle.
CASES = (("already running", "/bin/sleep infinity", 2000), ("exits at once", None, 200))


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


def install(build, program):
    """The starter, its units, user and polkit rule, as the package puts
    them, and the daemon's unit running program."""
    units = os.path.join(build, "systemd")
    # Where its unit says, as the build's prefix has it.
    with open(os.path.join(units, "zozir-urevi.service")) as f:
        starter = re.search(r"^ExecStart=(\S+)$", f.read(), re.M)[1]
    os.makedirs(os.path.dirname(starter), exist_ok=True)
    # Renamed into place: the starter of the case before may be running.
    shutil.copy(os.path.join(build, "zozir_urevi_starter"), starter + ".new")
    os.replace(starter + ".new", starter)
    for unit in ("zozir-urevi.socket", "zozir-urevi.service"):
        shutil.copy(os.path.join(units, unit), "/lib/systemd/system/")
    shutil.copy(os.path.join(units, "zozir-urevi.rules"), "/usr/share/polkit-1/rules.d/")
    subprocess.run(["systemd-sysusers", os.path.join(units, "zozir-urevi.sysusers")], check=True)
    with open(UNIT, "w") as f:
        f.write(f"[Service]\nType=exec\nExecStart={program}\n")
    subprocess.run(["systemctl", "daemon-reload"], check=True)
    subprocess.run(["systemctl", "stop", "zozir-urevi.service"], check=True)
    subprocess.run(["systemctl", "restart", "polkit", "zozir-urevi.socket", DAEMON_UNIT],
                   check=True)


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
        for case, program, requests in CASES:
            install(build, program or os.path.join(bench, "daemon", "rezad"))
            # A launcher that fails is no measure of one that starts.
            page = urllib.request.urlopen(f"http://{system.ADDRESS}:{served['systemd'].port}"
                                          f"{system.URL_PATH}", timeout=30).read()
            if b"rezad running..." not in page:
                raise RuntimeError(f"through systemd, {case}: {page!r}")
            times = {key: [] for key in served}
            cpu = []
            for r in range(ROUNDS):
                for key, host in (served.items() if r % 2 == 0 else reversed(served.items())):
                    before = cpu_seconds(1)
                    took, failed = ab(host, requests)
                    times[key].append(took)
                    if key == "direct" and failed:
                        raise RuntimeError(f"the direct start failed {failed} times")
                    if key == "systemd":
                        cpu.append((cpu_seconds(1) - before) / requests)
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
                         statistics.median(times["systemd"]), ratio, statistics.median(cpu),
                         not_started, said))
    finally:
        for host in served.values():
            host.stop()
    print("Under systemd, in the systemd test bed (`bench/through_systemd.py`, as\n"
          f"root): through lighttpd on loopback, `ab -c {CONCURRENCY}`, {ROUNDS} rounds per "
          "case,\nalternating, the launcher's own fork and exec against the launcher\n"
          f"asking the starter, which has systemd start `{DAEMON_UNIT}`:\n")
    print(f"| rezad | requests a round | direct (s, median of {ROUNDS}) | through systemd (s) "
          "| ratio (median per round) | PID 1's CPU per request (ms) "
          "| pages \"not started\" through systemd |")
    print("|---|---|---|---|---|---|---|")
    for (case, _, requests), (_, direct, through, ratio, cpu, failed, _) in zip(CASES, rows):
        print(f"| {case} | {requests} | {direct:.3f} | {through:.3f} | {ratio:.3f} "
              f"| {cpu * 1e3:.3f} | {failed} of {ROUNDS * requests} |")
    starts = subprocess.run(["journalctl", "-q", "-o", "cat", "-u", DAEMON_UNIT],
                            capture_output=True, text=True).stdout
    print("\nWhat the launcher said of the pages not started, in lighttpd's log:\n")
    for case, *_, said in rows:
        for line, count in said.most_common():
            print(f"- {case}: `{line}` {count} times")
    print(f"\n{DAEMON_UNIT} started {starts.count('Started ')} times; systemd failed to make its "
          f"cgroup (status 219) {starts.count('219/CGROUP')} times.")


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
