// The start of rezad where systemd runs: rezad.service, the admin's unit,
// so that the daemon runs out of the web server's cgroup and sandbox.  The
// CGI's user may do one thing for it: connect to the socket of the
// package's starter (zozir_urevi_starter), the one that asks systemd, and
// read the line it answers, "running" or why not.  No bus, no library: a
// connect and a line, within the bound whatever the starter does.  Built
// with ZOZIR_SYSTEMD.

#include "systemd_start.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *starter_socket = ZOZIR_STARTER_SOCKET;
constexpr const char *unit = ZOZIR_DAEMON_UNIT;
constexpr int start_bound_seconds = ZOZIR_START_BOUND_SECONDS;
constexpr const char *running = "running";

static_assert(sizeof ZOZIR_STARTER_SOCKET <= sizeof(sockaddr_un::sun_path),
    "ZOZIR_STARTER_SOCKET is too long for a socket's address");

struct timespec now()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t;
}

// Milliseconds left until deadline, at least 0.
int ms_until(const struct timespec &deadline)
{
	const struct timespec t = now();
	const long long ms = (deadline.tv_sec - t.tv_sec) * 1000LL +
	    (deadline.tv_nsec - t.tv_nsec) / 1000000;
	return ms > 0 ? static_cast<int>(ms) : 0;
}

// A full queue at the door (anyone of the CGI's group may fill it) is
// waited out until the deadline: Linux bounds a blocking connect of a unix
// socket by its send timeout.  -2 where the deadline came first.
int connect_to_starter(const struct timespec &deadline)
{
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd == -1)
		return -1;
	sockaddr_un address {};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, starter_socket, sizeof ZOZIR_STARTER_SOCKET);
	int r = -1;
	for (int ms = ms_until(deadline); ms > 0; ms = ms_until(deadline)) {
		const struct timeval bound {ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
		if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == -1)
			break;
		r = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
		if (r == 0 || (errno != EINTR && errno != EAGAIN))
			break;
	}
	if (r == 0)
		return fd;
	const int err = errno;
	close(fd);
	errno = err;
	return err == EAGAIN || err == EINTR ? -2 : -1;
}

// Reads the answer's line into line (NUL-terminated, without its LF):
// 1 once it is whole, 0 where the starter closed or wrote too much without
// one, -1 past the deadline.
int read_answer(int fd, const struct timespec &deadline, char *line, size_t size)
{
	size_t got = 0;
	for (;;) {
		pollfd p {fd, POLLIN, 0};
		const int ready = poll(&p, 1, ms_until(deadline));
		if (ready == 0)
			return -1;
		if (ready == -1 && errno == EINTR)
			continue;
		const ssize_t n = ready == -1 ? -1 : read(fd, line + got, size - 1 - got);
		if (n == -1 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0) {
			line[got] = '\0';
			return 0;
		}
		got += static_cast<size_t>(n);
		line[got] = '\0';
		if (char *end = std::strchr(line, '\n')) {
			*end = '\0';
			return 1;
		}
		if (got == size - 1)
			return 0;
	}
}

// Only printable ASCII reaches the server's log.
void make_printable(char *text)
{
	for (char *c = text; *c != '\0'; ++c)
		if (*c < 0x20 || *c > 0x7e)
			*c = '?';
}

} // namespace

bool systemd_runs()
{
	struct stat st {};
	return lstat(ZOZIR_SYSTEMD_MARKER, &st) == 0 && S_ISDIR(st.st_mode);
}

bool start_through_systemd()
{
	struct timespec deadline = now();
	deadline.tv_sec += start_bound_seconds;
	const int fd = connect_to_starter(deadline);
	if (fd == -1) {
		std::fprintf(stderr, "zozir_urevi: cannot reach the starter at %s: %s\n",
		    starter_socket, std::strerror(errno));
		return false;
	}
	char line[512] = "";
	const int r = fd == -2 ? -1 : read_answer(fd, deadline, line, sizeof line);
	if (fd >= 0)
		close(fd);
	if (r == 1 && std::strcmp(line, running) == 0)
		return true;
	make_printable(line);
	if (r == 1)
		std::fprintf(stderr, "zozir_urevi: %s\n", line);
	else if (r == 0)
		std::fprintf(stderr, "zozir_urevi: the starter ended its answer unfinished: \"%s\"\n",
		    line);
	else
		std::fprintf(stderr, "zozir_urevi: %s: not started within %d s\n", unit,
		    start_bound_seconds);
	return false;
}
