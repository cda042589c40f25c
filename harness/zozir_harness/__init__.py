"""What it takes to run the launcher behind each host we ship a template
for, for scripts/serve, the tests and the benchmarks: starting and stopping
each host and where its logs are (hosts), the daemons a run started
(processes), certificates (tls), logins (login), the systemd test bed (bed)
and scripts/serve itself (serve).  Programs are started from a clean state
through clean-exec, beside this package.

Run through scripts/lib/python, which puts this package on the path."""
