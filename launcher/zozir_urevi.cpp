// zozir_urevi: a CGI program that starts the rezad daemon and tells the
// browser so.  It reads nothing it is given: no arguments, no request, no
// environment (which it hands on to the daemon untouched).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#ifndef REZAD_PATH
#define REZAD_PATH "/home/ylsen/zivu_diz/rezad"
#endif

namespace {

constexpr const char *daemon_path = REZAD_PATH;

// Flushed before the fork, so the child starts with an empty buffer and a
// failed exec cannot send the header a second time.
void write_header_block()
{
	std::fputs("Content-type: text/html\r\n\r\n", stdout);
	std::fflush(stdout);
}

// One write per line: each line reaches the server before the next.
void write_status_document(const char *heading)
{
	const char *const lines[] = {
		"<HTML>",
		"<HEAD>",
		"</HEAD>",
		"<BODY BGCOLOR=\"WHITE\">",
		heading,
		"</BODY>",
		"</HTML>",
	};

	for (const char *line : lines) {
		std::fputs(line, stdout);
		std::fputc('\n', stdout);
		std::fflush(stdout);
	}
}

// Runs in the child.  On success the close-on-exec pipe closes by itself;
// on failure the parent learns why through it.
[[noreturn]] void exec_daemon(int report_fd)
{
	execl(daemon_path, daemon_path, static_cast<char *>(nullptr));

	const int err = errno;
	const ssize_t sent = write(report_fd, &err, sizeof err);
	static_cast<void>(sent);
	std::exit(err == ENOENT || err == ENOTDIR ? 127 : 126);
}

// End of file means the exec happened; anything else is why it did not.
int read_exec_result(int report_fd)
{
	int err = 0;
	const ssize_t n = read(report_fd, &err, sizeof err);
	if (n == 0)
		return 0;
	return n == -1 ? errno : err;
}

// Returns 0 once the daemon is executing, else the errno that stopped it.
// The daemon is never waited for.
int start_daemon()
{
	int report[2];
	if (pipe2(report, O_CLOEXEC) == -1)
		return errno;

	const pid_t pid = fork();
	if (pid == 0)
		exec_daemon(report[1]);
	const int fork_errno = errno; // before close() can change it

	close(report[1]);
	const int err = pid == -1 ? fork_errno : read_exec_result(report[0]);
	close(report[0]);
	return err;
}

} // namespace

int main()
{
	write_header_block();

	const int err = start_daemon();
	// The log first: a vanished client may end us with SIGPIPE.
	if (err != 0)
		std::fprintf(stderr, "zozir_urevi: cannot start %s: %s\n",
		    daemon_path, std::strerror(err));

	write_status_document(err == 0 ? "<H1>rezad running...</H1>"
	    : "<H1>rezad not started</H1>");
	std::fflush(stdout);
	return err == 0 ? 0 : 1;
}
