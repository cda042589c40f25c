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
with open("bench/cgi.env") as f:
    cgi_variables = sum(1 for line in f if line.strip())
results = f"""Produced by `RUNS={runs} scripts/bench`, {datetime.date.today()}, on
{os.cpu_count()} CPUs ({platform.machine()}).

Instructions per run, `valgrind --tool=callgrind`, the program's own process:

{read("instructions.md")}

Every program runs with the environment lighttpd gives a GET
(`bench/cgi.env`, {cgi_variables} variables).

Wall time and peak RSS over {runs} whole-process runs of each, alternated
A B C, C B A, ..., daemon that exits at once (`build-bench/bench/run_cost`).
`floor_copy` is the floor again, as a control:

{strip(read("wall.md"))}

And, in a run of its own, the `std::cout` variant against the floor:

{strip(read("wall-cout.md"))}

The static launcher against the floor, pinned to one CPU (`taskset -c 0`):

{strip(read("wall-pinned.md"))}

{read("host.md")}

![Latency distributions through lighttpd](latency.png)

{read("systemd.md")}
"""
path = "bench/README.md"
text = open(path).read()
start, end = "<!-- results -->\n", "<!-- /results -->"
head, rest = text.split(start)
open(path, "w").write(head + start + results + rest[rest.index(end):])
