"""A systemd test bed: this machine's own installed system booted under
systemd in a container, over an overlay of /, with a network of its own
(loopback alone), so that what runs inside (dpkg, /etc, units, servers on
port 80) changes nothing outside.  Root and Linux only.

    bed = Bed(shared=(SOURCE_DIR,))
    try:
        bed.start()
        bed.run("systemctl is-system-running")
    finally:
        bed.stop()
"""

import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time

from .system import SYSTEM_PATH, as_root, make_dir, read_text
from .processes import children, clean_command, exited

# Debian's images for containers often carry one; a machine as Debian
# installs it has none, and its package scripts start what they install.
POLICY_RC = "usr/sbin/policy-rc.d"
BOOT_TIMEOUT = 180


class Unavailable(Exception):
    """Why there can be no bed here."""


def why_not():
    """Why no bed can run here, or None."""
    if not as_root():
        return "needs root: boots this machine's system in a container"
    if not shutil.which("systemd-nspawn", path=SYSTEM_PATH):
        return "install systemd-container (systemd-nspawn missing)"
    if not os.path.exists("/lib/systemd/systemd"):
        return "install systemd"
    return None


class Bed:
    """shared: directories of this machine that the bed sees as they are,
    wherever they are (under /tmp, which is nspawn's own tmpfs there, or on
    a file system that the overlay of / does not hold).  before_boot: what
    to change in the bed's root before it boots, changing nothing outside."""

    def __init__(self, *, shared=(), before_boot=None):
        # Out of every shared tree: the overlay's root must not be inside
        # what it binds.
        self.top = tempfile.mkdtemp(prefix="zozir-bed-", dir="/var/tmp")
        self.shared = [d for d in map(os.path.realpath, shared)
                       if not any(d != o and d.startswith(o + "/")
                                  for o in map(os.path.realpath, shared))]
        self.before_boot = before_boot  # called with the bed's root, mounted
        self.root = os.path.join(self.top, "root")
        self.log = os.path.join(self.top, "nspawn.log")
        self.nspawn = None
        self.leader = None  # the container's init, as a pidfd and a pid
        self.mounts = []  # unmounted in reverse

    def start(self):
        """Boots the bed, with nothing on port 80 or 443; raises Unavailable
        where the kernel refuses."""
        make_dir(self.root)
        done = self.mount_overlay(self.top)
        if done.returncode != 0:
            # / may be a file system that cannot hold an overlay's upper
            # layer (an overlay itself, in some containers): memory can.
            changes = make_dir(os.path.join(self.top, "changes"))
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", changes],
                           check=True, capture_output=True)
            self.mounts.append(changes)
            retried = self.mount_overlay(changes)
            if retried.returncode != 0:
                raise Unavailable(f"no overlay of /: {done.stderr.strip()}; over tmpfs: "
                                  f"{retried.stderr.strip()}")
        self.mounts.append(self.root)
        policy = os.path.join(self.root, POLICY_RC)
        if os.path.lexists(policy):
            os.remove(policy)
        if self.before_boot:
            self.before_boot(self.root)
        name = "zozir-bed-" + secrets.token_hex(4)
        with open(self.log, "ab") as out:
            self.nspawn = subprocess.Popen(
                clean_command(["systemd-nspawn", "--quiet", "--boot", "--private-network",
                       "--register=no", "--keep-unit", "--link-journal=no",
                       f"--machine={name}", "--console=passive",
                       *(f"--bind={d}" for d in self.shared),
                       "-D", self.root]),
                env={"PATH": SYSTEM_PATH}, stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT, start_new_session=True)
        self.leader = self.find_leader()
        self.wait_for_boot()
        self.run(FREE_WEB_PORTS)

    def mount_overlay(self, where):
        upper, work = (make_dir(os.path.join(where, d)) for d in ("upper", "work"))
        return subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                               f"lowerdir=/,upperdir={upper},workdir={work}", self.root],
                              capture_output=True, text=True)

    def wait_for_boot(self):
        """Until systemd says the boot is over; asked again while its bus is
        not up yet."""
        deadline = time.monotonic() + BOOT_TIMEOUT
        while True:
            done = self.run("systemctl is-system-running --wait", check=False,
                            timeout=BOOT_TIMEOUT)
            state = done.stdout.strip()
            if state in ("running", "degraded"):
                return
            if time.monotonic() > deadline or exited(self.nspawn):
                raise Unavailable(f"the bed did not boot ({state or done.stderr.strip()}): "
                                  + read_text(self.log)[-2000:])
            time.sleep(0.2)

    def find_leader(self):
        """The container's init: our nspawn's child that runs systemd."""
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            if exited(self.nspawn):
                raise Unavailable(f"systemd-nspawn exited: {read_text(self.log)[-2000:]}")
            for pid in children(self.nspawn.pid):
                try:
                    fd = os.pidfd_open(pid)
                except ProcessLookupError:
                    continue
                # Still nspawn's child once the pidfd is ours: the pid is it.
                if pid in children(self.nspawn.pid) and comm(pid) == "systemd":
                    return fd, pid
                os.close(fd)
            time.sleep(0.1)
        raise Unavailable("the container's init did not start")

    def command(self, argv, cwd="/"):
        """argv, to run inside the bed, in all of its namespaces, in cwd
        (there, a path of this machine's own)."""
        # nsenter's --wd would keep this side's directory, which the bed's
        # root cannot name.
        return ["nsenter", f"--target={self.leader[1]}", "--all", "env", "-C", cwd, *argv]

    def run(self, script, check=True, timeout=300, env=None, **kwargs):
        """bash -euc script inside the bed: its CompletedProcess, output as text."""
        done = subprocess.run(self.command(["bash", "-euc", script]),
                              env={"PATH": SYSTEM_PATH, "LANG": "C.UTF-8", **(env or {})},
                              capture_output=True, text=True, timeout=timeout, **kwargs)
        if check and done.returncode != 0:
            raise AssertionError(f"in the bed, {script!r} exited with {done.returncode}:\n"
                                 f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
        return done

    def stop(self):
        """Powered off (killed if it will not go), unmounted and removed."""
        if self.nspawn is not None and not exited(self.nspawn):
            # nspawn asks the container's systemd to power off.
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(timeout=90)
            except subprocess.TimeoutExpired:
                if self.leader:
                    signal.pidfd_send_signal(self.leader[0], signal.SIGKILL)
                self.nspawn.kill()
                self.nspawn.wait()
        if self.leader:
            os.close(self.leader[0])
            self.leader = None
        # A mount still busy (a process of the bed's not yet gone) is
        # detached lazily: what the bed ran has its result already.
        while self.mounts:
            where = self.mounts.pop()
            if subprocess.run(["umount", where], capture_output=True).returncode != 0:
                subprocess.run(["umount", "--lazy", where], capture_output=True)
        shutil.rmtree(self.top, ignore_errors=True)


# Whatever else holds port 80 or 443 once the bed has booted (another web
# server this machine enables, a socket unit), stopped.  What a stopped unit
# leaves listening (where systemd cannot kill a cgroup, as under cgroup v1
# in a container) is ended, a process of the bed's own, and said; what
# still holds one then is named, as the bed's failure.
FREE_WEB_PORTS = r"""
for port in 80 443; do
	for unit in $(systemctl list-sockets --all --no-legend --plain |
	    awk -v port=":$port" 'substr($1, length($1) - length(port) + 1) == port { print $2 }'); do
		systemctl stop "$unit"
	done
	for pid in $(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
		unit=$(ps -o unit= -p "$pid" | tr -d ' ')
		case $unit in
		*.service | *.socket) systemctl stop "$unit" ;;
		esac
	done
done
# A stopped unit's last processes may take a while to let go.
wait_free() {
	for _ in $(seq "$1"); do
		held=$(ss -Hltnp '( sport = :80 or sport = :443 )')
		[ -z "$held" ] && return 0
		sleep 0.1
	done
	return 1
}
if ! wait_free 200; then
	# ss lists the bed's processes alone: its namespace's.
	pids=$(echo "$held" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u)
	echo "the bed ends what outlived its unit on port 80 or 443" \
	    "(systemd could not kill it): $held" >&2
	[ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
	if ! wait_free 100; then
		echo "the bed's failure, not the package's: port 80 or 443 is still held: $held" >&2
		exit 1
	fi
fi
"""


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


# Inside the bed.

def spawn_failures(unit):
    """How often systemd has failed to spawn a process of unit so far
    (219/CGROUP: "Failed to attach to cgroup"), as systemd in a container
    on cgroup v1 does now and then, more often under load: the bed's
    fault, which the launcher's page tells truly, and which a check that
    wants a start allows for."""
    journal = subprocess.run(["journalctl", "-q", "-o", "cat", "-u", unit],
                             capture_output=True, text=True, check=True).stdout
    return journal.count("status=219/CGROUP")


def spawn_failed_since(unit, failures, timeout=2):
    """Whether systemd fails to spawn a process of unit within timeout
    seconds, or has since it had failures of them."""
    deadline = time.monotonic() + timeout
    while spawn_failures(unit) <= failures:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True
