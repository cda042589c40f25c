"""deploy/: the deployment guide explains every @PLACEHOLDER@ in use and
no other, its excerpts are what the templates say, the README gives the
build's default daemon path, and rendering never leaves a live
configuration half written."""

import os
import re
import shutil
import sys
import tempfile
import unittest

from zozir_deploy import templates as render

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DEPLOY = os.path.join(SOURCE, "deploy")
RULES = os.path.join(DEPLOY, "rules")
with open(os.path.join(SOURCE, "docs", "deployment.md")) as guide:
    GUIDE = guide.read()
EXCERPT = re.compile(r"^<!-- excerpt of (\S+) -->\n```\n(.*?)^```$", re.M | re.S)


class Templates(unittest.TestCase):

    def test_the_guides_placeholder_table_names_those_in_use(self):
        used = set()
        for name in os.listdir(DEPLOY) + [os.path.join("rules", n) for n in os.listdir(RULES)]:
            if name.endswith(".conf"):
                with open(os.path.join(DEPLOY, name)) as f:
                    used |= set(render.PLACEHOLDER.findall(f.read()))
        table = "\n".join(line for line in GUIDE.splitlines() if line.startswith("| `@"))
        explained = set(re.findall(r"`@([A-Z_]+)@`", table))
        self.assertTrue(used)
        self.assertEqual((sorted(used - explained), sorted(explained - used)), ([], []),
                         "(in use but unexplained, explained but in no template)")

    def test_the_guides_excerpts_are_in_their_templates(self):
        """Line by line, in order, whitespace aside."""
        excerpts = EXCERPT.findall(GUIDE)
        self.assertTrue(excerpts)
        for name, excerpt in excerpts:
            with self.subTest(name), open(os.path.join(SOURCE, name)) as f:
                lines = iter(" ".join(line.split()) for line in f)
                for line in filter(None, (" ".join(x.split()) for x in excerpt.splitlines())):
                    self.assertIn(line, lines, f"not in {name}, or not in this order")


class Readme(unittest.TestCase):

    def test_says_the_daemon_path_cmake_defaults_to(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            default = re.search(r'^set\(REZAD_PATH "([^"]+)" CACHE', f.read(), re.M)[1]
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        self.assertIn(f"| `REZAD_PATH` | `{default}` |", readme)
        self.assertIn(f"(`{default}` by default)", readme)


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
