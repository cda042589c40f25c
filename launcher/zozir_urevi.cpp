// zozir_urevi: a CGI program that starts the rezad daemon and tells the
// browser so.  Of what it is given it reads REQUEST_METHOD, since a HEAD
// request gets the header alone, and CONTENT_LENGTH and
// HTTP_TRANSFER_ENCODING, which say how long the request body is: the body
// (CONTENT_LENGTH bytes, or to end of file when a server streams a chunked
// one) is read and thrown away, since hosts break the response of a CGI that
// leaves it unread.  A body that ends before its declared length is a request
// the client never completed, and starts nothing.  The client's credentials
// are taken out of the environment, which the daemon otherwise inherits as
// it is.  Built with ZOZIR_SYSTEMD, it asks the package's starter for
// rezad.service instead where systemd runs (systemd_start.cpp).  Built
// with ZOZIR_REQUIRE_RULES, it starts nothing unless the web server's rules
// for its URL ran: they alone set ZOZIR_UREVI_RULES, so a server that
// serves the program without them (its rules switched off, Debian's
// /cgi-bin/ of every site) gets the failure page.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#ifdef ZOZIR_SYSTEMD
#include "systemd_start.h"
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

// A response to HEAD carries no body.  Most servers drop one, but a server
// that relays our output as it is would send it as the start of the next
// response on the connection.
bool is_head_request()
{
	const char *method = std::getenv("REQUEST_METHOD");
	return method != nullptr && std::strcmp(method, "HEAD") == 0;
}

// A body that a server passes on chunked as it comes, with a
// Transfer-Encoding and no CONTENT_LENGTH, lasts until end of file.
bool body_runs_to_end_of_file()
{
	const char *text = std::getenv("CONTENT_LENGTH");
	const char *coding = std::getenv("HTTP_TRANSFER_ENCODING");
	return (text == nullptr || *text == '\0') && coding != nullptr && *coding != '\0';
}

// CONTENT_LENGTH as a plain decimal number, else 0.  More digits than fit
// is more than can ever arrive.
size_t declared_body_length()
{
	const char *text = std::getenv("CONTENT_LENGTH");
	if (text == nullptr)
		return 0;
	size_t length = 0;
	for (const char *digit = text; *digit != '\0'; ++digit) {
		if (*digit < '0' || *digit > '9')
			return 0;
		const auto value = static_cast<size_t>(*digit - '0');
		if (length > (SIZE_MAX - value) / 10)
			return SIZE_MAX;
		length = length * 10 + value;
	}
	return length;
}

// Reads and drops up to want bytes of standard input; returns how many came
// before end of file (err 0) or an error (err its errno).
size_t drop_input(size_t want, int &err)
{
	static char buffer[65536];
	size_t taken = 0;
	err = 0;
	while (taken < want) {
		const ssize_t n = read(STDIN_FILENO, buffer, std::min(want - taken, sizeof buffer));
		if (n > 0) {
			taken += static_cast<size_t>(n);
		} else if (n == 0 || errno != EINTR) {
			err = n == 0 ? 0 : errno;
			break;
		}
	}
	return taken;
}

// Never past the declared length: what follows on standard input is not
// ours.  Returns false, having said so, when the body ends short of it:
// Apache runs us before the body has arrived, also for a client that goes
// away mid-body and for a body it refuses as too large.
bool discard_request_body()
{
	const bool to_end = body_runs_to_end_of_file();
	const size_t declared = to_end ? SIZE_MAX : declared_body_length();
	int err = 0;
	const size_t taken = drop_input(declared, err);
	if (taken == declared || (to_end && err == 0))
		return true;
	if (to_end)
		std::fprintf(stderr, "zozir_urevi: cannot read the request body after %zu bytes: %s\n",
		    taken, std::strerror(err));
	else
		std::fprintf(stderr, "zozir_urevi: request body ended after %zu of %s bytes%s%s\n",
		    taken, std::getenv("CONTENT_LENGTH"), err != 0 ? ": " : "",
		    err != 0 ? std::strerror(err) : "");
	return false;
}

// The daemon lives on with its environment readable; a password, a session
// cookie or a client-chosen proxy must not live on with it.
void remove_credentials()
{
	for (const char *name : {"HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION",
	    "HTTP_COOKIE", "HTTP_PROXY"})
		unsetenv(name);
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

#ifdef ZOZIR_REQUIRE_RULES
// A client's headers reach a CGI program as HTTP_*: this name is the
// server's alone.
bool rules_ran()
{
	const char *set = std::getenv("ZOZIR_UREVI_RULES");
	if (set != nullptr && std::strcmp(set, "on") == 0)
		return true;
	std::fputs("zozir_urevi: refused: served without its rules (ZOZIR_UREVI_RULES is not on)\n",
	    stderr);
	return false;
}
#endif

// The log before the page: a vanished client may end us with SIGPIPE.
bool launch()
{
	if (!discard_request_body())
		return false;
#ifdef ZOZIR_REQUIRE_RULES
	if (!rules_ran())
		return false;
#endif
	remove_credentials();
#ifdef ZOZIR_SYSTEMD
	// Never as the web server's child where systemd runs: its unit's
	// restart would end the daemon.
	if (systemd_runs())
		return start_through_systemd();
#endif
	const int err = start_daemon();
	if (err != 0)
		std::fprintf(stderr, "zozir_urevi: cannot start %s: %s\n", daemon_path,
		    std::strerror(err));
	return err == 0;
}

} // namespace

int main()
{
	write_header_block();
	const bool started = launch();
	if (!is_head_request())
		write_status_document(started ? "<H1>rezad running...</H1>"
		    : "<H1>rezad not started</H1>");
	std::fflush(stdout);
	return started ? 0 : 1;
}
