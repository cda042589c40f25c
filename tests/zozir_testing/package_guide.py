"""docs/package.md as the package test runs it: its blocks by their
comments, a server's part of a block, and the edits of a server's
configuration that its Debian row lists."""

import os
import re

from . import docs, servers

PACKAGE_GUIDE = "docs/package.md"


def package_block(marker):
    """The block after <!-- marker --> in the package's guide."""
    return docs.block(PACKAGE_GUIDE, marker)


def section(block, word):
    """The lines of block from the comment that begins "# WORD" up to the
    comment that begins another server's part."""
    lines, inside = [], False
    for line in block.splitlines():
        starts = re.match(r"# (\w+)\b", line)
        if starts and starts[1] in {s.debian.word for s in servers.SERVERS.values()}:
            inside = starts[1] == word
        if inside:
            lines.append(line)
    if not lines:
        raise AssertionError(f"{PACKAGE_GUIDE}'s block has no part for {word}:\n{block}")
    return "\n".join(lines) + "\n"


def edit(path, *substitutions):
    """Each (pattern, replacement) must match at least once."""
    with open(path) as f:
        text = f.read()
    for pattern, replacement in substitutions:
        text, count = re.subn(pattern, replacement, text, flags=re.M)
        if not count:
            raise AssertionError(f"{path}: nothing matches {pattern!r}")
    if os.path.islink(path):
        os.remove(path)
    with open(path, "w") as f:
        f.write(text)


def edit_all(edits):
    """A Debian row's edits, if any: (PATH, ((PATTERN, REPLACEMENT), ...))."""
    for path, substitutions in edits or ():
        edit(path, *substitutions)


def cgi_at_once(server):
    """How many CGI programs server runs at once as the guide's server
    steps set it up, or None: as many as come."""
    pattern = server.debian.cgi_at_once_pattern
    if pattern is None:
        return None
    return int(re.search(pattern, section(package_block("server steps"), server.debian.word))[1])
