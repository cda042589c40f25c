#!/usr/bin/env python3
"""render.py TEMPLATE OUTPUT NAME=VALUE...: writes a deploy/ template with
each @NAME@ filled in; see zozir_deploy/templates.py."""

import sys

from zozir_deploy.templates import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
