"""What the tests share beyond the harness in zozir_harness: the pages the
launcher answers and requests to a host (pages), the example daemon's log
(daemons), one fixture that sets a site up and takes it down again (site),
the table of refused requests (refusals), a browser (browser, png), a
network of the test's own (network) and the checks from another machine
(remote)."""
