# Debian packages the scripts need, and a way to get them.  Sourced.

# To build the launcher and run its tests (strace witnesses system calls;
# the web servers and the browser are the real hosts the tests drive).
build_packages="cmake g++ make libgtest-dev clang-tidy cppcheck"
test_packages="strace python3 curl lighttpd nginx fcgiwrap apache2 apache2-utils chromium"
# To measure it.
bench_packages="valgrind apache2-utils gnuplot-nox"

# need_packages PACKAGE...: installs the missing ones with apt-get as root;
# otherwise prints the exact command and stops.
need_packages() {
	missing=
	for package in "$@"; do
		dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null |
		    grep -q '^install ok installed$' || missing="$missing $package"
	done
	[ -z "$missing" ] && return 0
	if [ "$(id -u)" -ne 0 ]; then
		echo "${0##*/}: missing Debian packages; install them with:" >&2
		echo "  sudo apt-get install -y$missing" >&2
		exit 1
	fi
	apt-get update
	# shellcheck disable=SC2086 # one word per package
	DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
}
