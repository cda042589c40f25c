"""A deploy/ template with each @NAME@ filled in.  A placeholder left
without a value is an error, so a rendered file never reaches a server half
filled; the file is written beside its destination and renamed over it, so
a failure leaves the old one as it was."""

import os
import re
import sys
import tempfile

PLACEHOLDER = re.compile(r"@([A-Z_]+)@")


class MissingValues(Exception):
    """Placeholders of a template that were given no value."""


def fill(text, values, source):
    """text with each @NAME@ replaced by values[NAME]; source names the
    text in the error when a value is missing."""
    missing = sorted(set(PLACEHOLDER.findall(text)) - set(values))
    if missing:
        raise MissingValues(f"{source}: no value for "
                            + ", ".join(f"@{name}@" for name in missing))
    return PLACEHOLDER.sub(lambda match: str(values[match[1]]), text)


def render(template, values, dest):
    with open(template) as f:
        text = fill(f.read(), values, template)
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


def main(argv):
    """deploy/render.py TEMPLATE OUTPUT NAME=VALUE..."""
    if len(argv) < 2:
        print("usage: render.py TEMPLATE OUTPUT NAME=VALUE...", file=sys.stderr)
        return 2
    try:
        render(argv[0], dict(arg.split("=", 1) for arg in argv[2:]), argv[1])
    except (MissingValues, OSError, ValueError) as e:
        print(f"render.py: {e}", file=sys.stderr)
        return 1
    return 0
