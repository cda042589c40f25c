"""What the tests share beyond zozir_harness (which runs the hosts, and
the system around them): the pages the launcher answers and requests to
a host (pages), the example daemon's log (daemons), what the tests expect
of each server and of Debian's (servers), one fixture that sets a site up
and takes it down again and its runners (site), the table of refused
requests (refusals), the docs' marked blocks (docs), a browser (browser,
png), a network of the test's own (network) and the checks from another
machine (remote)."""
