#!/usr/bin/env python3
"""through_host.py BUILD_DIR OUT_DIR: throughput and latency through lighttpd
on loopback, for a static file of the page's own document, the plain C floor as a
CGI, the launcher and the launcher linked statically (each behind a lighttpd
of its own, all up at once); then the launcher behind each host.  Rounds
alternate; ab is bounded in requests.  Prints Markdown tables; writes
OUT_DIR/latency.png (gnuplot)."""

import contextlib
import os
import re
import statistics
import subprocess
import sys
import tempfile

from zozir_harness import system
from zozir_harness import hosts as h
from zozir_harness.processes import clean_command

REQUESTS, CONCURRENCY, ROUNDS = 2000, 20, 6


def ab(url, tsv):
    out = subprocess.run(clean_command(["ab", "-q", "-n", str(REQUESTS), "-c", str(CONCURRENCY),
                                  "-g", tsv, url]),
                         capture_output=True, text=True, check=True, timeout=300).stdout
    failed = int(re.search(r"Failed requests:\s+(\d+)", out)[1])
    non_2xx = re.search(r"Non-2xx responses:\s+(\d+)", out)
    if failed or non_2xx:
        raise RuntimeError(f"{url}: {failed} failed requests\n{out}")
    return {
        "rps": float(re.search(r"Requests per second:\s+([\d.]+)", out)[1]),
        "p50": int(re.search(r"^\s+50%\s+(\d+)", out, re.M)[1]),
        "p99": int(re.search(r"^\s+99%\s+(\d+)", out, re.M)[1]),
    }


def plot(out_dir, variants):
    script = [
        "set terminal pngcairo size 800,450",
        f"set output '{out_dir}/latency.png'",
        "set title 'Latency through lighttpd (ab -n %d -c %d), all rounds'" % (REQUESTS, CONCURRENCY),
        "set xlabel 'total time per request (ms)'", "set ylabel 'fraction of requests'",
        "set logscale x", "set key bottom right", "set grid",
    ]
    series = []
    for name in variants:
        times = []
        for r in range(ROUNDS):
            with open(f"{out_dir}/{name}-{r}.tsv") as f:
                next(f)
                times += [max(int(line.split("\t")[4]), 1) for line in f]
        times.sort()
        data = f"{out_dir}/{name}-cdf.dat"
        with open(data, "w") as f:
            f.writelines(f"{t} {(i + 1) / len(times)}\n" for i, t in enumerate(times))
        series.append(f"'{data}' using 1:2 with steps lw 2 title '{name}'")
    script.append("plot " + ", ".join(series))
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def rounds(served, out_dir):
    """ab over each (key, label, host, path) of served, ROUNDS times, the
    order reversed every other round: going first favours no one."""
    results = {label: [] for _, label, _, _ in served}
    with contextlib.ExitStack() as running:
        for host in {id(host): host for _, _, host, _ in served}.values():
            running.enter_context(host)
        for r in range(ROUNDS):
            for key, label, host, path in served if r % 2 == 0 else reversed(served):
                url = f"http://{system.ADDRESS}:{host.port}{path}"
                results[label].append(ab(url, f"{out_dir}/{key}-{r}.tsv"))
    return results


def table(results, base):
    lines = [f"| served | req/s (median of {ROUNDS} rounds) | ratio to {base} (median per round) "
             "| p50 (ms) | p99 (ms) |", "|---|---|---|---|---|"]
    for name, runs in results.items():
        ratio = statistics.median(x["rps"] / f["rps"] for x, f in zip(runs, results[base]))
        lines.append(f"| {name} | {statistics.median(x['rps'] for x in runs):.0f} | {ratio:.3f} "
                     f"| {statistics.median(x['p50'] for x in runs):.0f} "
                     f"| {statistics.median(x['p99'] for x in runs):.0f} |")
    return "\n".join(lines)


def make_workdir(name):
    return system.make_dir(tempfile.mkdtemp(prefix=f"zozir-{name}-"))


def main():
    build, out_dir = sys.argv[1], system.make_dir(os.path.abspath(sys.argv[2]))
    bench = os.path.join(build, "bench")
    # Each host serves its program at the launcher's URL, the one it runs.
    def lighttpd_serving(name, program):
        workdir = make_workdir(f"bench-{name}")
        return h.Lighttpd(h.stage_cgi_dir(workdir, {"zozir_urevi": program}), workdir)
    floor = lighttpd_serving("floor", os.path.join(bench, "bench_floor"))
    launcher = lighttpd_serving("launcher", os.path.join(bench, "bench_launcher"))
    static = lighttpd_serving("static", os.path.join(bench, "bench_static_launcher"))
    with open(os.path.join(floor.doc_root, "page.html"), "wb") as f:
        f.write(system.page_document("success"))
    # (file name, label, host, path)
    served = [
        ("static-file", "static file", floor, "/page.html"),
        ("floor", "floor (C CGI)", floor, system.URL_PATH),
        ("launcher", "launcher", launcher, system.URL_PATH),
        ("static", "launcher, static", static, system.URL_PATH),
    ]
    results = rounds(served, out_dir)
    plot(out_dir, [key for key, _, _, _ in served])
    print(f"Through the hosts on loopback, `ab -n {REQUESTS} -c {CONCURRENCY}`, {ROUNDS} rounds,\n"
          "alternating (`bench/through_host.py`). The example daemon is replaced by one\n"
          "that exits at once, as everywhere here.\n")
    print("Through lighttpd:\n")
    print(table(results, "floor (C CGI)"))

    # The launcher behind every host, all up at once, alternating.
    served = []
    for name, host_class in h.HOSTS.items():
        if not host_class.missing():
            workdir = make_workdir(f"bench-{name}")
            launcher = {"zozir_urevi": os.path.join(bench, "bench_launcher")}
            served.append((name, name, host_class(h.stage_cgi_dir(workdir, launcher), workdir),
                           system.URL_PATH))
    print("\nThe launcher behind each host:\n")
    print(table(rounds(served, out_dir), "lighttpd"))


if __name__ == "__main__":
    main()
