// zozir_urevi: a CGI program that starts the rezad daemon and tells the
// browser so.  Of what it is given it reads REQUEST_METHOD, since a HEAD
// request gets the header alone, and CONTENT_LENGTH and
// HTTP_TRANSFER_ENCODING, which say how long the request body is: the body
// (CONTENT_LENGTH bytes, or to end of file when a server streams a chunked
// one) is read and thrown away, since hosts break the response of a CGI that
// leaves it unread.  The client's credentials are taken out of the
// environment, which the daemon otherwise inherits as it is.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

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

// CONTENT_LENGTH as a plain decimal number, else 0.  More digits than fit
// mean "until end of file", and so does a body that a server passes on
// chunked as it comes, with a Transfer-Encoding and no CONTENT_LENGTH.
size_t declared_body_length()
{
	const char *text = std::getenv("CONTENT_LENGTH");
	if (text == nullptr || *text == '\0') {
		const char *coding = std::getenv("HTTP_TRANSFER_ENCODING");
		return coding != nullptr && *coding != '\0' ? SIZE_MAX : 0;
	}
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

// Never past the declared length: what follows on standard input is not
// ours.  End of file or an error ends it early.
void discard_request_body()
{
	static char buffer[65536];
	for (size_t left = declared_body_length(); left > 0;) {
		const ssize_t n = read(STDIN_FILENO, buffer, std::min(left, sizeof buffer));
		if (n > 0)
			left -= static_cast<size_t>(n);
		else if (n == 0 || errno != EINTR)
			break;
	}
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

} // namespace

int main()
{
	write_header_block();
	discard_request_body();
	remove_credentials();

	const int err = start_daemon();
	// The log first: a vanished client may end us with SIGPIPE.
	if (err != 0)
		std::fprintf(stderr, "zozir_urevi: cannot start %s: %s\n",
		    daemon_path, std::strerror(err));

	if (!is_head_request())
		write_status_document(err == 0 ? "<H1>rezad running...</H1>"
		    : "<H1>rezad not started</H1>");
	std::fflush(stdout);
	return err == 0 ? 0 : 1;
}
