"""What the tests share beyond zozir_harness (which runs the hosts, and
the system around them): the pages the launcher answers (pages),
requests to a host (client), the example daemon's log (daemons), what
the tests expect of each server and of Debian's (servers), the Debian
package and the states of its unit that pages are asked in
(debian_package), what the package test does to that unit in the systemd
test bed (daemon_unit), the pages it asks there (package_pages) and the
package's guide as it runs it (package_guide), the one fixture that sets
a site up and takes it down again (site), how a test file runs (runner),
the table of refused requests (refusals), the docs' marked blocks
(docs), a browser (browser, png), a network of the test's own (network)
and the checks from another machine (remote)."""
