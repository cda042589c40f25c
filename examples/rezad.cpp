// rezad: an example of the daemon the launcher starts.
//
// The launcher hands over the web server's descriptors as they are, and a
// web server ends a CGI response only when every holder of the CGI's output
// has closed it.  So the first thing a daemon started this way must do is
// let go of them: a new session, /dev/null on 0-2, everything else closed.
// Then this one notes that it started, stays up for a while, and exits.

#include <csignal>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#ifndef REZAD_LOG
#define REZAD_LOG "/var/log/rezad.log"
#endif
#ifndef REZAD_LIFETIME
#define REZAD_LIFETIME 60
#endif

namespace {

// A chroot may have no /dev/null; then the descriptors are just closed.
void release_web_server_descriptors()
{
	const int null_fd = open("/dev/null", O_RDWR);
	for (int fd = 0; fd <= 2; ++fd) {
		if (null_fd == -1)
			close(fd);
		else if (null_fd != fd)
			dup2(null_fd, fd);
	}

	struct rlimit limit {};
	const int max_fd = getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
	    limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536
	    ? static_cast<int>(limit.rlim_cur) : 65536;
	for (int fd = 3; fd < max_fd; ++fd)
		close(fd);
}

// Whatever the web server ignored or blocked is not ours to keep.
void reset_signals()
{
	for (int sig = 1; sig < NSIG; ++sig)
		signal(sig, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

void detach()
{
	setsid();
	release_web_server_descriptors();
	reset_signals();
	// Off the web server's directory, so as not to hold it busy.
	if (chdir("/") == -1)
		_exit(1);
}

void note(const char *event)
{
	const int log = open(REZAD_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (log == -1)
		return;
	char line[128];
	const int len = std::snprintf(line, sizeof line, "%lld rezad[%ld] %s\n",
	    static_cast<long long>(std::time(nullptr)), static_cast<long>(getpid()), event);
	// One write with O_APPEND: lines from concurrent daemons never mix.
	if (len > 0) {
		const ssize_t written = write(log, line, static_cast<size_t>(len));
		static_cast<void>(written);
	}
	close(log);
}

} // namespace

int main()
{
	detach();
	note("started");
	for (unsigned left = REZAD_LIFETIME; left > 0;)
		left = sleep(left);
	note("exiting");
	return 0;
}
