"""deploy/: every @PLACEHOLDER@ is explained in the deployment guide, and
rendering never leaves a live configuration half written."""

import os
import re
import shutil
import sys
import tempfile
import unittest

import render

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DEPLOY = os.path.join(SOURCE, "deploy")


class Templates(unittest.TestCase):

    def test_every_placeholder_is_in_the_guides_table(self):
        used = set()
        for name in os.listdir(DEPLOY):
            if name.endswith(".conf"):
                with open(os.path.join(DEPLOY, name)) as f:
                    used |= set(render.PLACEHOLDER.findall(f.read()))
        with open(os.path.join(SOURCE, "docs", "deployment.md")) as f:
            table = "\n".join(line for line in f if line.startswith("| `@"))
        self.assertTrue(used)
        self.assertEqual(sorted(used - set(re.findall(r"`@([A-Z_]+)@`", table))), [])


class Render(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.template = os.path.join(self.dir, "t.conf")
        with open(self.template, "w") as f:
            f.write("port @PORT@\nroot @ROOT@\n")
        self.dest = os.path.join(self.dir, "live.conf")
        with open(self.dest, "w") as f:
            f.write("the live configuration\n")

    def read(self):
        with open(self.dest) as f:
            return f.read()

    def test_a_missing_value_leaves_the_old_file_as_it_was(self):
        with self.assertRaisesRegex(render.MissingValues, r"no value for @ROOT@$"):
            render.render(self.template, {"PORT": 80}, self.dest)
        self.assertEqual(self.read(), "the live configuration\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["live.conf", "t.conf"])

    def test_a_complete_render_replaces_it(self):
        render.render(self.template, {"PORT": 80, "ROOT": "/srv"}, self.dest)
        self.assertEqual(self.read(), "port 80\nroot /srv\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["live.conf", "t.conf"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv, verbosity=2)
