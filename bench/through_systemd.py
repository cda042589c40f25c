#!/usr/bin/env python3
"""through_systemd.py BUILD_DIR OUT_DIR: a request's start of the daemon
through systemd (rezad-start, its trigger, the path unit, rezad.service)
against the launcher's own fork and exec of it, through lighttpd on
loopback in the systemd test bed (zozir_harness.bed), at concurrency 10.
The daemon ends at once, so each request that finds it stopped starts the
unit again.  Rounds alternate; ab is bounded in requests.  Prints a
Markdown table, and systemd's CPU time per request.  Root only."""

import grp
import os
import re
import statistics
import subprocess
import sys

from zozir_harness import bed as beds
from zozir_harness import hosts as h
from zozir_harness.processes import clean_command

REQUESTS, CONCURRENCY, ROUNDS = 2000, 10, 6
TRIGGER = "/run/zozir-urevi/start"
IN_BED = "ZOZIR_BENCH_IN_BED"


def ab(url):
    argv = ["ab", "-q", "-n", str(REQUESTS), "-c", str(CONCURRENCY), url]
    out = subprocess.run(clean_command(argv), capture_output=True, text=True, check=True,
                         timeout=600).stdout
    failed = int(re.search(r"Failed requests:\s+(\d+)", out)[1])
    if failed or re.search(r"Non-2xx responses:\s+(\d+)", out):
        raise RuntimeError(f"{url}: {failed} failed requests\n{out}")
    return float(re.search(r"Time taken for tests:\s+([\d.]+)", out)[1])


def systemd_cpu_seconds():
    """CPU time of the bed's systemd (its pid 1) so far."""
    with open("/proc/1/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def install_units(source_dir, daemon):
    """The package's path unit and the example daemon's unit, for daemon,
    and the trigger as the package's tmpfiles make it."""
    with open(os.path.join(source_dir, "deploy/systemd/zozir-urevi-rezad.path")) as f:
        path_unit = f.read().replace("@ZOZIR_TRIGGER@", TRIGGER)
    with open(os.path.join(source_dir, "examples/rezad.service.in")) as f:
        service = (f.read().replace("@REZAD_PATH@", daemon)
                   .replace("@REZAD_STATE_DIR@", "zozir-bench"))
    for name, text in (("zozir-urevi-rezad.path", path_unit), ("rezad.service", service)):
        with open(f"/etc/systemd/system/{name}", "w") as f:
            f.write(text)
    os.makedirs(os.path.dirname(TRIGGER), exist_ok=True)
    open(TRIGGER, "w").close()
    os.chmod(TRIGGER, 0o620)
    os.chown(TRIGGER, 0, grp.getgrnam(h.CGI_USER).gr_gid)
    subprocess.run(["systemctl", "daemon-reload"], check=True)
    subprocess.run(["systemctl", "start", "zozir-urevi-rezad.path"], check=True)


def measure(build):
    bench = os.path.join(build, "bench")
    install_units(h.SOURCE_DIR, os.path.join(bench, "daemon", "rezad"))
    served = {}
    for key, program in (("direct", "bench_launcher"), ("no-trigger", "bench_no_trigger_launcher"),
                         ("systemd", "bench_systemd_launcher")):
        workdir = h.make_dir(f"/var/tmp/zozir-bench-{key}")
        served[key] = h.Lighttpd(h.stage_cgi_dir(workdir, {"zozir_urevi": os.path.join(
            bench, program)}), workdir)
    times = {key: [] for key in served}
    cpu = []
    for host in served.values():
        host.start()
    try:
        for r in range(ROUNDS):
            for key, host in (served.items() if r % 2 == 0 else reversed(served.items())):
                before = systemd_cpu_seconds()
                times[key].append(ab(f"http://{h.ADDRESS}:{host.port}/cgi-bin/zozir_urevi"))
                if key == "systemd":
                    cpu.append((systemd_cpu_seconds() - before) / REQUESTS)
    finally:
        for host in served.values():
            host.stop()
    starts = subprocess.run(["journalctl", "-q", "-o", "cat", "-u", "rezad.service"],
                            capture_output=True, text=True).stdout.count("Started ")
    print("Under systemd, in the systemd test bed (`bench/through_systemd.py`, as\n"
          f"root): through lighttpd on loopback, `ab -n {REQUESTS} -c {CONCURRENCY}`, "
          f"{ROUNDS} rounds,\n"
          "alternating, the daemon that exits at once started by the launcher's own\n"
          "fork and exec, by `rezad-start` without a trigger (which executes it), and\n"
          "by `rezad-start` through the trigger, the package's path unit and\n"
          "`rezad.service`:\n")
    lines = [f"| start | wall time of {REQUESTS} requests (s, median of {ROUNDS}) "
             "| ratio to direct (median per round) |", "|---|---|---|"]
    labels = {"direct": "direct fork and exec", "no-trigger": "rezad-start, no trigger (execs)",
              "systemd": "rezad-start, trigger, path unit, rezad.service"}
    for key, runs in times.items():
        ratio = statistics.median(t / d for t, d in zip(runs, times["direct"]))
        lines.append(f"| {labels[key]} | {statistics.median(runs):.3f} | {ratio:.3f} |")
    print("\n".join(lines))
    print(f"\nsystemd's own CPU time: {statistics.median(cpu) * 1e3:.3f} ms per request "
          f"(median of {ROUNDS} rounds); rezad.service started {starts} times "
          f"for {ROUNDS * REQUESTS} requests.")


def main():
    build = os.path.abspath(sys.argv[1])
    out_dir = h.make_dir(os.path.abspath(sys.argv[2]))
    if os.environ.get(IN_BED):
        measure(build)
        return 0
    why = beds.why_not()
    if why:
        print(f"through_systemd: {why}", file=sys.stderr)
        return 77
    bed = beds.Bed(h.make_dir(os.path.join(out_dir, "systemd-bed")))
    try:
        bed.start()
        return subprocess.run(bed.command([sys.executable, *sys.argv], cwd=os.getcwd()),
                              env={**os.environ, IN_BED: "1"}).returncode
    finally:
        bed.stop()


if __name__ == "__main__":
    sys.exit(main())
