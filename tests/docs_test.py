"""What README and the manual page say the launcher answers, held against
the launcher's own output (tests/pages/, which the process tests hold
against the program): README's page block, its byte counts, the headings.

python3 docs_test.py, from CTest (ctest --test-dir build -L build).
"""

import os
import re
import sys
import unittest

from zozir_harness.hosts import SOURCE_DIR
from zozir_testing import pages
from zozir_testing.site import run

SUCCESS, FAILURE = pages.page("success.txt"), pages.page("failure.txt")
HEADER = SUCCESS[:SUCCESS.index(b"\r\n\r\n") + 4]


def read(path):
    with open(os.path.join(SOURCE_DIR, path)) as f:
        return f.read()


def heading(page):
    return re.search(rb"<H1>(.*)</H1>", page)[1].decode()


class Docs(unittest.TestCase):
    def test_readme_prints_the_page_and_counts_its_bytes(self):
        readme = read("README.md")
        block = re.search(r"^```\n(Content-type: .*?)^```$", readme, re.M | re.S)
        self.assertIsNotNone(block, "README prints no page")
        # Printed with the header's CR LF as line ends.
        self.assertEqual(block[1].encode(), SUCCESS.replace(b"\r\n", b"\n"))
        counts = re.search(r"That is (\d+) bytes: a (\d+)-byte header block ending in CR LF, "
                           r"then a (\w+)-line\s+document", readme)
        self.assertIsNotNone(counts, "README does not count the page's bytes")
        lines = SUCCESS[len(HEADER):].count(b"\n")
        self.assertEqual((int(counts[1]), int(counts[2]), counts[3]),
                         (len(SUCCESS), len(HEADER), NUMBERS[lines]))
        self.assertEqual(re.findall(r"gets the (\d+)-byte header block alone", readme),
                         [str(len(HEADER))])
        self.assertIn(f"the page says `<H1>{heading(FAILURE)}</H1>` instead", readme)

    def test_the_manual_page_names_the_header_and_both_headings(self):
        page = read("launcher/zozir_urevi.8.in")
        self.assertIn(f".Dq {HEADER.decode().split(chr(13))[0]}\n", page)
        self.assertIn(f"whose heading reads\n.Dq {heading(SUCCESS)} .\n", page)
        self.assertIn(f".Dq {heading(FAILURE)}\n", page)


NUMBERS = {6: "six", 7: "seven", 8: "eight"}


if __name__ == "__main__":
    run(sys.argv)
