#!/usr/bin/env python3
"""render.py TEMPLATE OUTPUT NAME=VALUE...: writes a deploy/ template with
each @NAME@ filled in.  A placeholder left without a value is an error, so a
rendered file never reaches a server half filled; the file is written beside
OUTPUT and renamed over it, so a failure leaves the old one as it was.  The
tests import it."""

import os
import re
import sys
import tempfile

PLACEHOLDER = re.compile(r"@([A-Z_]+)@")


class MissingValues(Exception):
    """Placeholders of a template that were given no value."""


def render(template, values, dest):
    with open(template) as f:
        text = f.read()
    missing = sorted(set(PLACEHOLDER.findall(text)) - set(values))
    if missing:
        raise MissingValues(f"{template}: no value for "
                            + ", ".join(f"@{name}@" for name in missing))
    text = PLACEHOLDER.sub(lambda match: str(values[match[1]]), text)
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(dest)),
                                prefix=os.path.basename(dest) + ".")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(temp, 0o644)
        os.replace(temp, dest)
    except BaseException:
        os.unlink(temp)
        raise
    return dest


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: render.py TEMPLATE OUTPUT NAME=VALUE...")
    try:
        render(sys.argv[1], dict(arg.split("=", 1) for arg in sys.argv[3:]), sys.argv[2])
    except (MissingValues, OSError, ValueError) as e:
        sys.exit(f"render.py: {e}")
