"""The fenced blocks of README and docs/: each follows a comment that
says what it is, <!-- WHAT -->, and a test reads it by that comment, or
the comment says it is an example."""

import os
import re

from zozir_harness.system import SOURCE_DIR

MARKED = re.compile(r"^<!-- (.*?) -->\n```\n(.*?)^```$", re.M | re.S)
FENCE = re.compile(r"^```", re.M)
# Where the docs are, from the source tree's root.
FILES = ("README.md", *sorted(os.path.join("docs", name)
                              for name in os.listdir(os.path.join(SOURCE_DIR, "docs"))
                              if name.endswith(".md")))


def read(path):
    """A file of the source tree, by its path from the root."""
    with open(os.path.join(SOURCE_DIR, path)) as f:
        return f.read()


def marked(path):
    """[(what the comment says, the block's text)] of path."""
    return MARKED.findall(read(path))


def block(path, what):
    """The text of the one block of path that follows <!-- WHAT -->."""
    found = [text for said, text in marked(path) if said == what]
    if len(found) != 1:
        raise AssertionError(f"{path} has {len(found)} blocks after <!-- {what} -->, not one")
    return found[0]
