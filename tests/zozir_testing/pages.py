"""What the launcher answers: its pages as the process tests hold them
(tests/pages/), their documents, and the heading a browser shows."""

import os
import re

# The launcher's whole output on success and on failure, as the docs print
# it: tests/pages/.
PAGES_DIR = os.path.join(os.path.dirname(__file__), "..", "pages")


def page_file(name):
    """A page as the process tests hold it: its header and document."""
    with open(os.path.join(PAGES_DIR, name), "rb") as f:
        return f.read()


SUCCESS_DOCUMENT = page_file("success.txt").partition(b"\r\n\r\n")[2]
FAILURE_DOCUMENT = page_file("failure.txt").partition(b"\r\n\r\n")[2]
# The success page's heading, as a browser's DOM has it.
HEADING = re.search(rb"<H1>(.*)</H1>", SUCCESS_DOCUMENT)[1].decode()
HEADING_IN_DOM = f"<h1>{HEADING}</h1>"
