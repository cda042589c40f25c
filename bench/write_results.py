#!/usr/bin/env python3
"""write_results.py OUT_DIR RUNS: puts the tables scripts/bench left in
OUT_DIR into bench/README.md, between its results markers."""

import datetime
import os
import platform
import sys

out, runs = sys.argv[1], sys.argv[2]
read = lambda name: open(f"{out}/{name}").read().strip()
strip = lambda table: table.replace("build-bench/bench/", "").replace("build-bench/results/", "")
results = f"""Produced by `RUNS={runs} scripts/bench`, {datetime.date.today()}, on
{os.cpu_count()} CPUs ({platform.machine()}).

Instructions per run, `valgrind --tool=callgrind`, the program's own process:

{read("instructions.md")}

Every program runs with the environment lighttpd gives a GET
(`bench/cgi.env`, 21 variables).

Wall time and peak RSS over {runs} whole-process runs of each, alternated
A B C, C B A, ..., daemon that exits at once (`build-bench/bench/run_cost`).
`floor_copy` is the floor again, as a control:

{strip(read("wall.md"))}

And, in a run of its own, the `std::cout` variant against the floor:

{strip(read("wall-cout.md"))}

The static launcher against the floor, pinned to one CPU (`taskset -c 0`):

{strip(read("wall-pinned.md"))}

Through the hosts on loopback, `ab -n 2000 -c 20`, six rounds, alternating
(`bench/through_host.py`). The example daemon is replaced by one that exits
at once, as everywhere here:

{read("host.md")}

![Latency distributions through lighttpd](latency.png)

Under systemd, in the systemd test bed (`bench/through_systemd.py`, as
root): through lighttpd on loopback, `ab -n 2000 -c 10`, six rounds,
alternating, the daemon that exits at once started by the launcher's own
fork and exec, by `rezad-start` without a trigger (which executes it), and
by `rezad-start` through the trigger, the package's path unit and
`rezad.service`:

{read("systemd.md")}
"""
path = "bench/README.md"
text = open(path).read()
start, end = "<!-- results -->\n", "<!-- /results -->"
head, rest = text.split(start)
open(path, "w").write(head + start + results + rest[rest.index(end):])
