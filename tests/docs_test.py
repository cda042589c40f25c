"""What README and the manual page say the launcher answers, held against
the launcher's own output (tests/pages/, which the process tests hold
against the program): README's page block, its byte counts, the headings.
And every fenced block of README and docs/ read by the test its comment
names, or marked as an example; each copy of a value its owner's; every
line the docs print for the start under systemd one the package test
holds the program to; every unit and every path of the package's run
directory a file names one the project knows; every account a file names
the one its role there has, the CGI's user in each of its copies; and no
file spelling the names written everywhere (the URL, the daemon's path,
the CGI's group, its unit, the starter's socket) a character off.

python3 docs_test.py, from CTest (ctest --test-dir build -L build).
"""

import ast
import difflib
import os
import re
import subprocess
import sys
import unittest

from zozir_harness import hosts, login, system
from zozir_testing import debian_package, docs, pages, servers
from zozir_testing.runner import run

SUCCESS, FAILURE = pages.page_file("success.txt"), pages.page_file("failure.txt")
HEADER = SUCCESS[:SUCCESS.index(b"\r\n\r\n") + 4]


# What each kind of block's comment begins with, and the test that reads
# blocks by it (None: an example, which no test runs).
READERS = {"page": "docs_test.py", "build steps": "package_test.py",
           "package steps": "package_test.py", "server steps": "package_test.py",
           "https steps": "package_test.py", "removal steps": "package_test.py",
           "unit steps": "package_test.py", "switch-off steps": "package_test.py",
           "switch-on steps": "package_test.py", "machine switch-off steps": "package_test.py",
           "machine switch-on steps": "package_test.py",
           "run:": "guide_test.py", "excerpt of": "deploy_test.py", "example": None}
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def owned(path, pattern):
    """What pattern's group reads in its owner, path."""
    return re.search(pattern, docs.read(path), re.M)[1]


# The body limit, in bytes, as Apache's rules set it.
BODY_LIMIT = int(owned("deploy/rules/apache2.conf", r"^\s*LimitRequestBody (\d+)$"))
# Each value that is written in more than one file: its owner's value, and
# where each copy stands (each group of each pattern holds the value).
COPIES = (
    ("bcrypt's cost", login.COST, (
        ("docs/defaults.md", r"bcrypt at cost (\d+) \(`htpasswd -cB -C (\d+)`\)"),
        ("docs/deployment.md", r"`htpasswd -cB -C (\d+) FILE operator`"))),
    ("the body limit in KiB", BODY_LIMIT // 1024, (
        ("deploy/rules/lighttpd.conf", r"^\s*server\.max-request-size = (\d+)$"),
        ("deploy/rules/nginx.conf", r"^\s*client_max_body_size (\d+)k;$"),
        ("docs/defaults.md", r"bound the request body at (\d+) KiB\s+"
                             r"\(`server\.max-request-size = (\d+)`, "
                             r"`client_max_body_size (\d+)k`"),
        ("docs/defaults.md", r"and the (\d+) KiB limit"),
        ("docs/daemon.md", r"bodies up to the (\d+) KiB limit"),
        ("docs/package.md", r"the body is limited to (\d+) KiB"),
        ("docs/troubleshooting.md", r"over the rules' (\d+) KiB limit"))),
    ("the start's bound in seconds", debian_package.START_BOUND, (
        ("docs/daemon.md", r"waiting at most (\d+) seconds in all"),
        ("docs/package.md", r"outlasts the (\d+)-second\s+bound"),
        ("docs/troubleshooting.md", r"a page waits at most (\d+) seconds"),
        ("docs/troubleshooting.md", r"not started within (\d+) s`"))),
    ("the start's settle in ms", int(system.default_fact("ZOZIR_START_SETTLE_MS")), (
        ("docs/troubleshooting.md", r"within (\d+) ms of its start"),
        ("docs/troubleshooting.md", r"still runs (\d+) ms later"))),
    ("the starter's socket's mode", int(owned("starter/zozir-urevi.socket.in",
                                               r"^SocketMode=(\d+)$")), (
        ("docs/daemon.md", r"`www-data`'s group's,\s+(\d+): `ZOZIR_CGI_GROUP`"),
        ("docs/daemon.md", r"root's and the CGI's group's, (\d+), in a directory"))),
    ("the body limit in bytes", BODY_LIMIT, (
        ("docs/defaults.md", r"`LimitRequestBody (\d+)`, each set once"),
        ("docs/deployment.md", r"`connection max\s+request body (\d+)`"))),
)


def heading(page):
    return re.search(rb"<H1>(.*)</H1>", page)[1].decode()


class Docs(unittest.TestCase):
    def test_readme_prints_the_page_and_counts_its_bytes(self):
        readme = " ".join(docs.read("README.md").split())  # its prose, however wrapped
        # Printed with the header's CR LF as line ends.
        self.assertEqual(docs.block("README.md", "page").encode(),
                         SUCCESS.replace(b"\r\n", b"\n"))
        counts = re.search(r"That is (\d+) bytes: a (\d+)-byte header block ending in CR LF, "
                           r"then a (\w+)-line document", readme)
        self.assertIsNotNone(counts, "README does not count the page's bytes")
        lines = SUCCESS[len(HEADER):].count(b"\n")
        self.assertEqual((int(counts[1]), int(counts[2]), counts[3]),
                         (len(SUCCESS), len(HEADER), NUMBERS[lines]))
        self.assertEqual(re.findall(r"gets the (\d+)-byte header block alone", readme),
                         [str(len(HEADER))])
        self.assertIn(f"the page says `<H1>{heading(FAILURE)}</H1>` instead", readme)

    def test_the_manual_page_names_the_header_and_both_headings(self):
        page = docs.read("launcher/zozir_urevi.8.in")
        self.assertIn(f".Dq {HEADER.decode().split(chr(13))[0]}\n", page)
        self.assertIn(f"whose heading reads\n.Dq {heading(SUCCESS)} .\n", page)
        self.assertIn(f".Dq {heading(FAILURE)}\n", page)

    def test_each_copy_of_a_value_is_its_owners(self):
        for what, value, copies in COPIES:
            for path, pattern in copies:
                with self.subTest(what, path=path, pattern=pattern):
                    found = re.findall(pattern, docs.read(path), re.M)
                    self.assertNotEqual(found, [], "the copy is gone or reworded")
                    self.assertEqual({int(v) for m in found for v in (m if isinstance(m, tuple)
                                                                       else (m,))}, {value})

    def test_every_block_is_read_by_the_test_its_comment_names_or_is_an_example(self):
        for path in docs.FILES:
            with self.subTest(path):
                blocks = docs.marked(path)
                fences = len(docs.FENCE.findall(docs.read(path)))
                self.assertEqual(len(blocks), fences // 2,
                                 "a block without a comment that says what it is")
                for said, _ in blocks:
                    kinds = [k for k in READERS if said == k or said.startswith(k)
                             and said[len(k)] in " :,"]
                    self.assertEqual(len(kinds), 1, f"<!-- {said} --> is no kind of block")
                    reader = READERS[kinds[0]]
                    if reader:
                        self.assertTrue(any(text == kinds[0] or text.startswith(kinds[0] + " ")
                                            or f"<!-- {kinds[0]}" in text
                                            for text in strings_of(reader)),
                                        f"{reader} reads no <!-- {said} --> block")


NUMBERS = {6: "six", 7: "seven", 8: "eight"}

# The lines a page logs under systemd, as the package test holds the
# starter and the launcher to them in each state of the unit.
STATE_LINES = {line for state in debian_package.STATES
               for line in (state.line, *state.also) if line}
# Lines the docs print that no test makes, and why.
UNMADE = {"zozir_urevi: cannot reach systemd on the system bus: REASON":
          "the bed's polkitd and logind go down with its bus",
          f"zozir_urevi: lost systemd's answer for {debian_package.DAEMON_UNIT}: REASON":
          "the same",
          f"zozir_urevi: cannot ask systemd about {debian_package.DAEMON_UNIT}: REASON":
          "systemd answers what it is asked"}


def systemd_lines(text):
    """The lines of text that name the daemon's unit, the starter or
    systemd, each a line a page may log, with the starter's socket as
    this build has it (the documents print the default)."""
    unit = debian_package.DAEMON_UNIT
    socket = system.default_fact("ZOZIR_STARTER_SOCKET")
    return [line.replace(socket, debian_package.STARTER_SOCKET) for line in text
            if unit in line or "the starter" in line or "systemd" in line]


def as_pattern(line):
    """A printed line as a pattern of the lines it stands for: REASON for
    any words, a "(...)" for any or none."""
    pattern = re.escape(line).replace("REASON", ".+").replace(r"\ \(\.\.\.\)", r"(?: \(.+\))?")
    return re.compile(pattern + "$")


class Lines(unittest.TestCase):
    """Every line troubleshooting.md and the manual page print for a start
    under systemd is one the package test holds the program to, and every
    such line is in troubleshooting.md."""

    def check_printed(self, printed):
        for line in printed:
            with self.subTest(line):
                if line in UNMADE:
                    continue
                self.assertTrue(any(as_pattern(line).match(made) for made in STATE_LINES),
                                "no state of the package test makes it")

    def test_troubleshooting_prints_every_line_as_made(self):
        printed = systemd_lines(re.findall(r"^\| `(zozir_urevi: [^`]+)` \|",
                                           docs.read("docs/troubleshooting.md"), re.M))
        self.check_printed(printed)
        for made in sorted(STATE_LINES):
            with self.subTest(made=made):
                self.assertTrue(any(as_pattern(line).match(made) for line in printed),
                                "not in troubleshooting.md's table")

    def test_the_manual_page_prints_lines_as_made(self):
        page = docs.read("launcher/zozir_urevi.8.in")
        for name in ("ZOZIR_DAEMON_UNIT", "ZOZIR_START_BOUND_SECONDS", "ZOZIR_STARTER_SOCKET"):
            page = page.replace(f"@{name}@", system.build_fact(name))
        printed = systemd_lines(re.findall(r"^(zozir_urevi: .+)$", page, re.M))
        self.assertNotEqual(printed, [])
        self.check_printed(printed)


# Names written in many files, each as its owner spells it.
NAMES = {
    "the launcher's URL": system.URL_PATH,
    "the daemon's default path": system.default_fact("REZAD_PATH"),
    "the CGI's group": system.default_fact("ZOZIR_CGI_GROUP"),
    "the daemon's unit": system.default_fact("ZOZIR_DAEMON_UNIT"),
    "the starter's socket": system.default_fact("ZOZIR_STARTER_SOCKET"),
}
# A word of a text file: a name, a path, a placeholder.
WORD = re.compile(r"[\w@./-]+")


def near_misses(text, name):
    """The words of text, or their parts between slashes, that spell name
    a character or two off."""
    start = "" if name.startswith("/") else r"(?<![\w-])"  # a path may follow a path
    whole = re.compile(rf"{start}{re.escape(name)}(?![\w-])")
    misses = set()
    for word in set(WORD.findall(text.replace("\\n", " "))):
        if whole.search(word):
            continue
        cuts = [0, len(word)] + [i + d for i, c in enumerate(word) if c == "/" for d in (0, 1)]
        misses.update(part for part in (word[a:b] for a in cuts for b in cuts if a < b)
                      if abs(len(part) - len(name)) <= 2
                      and difflib.SequenceMatcher(None, part, name).ratio() >= 0.85)
    return sorted(misses)


# The units the project's files may name: the daemon's, the package's own,
# Debian's servers', systemd's targets, and the path unit of the package
# before 1.1.0, which its postinst removes.
KNOWN_UNITS = {debian_package.DAEMON_UNIT, debian_package.STARTER_UNIT,
               debian_package.STARTER_SOCKET_UNIT, debian_package.OLD_PATH_UNIT,
               *servers.debian_units(), "sockets.target", "paths.target",
               "systemd.service", "systemd.socket"}  # the last two: manual pages
UNIT = re.compile(r"(?<![\w@.-])[\w@-][\w@.-]*\.(?:service|socket|target|path|timer)\b")


class Names(unittest.TestCase):
    def tracked_texts(self):
        """{path: text} of every tracked text file."""
        # The checkout may be another user's: git's ownership check is for
        # what runs in it, and listing its files runs nothing.
        listed = subprocess.run(["git", "-c", "safe.directory=*", "-C", system.SOURCE_DIR,
                                 "ls-files", "-z"], capture_output=True)
        if listed.returncode != 0:
            self.skipTest(f"needs a git checkout: {listed.stderr.decode().strip()}")
        texts = {}
        for path in filter(None, listed.stdout.decode().split("\0")):
            try:
                texts[path] = docs.read(path)
            except (UnicodeDecodeError, FileNotFoundError):
                pass  # a picture; a file removed in the working tree
        return texts

    def written_texts(self):
        """tracked_texts() but for the tests and Python code, which have
        names of their own and take the project's from their owners."""
        return {path: text for path, text in self.tracked_texts().items()
                if not path.startswith("tests/") and not path.endswith(".py")}

    def test_every_unit_named_outside_the_tests_is_one_we_know(self):
        """A unit renamed in one copy is a unit nobody has.  The tests have
        units of their own; Python code takes its from its owners."""
        named = {(path, unit) for path, text in self.written_texts().items()
                 for unit in UNIT.findall(text)}
        self.assertIn(debian_package.DAEMON_UNIT, {unit for _, unit in named})
        self.assertEqual(sorted((p, u) for p, u in named if u not in KNOWN_UNITS), [])

    def test_every_path_in_the_packages_run_directory_is_one_we_know(self):
        """The starter's socket renamed in one copy is a path nobody
        makes.  Beside it: the trigger of the package before 1.1.0, and
        the deployment guide's directory for each server's sockets."""
        socket = system.default_fact("ZOZIR_STARTER_SOCKET")  # as the documents say it
        run_dir = os.path.dirname(socket)
        known = {socket, debian_package.OLD_TRIGGER,
                 *(f"{run_dir}/{name}" for name in ("SERVER", *servers.SERVERS))}
        named = {(path, found.rstrip(".")) for path, text in self.written_texts().items()
                 for found in re.findall(rf"{re.escape(run_dir)}/[\w.@-]+", text)}
        self.assertIn(socket, {p for _, p in named})
        self.assertEqual(sorted((p, f) for p, f in named if f not in known), [])

    def test_every_account_a_file_names_is_the_one_its_role_has(self):
        # Prose is wrapped: a row reads across line ends.  zozir.cmake
        # sets the group: the owner, not a copy.
        texts = {path: " ".join(text.split()) for path, text in self.written_texts().items()
                 if path != "cmake/zozir.cmake"}
        named = {path: accounts_named(text) for path, text in texts.items()}
        for pattern, *roles in ACCOUNTS:
            with self.subTest(pattern):
                found = [(path, names) for path, rows in named.items()
                         for row, names, _ in rows if row[0] == pattern]
                self.assertNotEqual(found, [], "no file names an account there: reworded?")
                self.assertEqual([(p, n) for p, n in found if n != tuple(roles)], [],
                                 f"there the names are {tuple(roles)}")
        user = re.compile(rf"(?<![\w-]){re.escape(CGI_USER)}(?![\w-])")
        for path, text in texts.items():
            held = {span for row, _, spans in named[path]
                    for role, span in zip(row[1:], spans) if role == CGI_USER}
            loose = [text[max(0, m.start() - 30):m.end() + 30] for m in user.finditer(text)
                     if m.span() not in held]
            with self.subTest(path):
                self.assertEqual(loose, [], f"{CGI_USER} where no row of ACCOUNTS holds it")

    def test_no_file_spells_a_name_a_character_off(self):
        texts = self.tracked_texts()
        for what, name in NAMES.items():
            with self.subTest(what, name=name):
                self.assertGreater(sum(name in t for t in texts.values()), 1)
                self.assertEqual({p: m for p, t in texts.items() for m in [near_misses(t, name)]
                                  if m}, {})


# The accounts the project's files name, by role: the CGI's user (its
# group too), nginx's workers' as the hosts run them, and OpenBSD's CGI
# user, which no test runs.
CGI_USER, SERVER_USER, OPENBSD_CGI_USER = system.CGI_USER, hosts.SERVER_USER, "www"
ACCOUNT = r"([a-z_][\w-]*)"
# Where each account stands (NAME), with the role of each.  The rows are
# read in order, each over what no row before it matched; the last, "as
# `NAME`", over whatever is left.  Every copy of the CGI's user stands in
# one, so that a copy renamed to any word is caught, not only a misspelt
# one.  A sentence that names another account needs a row of its own.
ACCOUNTS = (
    (r"\| `ZOZIR_CGI_GROUP` \| `NAME` \|", CGI_USER),
    (r"polkit grants NAME nothing", CGI_USER),
    (r"writable by the CGI's user \(`NAME`\)", OPENBSD_CGI_USER),
    (r"the CGI's (?:user|group) \(`?NAME`?\)", CGI_USER),
    (r"`NAME`'s group", CGI_USER),
    (r"(?:owned `|chown )root:NAME", CGI_USER),
    (r"root and `NAME` alone", CGI_USER),
    (r"directory `NAME` can write", CGI_USER),
    (r"that `NAME` can reach", CGI_USER),
    (r"`NAME` group may", CGI_USER),
    (r"group than `NAME`", CGI_USER),
    (r"dropping to `NAME`", CGI_USER),
    (r"# as NAME, from a copy", CGI_USER),
    (r"(?<![\w@])CGI_USER=NAME", CGI_USER),
    (r"--reuid=NAME --regid=NAME", CGI_USER, CGI_USER),
    # Within one block: the fence's backticks end it.
    (r"lighttpd opens its logs as NAME [^`]*? install -d -o NAME -g adm ", CGI_USER, CGI_USER),
    (r"install -d -o NAME -g NAME -m 07", CGI_USER, CGI_USER),
    (r"`user NAME NAME;`", SERVER_USER, CGI_USER),
    (r"\(`NAME` on Debian, `NAME` on OpenBSD\)", CGI_USER, OPENBSD_CGI_USER),
    (r"(?:whose workers run|anything else running) as `NAME`", SERVER_USER),
    (r"slowcgi runs the program as `NAME`", OPENBSD_CGI_USER),
    (r"as `User` \(`NAME`\)", CGI_USER),
    (r"\bas `NAME`", CGI_USER),
)


def accounts_named(text):
    """[(row, names, spans)] for each place text names accounts where a
    row of ACCOUNTS stands, a stretch of text read by the first row that
    matches it."""
    taken, found = [], []
    for row in ACCOUNTS:
        for m in re.finditer(row[0].replace("NAME", ACCOUNT), text):
            if not any(m.start() < end and start < m.end() for start, end in taken):
                taken.append(m.span())
                found.append((row, m.groups(), [m.span(i) for i in range(1, len(row))]))
    return found


def strings_of(test):
    """The string literals of a test's code (f-strings' literal parts
    among them): what it reads by, where a comment's words count for
    nothing."""
    with open(os.path.join(TESTS_DIR, test)) as f:
        tree = ast.parse(f.read())
    return [node.value for node in ast.walk(tree)
            if isinstance(node, ast.Constant) and isinstance(node.value, str)]


if __name__ == "__main__":
    run(sys.argv)
