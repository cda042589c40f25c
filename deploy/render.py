#!/usr/bin/env python3
"""render.py TEMPLATE OUTPUT NAME=VALUE...: writes a deploy/ template with
each @NAME@ filled in.  A placeholder left without a value is an error, so a
rendered file never reaches a server half filled.  The tests import it."""

import re
import sys


def render(template, values, dest):
    with open(template) as f:
        text = f.read()

    def value(match):
        if match[1] not in values:
            raise KeyError(f"{template}: no value for @{match[1]}@")
        return str(values[match[1]])

    with open(dest, "w") as f:
        f.write(re.sub(r"@([A-Z_]+)@", value, text))
    return dest


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: render.py TEMPLATE OUTPUT NAME=VALUE...")
    try:
        render(sys.argv[1], dict(arg.split("=", 1) for arg in sys.argv[3:]), sys.argv[2])
    except (KeyError, OSError, ValueError) as e:
        sys.exit(f"render.py: {e}")
