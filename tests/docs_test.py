"""Every @PLACEHOLDER@ in deploy/ is explained in the deployment guide."""

import os
import re
import sys

import render

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
deploy = os.path.join(SOURCE, "deploy")
used = set()
for name in os.listdir(deploy):
    if name.endswith(".conf"):
        with open(os.path.join(deploy, name)) as f:
            used |= set(render.PLACEHOLDER.findall(f.read()))
with open(os.path.join(SOURCE, "docs", "deployment.md")) as f:
    table = "\n".join(line for line in f if line.startswith("| `@"))
documented = set(re.findall(r"`@([A-Z_]+)@`", table))
missing = sorted(used - documented)
if missing or not used:
    sys.exit(f"not in the guide's placeholder table: {', '.join(missing) or '(none found)'}")
print(f"{len(used)} placeholders, all documented")
