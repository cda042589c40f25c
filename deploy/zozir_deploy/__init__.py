"""What it takes to serve the launcher with each host we ship a template
for: rendering the templates in deploy/ (templates), starting and stopping
each host and where its logs are (hosts), the daemons a run started
(processes), certificates (tls), logins (login), the systemd test bed (bed)
and scripts/serve itself (serve).

Run through scripts/lib/python, which puts this package on the path."""
