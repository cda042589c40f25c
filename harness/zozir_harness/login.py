"""A password file for the authenticated variants, as the guide makes it:
bcrypt, readable by root and the CGI's group alone (the host reads it as
that user)."""

import os
import shutil
import subprocess

from . import system

# bcrypt's cost.  nginx and lighttpd check a password in their one event
# loop: at 12 (a quarter of a second each) a few clients guessing stalled
# every request of the server; at 5 a check takes a millisecond or two.
# The file is for root and the CGI's user alone, and a long random
# password, not the cost, is what keeps it from being guessed offline.
COST = 5


def make_htpasswd(path, user, password):
    # The password on standard input: every local user reads argv.  The
    # file is made for its owner alone, then opened to the CGI's group.
    subprocess.run(["htpasswd", "-ciB", "-C", str(COST), path, user], input=password.encode(),
                   check=True, capture_output=True, umask=0o077)
    if system.as_root():
        shutil.chown(path, "root", system.CGI_USER)
    os.chmod(path, 0o640)
    return path
