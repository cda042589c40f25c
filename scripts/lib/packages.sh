# Debian packages the scripts need, and a way to get them.  Sourced, from
# the project's root.

# To build the launcher; to check it and run its tests (strace witnesses
# system calls; the browser and the web servers are the real hosts the
# tests drive; nghttp sends many pages on one HTTP/2 connection; openssl
# makes the hosts' certificates, ip their networks).
compile_packages="cmake g++ make"
# libsystemd's sd-bus: the systemd start, which the tests build too.
build_packages="$compile_packages pkgconf libsystemd-dev libgtest-dev clang-tidy cppcheck python3 pyflakes3 shellcheck"
test_packages="strace curl nghttp2-client apache2-utils chromium openssl iproute2"
# To measure it.
bench_packages="valgrind apache2-utils gnuplot-nox lighttpd"
# To package it; to test the package under systemd, in a container (polkit
# lets the CGI's user start rezad.service there).
package_packages="debhelper dpkg-dev lintian pkgconf libsystemd-dev"
bed_packages="systemd systemd-container dbus polkitd"

# The web servers, described in harness/zozir_harness/hosts.py: host_packages
# [HOST] names the packages of one host or of all.
host_packages() {
	scripts/lib/python -m zozir_harness.hosts packages "$@"
}

# The units enabled on a systemd machine: an install that enables more (a
# web server's, say) has them disabled again; the tests start their own
# servers on loopback instead.
enabled_units() {
	command -v systemctl >/dev/null || return 0
	systemctl list-unit-files --state=enabled --no-legend 2>/dev/null | awk '{ print $1 }'
	return 0
}

# need_packages PACKAGE...: installs the missing ones with apt-get as root,
# with no service started or left enabled by the install; otherwise prints
# the command to run as root and stops.
need_packages() {
	missing=
	for package in "$@"; do
		dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null |
		    grep -q '^install ok installed$' || missing="$missing $package"
	done
	[ -z "$missing" ] && return 0
	if [ "$(id -u)" -ne 0 ]; then
		echo "${0##*/}: missing Debian packages; as root, run:" >&2
		echo "  apt-get install -y$missing" >&2
		exit 1
	fi
	apt-get update
	before=$(enabled_units)
	policy=
	if [ ! -e /usr/sbin/policy-rc.d ]; then
		policy=/usr/sbin/policy-rc.d
		# Gone again however the install ends.
		trap 'rm -f "$policy"' EXIT
		trap 'exit 130' INT TERM
		printf '#!/bin/sh\n# scripts/lib/packages.sh: start nothing while installing\nexit 101\n' >"$policy"
		chmod 755 "$policy"
	fi
	# shellcheck disable=SC2086 # one word per package
	DEBIAN_FRONTEND=noninteractive apt-get install -y $missing || status=$?
	if [ -n "$policy" ]; then
		rm -f "$policy"
		trap - EXIT INT TERM
	fi
	for unit in $(enabled_units); do
		case " $(echo $before) " in
		*" $unit "*) ;;
		*) systemctl disable --quiet "$unit" 2>/dev/null || true ;;
		esac
	done
	return "${status:-0}"
}
