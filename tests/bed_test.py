"""The systemd test bed (zozir_harness.bed) as a newcomer's machine has
it: a checkout under /tmp (nspawn's own tmpfs inside) is seen as it is,
and a unit of the machine's that holds port 80 at boot (another web
server, enabled) is stopped, so that the package test's servers get the
port.  Root only.

python3 bed_test.py, from CTest (ctest --test-dir build -R bed -V).
"""

import os
import secrets
import shutil
import sys
import tempfile
import unittest

from zozir_harness import bed as beds

UNIT = "zozir-bed-test-port-80.service"


def enable_a_server_on_port_80(root):
    """In the bed's root alone: a unit that serves port 80 from boot."""
    units = os.path.join(root, "etc/systemd/system")
    with open(os.path.join(units, UNIT), "w") as f:
        f.write("[Service]\nExecStart=/usr/bin/python3 -m http.server 80\n"
                "[Install]\nWantedBy=multi-user.target\n")
    wants = os.path.join(units, "multi-user.target.wants")
    os.makedirs(wants, exist_ok=True)
    os.symlink(f"/etc/systemd/system/{UNIT}", os.path.join(wants, UNIT))


class Bed(unittest.TestCase):
    def test_sees_a_checkout_under_tmp_and_frees_port_80(self):
        why = beds.why_not()
        if why:
            self.skipTest(why)
        checkout = tempfile.mkdtemp(prefix="zozir-bed-test-", dir="/tmp")
        self.addCleanup(shutil.rmtree, checkout)
        word = secrets.token_hex(8)
        with open(os.path.join(checkout, "marker"), "w") as f:
            f.write(word)
        bed = beds.Bed(shared=(checkout,), before_boot=enable_a_server_on_port_80)
        self.addCleanup(bed.stop)
        try:
            bed.start()
        except beds.Unavailable as e:
            self.skipTest(f"no systemd test bed here: {e}")
        self.assertEqual(bed.run(f"cat {checkout}/marker").stdout, word)
        # Started at boot, then stopped by the bed, which leaves port 80 free.
        self.assertIn("Started", bed.run(f"journalctl -q -o cat -u {UNIT}").stdout)
        self.assertEqual(bed.run(f"systemctl is-active {UNIT}", check=False).stdout.strip(),
                         "inactive")
        self.assertEqual(bed.run("ss -Hltn 'sport = :80'").stdout, "")
        self.assertFalse(os.path.exists(f"/etc/systemd/system/{UNIT}"), "the machine changed")
        # What a unit left listening once systemd could not kill it: in
        # the bed, but in no unit of its own.
        bed.run("setsid python3 -m http.server 80 </dev/null >/dev/null 2>&1 &\n"
                "for _ in $(seq 100); do ss -Hltn 'sport = :80' | grep -q . && exit 0; "
                "sleep 0.1; done; exit 1")
        freed = bed.run(beds.FREE_WEB_PORTS, check=False)
        self.assertEqual(freed.returncode, 0, freed.stderr)
        self.assertIn("the bed ends what outlived its unit", freed.stderr)
        self.assertEqual(bed.run("ss -Hltn 'sport = :80'").stdout, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
