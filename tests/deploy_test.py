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
from zozir_harness import hosts, system
from zozir_testing import docs, refusals, servers

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DEPLOY = os.path.join(SOURCE, "deploy")
RULES = os.path.join(DEPLOY, "rules")


# The guide, its defaults and the daemon's part.
GUIDE_FILES = ("docs/deployment.md", "docs/defaults.md", "docs/daemon.md", "README.md")
GUIDE = "".join(map(docs.read, GUIDE_FILES))
# Apache's alone: it would stream a chunked body into a launcher running.
CHUNKED = "zozir_urevi: refused: a chunked body (send Content-Length)"
EXCERPT = "excerpt of "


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
        excerpts = [(said[len(EXCERPT):], text) for path in GUIDE_FILES
                    for said, text in docs.marked(path) if said.startswith(EXCERPT)]
        self.assertTrue(excerpts)
        for name, excerpt in excerpts:
            with self.subTest(name), open(os.path.join(SOURCE, name)) as f:
                lines = iter(" ".join(line.split()) for line in f)
                for line in filter(None, (" ".join(x.split()) for x in excerpt.splitlines())):
                    self.assertIn(line, lines, f"not in {name}, or not in this order")


class Readme(unittest.TestCase):

    def test_says_the_daemon_path_cmake_defaults_to(self):
        default = system.default_fact("REZAD_PATH")
        readme = docs.read("README.md")
        self.assertIn(f"| `REZAD_PATH` | `{default}` |", readme)
        self.assertIn(f"(`{default}` by default)", readme)


class Servers(unittest.TestCase):
    """Each server is described once for the tests, and the package
    installs the rules of each."""

    def test_a_server_run_but_not_described_or_described_but_not_run_is_an_error(self):
        servers.check_described(hosts.HOSTS.values())

        class Caddy(hosts.Host):
            server = "caddy"
        without_nginx = [c for c in hosts.HOSTS.values() if c.server != "nginx"]
        for classes, says in (((*hosts.HOSTS.values(), Caddy), r"undescribed \['caddy'\]"),
                              (without_nginx, r"not run \['nginx'\]")):
            with self.subTest(says), self.assertRaisesRegex(RuntimeError, says):
                servers.check_described(classes)

    def test_the_limits_are_read_from_each_servers_rules(self):
        """As the docs say: a 16 KiB body, set once in each; 100 at once
        from one address under nginx."""
        self.assertIn("bound the request body at 16 KiB", " ".join(GUIDE.split()))
        self.assertEqual({s.name: s.body_limit for s in servers.SERVERS.values()},
                         {name: 16 * 1024 for name in servers.SERVERS})
        with open(os.path.join(SOURCE, "docs", "troubleshooting.md")) as f:
            self.assertIn("| 503 from nginx | the client's address | more than 100 requests",
                          f.read())
        self.assertEqual({s.name: s.per_address for s in servers.SERVERS.values()},
                         {"apache2": None, "lighttpd": None, "nginx": 100})

    def test_the_package_installs_the_rules_of_every_host(self):
        rules = {name for cls in hosts.HOSTS.values() for name in cls.rules}
        paths = servers.debian_paths()
        self.assertEqual(sorted(paths), sorted(rules))
        self.assertEqual(len(set(paths.values())), len(paths), "two rules files, one path")


class Refusals(unittest.TestCase):

    def test_every_refusal_says_its_reason_in_the_same_words(self):
        """Each refusal text of every server's rules (and lighttpd's pages)
        is one of the refusal table's, whole; each of the table's is said
        by every server's rules."""
        said = {}
        for name in sorted(os.listdir(RULES)):
            path = os.path.join(RULES, name)
            if os.path.isdir(path):
                texts = []
                for page in sorted(os.listdir(path)):
                    with open(os.path.join(path, page)) as f:
                        texts.append(f.read().rstrip("\n"))
            elif name.endswith(".conf"):
                with open(path) as f:
                    texts = [t.replace("\\n", "").replace("\\'", "'") for t in
                             re.findall(r"zozir_urevi: refused: [^\"\n]*", f.read())]
            else:
                continue
            said[name] = set(texts)
        reasons = set(refusals.REASONS.values())
        for name, texts in said.items():
            with self.subTest(name):
                self.assertLessEqual(texts, reasons | {CHUNKED}, "not in the refusal table")
        self.assertEqual(said["apache2.conf"] - {CHUNKED}, reasons)
        self.assertEqual(said["nginx.conf"], reasons)
        self.assertEqual(said["lighttpd-refusals"], reasons)


class Starter(unittest.TestCase):

    def test_the_cgi_group_is_the_one_the_hosts_run_cgi_programs_in(self):
        """The group of the starter's socket (CMake's ZOZIR_CGI_GROUP) is
        the one the hosts run CGI programs in: the CGI's user's own."""
        self.assertEqual(system.default_fact("ZOZIR_CGI_GROUP"), system.CGI_USER)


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
