"""How a test file runs: unittest's main, with CTest's skip status, and
for the files that run behind a host, the host from the command line."""

import sys
import unittest

from zozir_harness import hosts


def run(argv):
    """unittest's main on argv, but exits 77 (CTest's skip) when every test
    was skipped, and says why."""
    result = unittest.main(argv=argv, exit=False, verbosity=2).result
    if not result.wasSuccessful():
        raise SystemExit(1)
    if result.skipped and len(result.skipped) == result.testsRun:
        for why in sorted({why for _, why in result.skipped}):
            print("skipped: " + why, file=sys.stderr)
        raise SystemExit(77)
    raise SystemExit(0)


def main(cases):
    """python3 SCRIPT HOST [unittest arguments]: runs cases behind HOST."""
    if len(sys.argv) < 2 or sys.argv[1] not in hosts.HOSTS:
        sys.exit(f"usage: {sys.argv[0]} {'|'.join(hosts.HOSTS)} [unittest arguments]")
    for case in cases:
        case.host_class = hosts.HOSTS[sys.argv[1]]
    run([sys.argv[0], *sys.argv[2:]])
