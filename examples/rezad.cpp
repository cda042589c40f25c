// rezad: an example of the daemon the launcher starts.
//
// The launcher hands over the web server's descriptors as they are, and a
// web server ends a CGI response only when every holder of the CGI's output
// has closed it.  So the first thing a daemon started this way must do is
// let go of them: everything above 2 closed, a new session, /dev/null on
// 0-2.  Every request starts one more of us, so only the first keeps
// running: the others find the lock taken, say so in the log and exit.
//
// Log lines: "SECONDS.NANOSECONDS rezad[PID] EVENT", EVENT one of
// "started", "already running (pid N)", "exiting".

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr const char *log_path = REZAD_LOG;
constexpr const char *lock_path = REZAD_LOCK;
constexpr unsigned lifetime = REZAD_LIFETIME;

// Where the system can list our descriptors, close those it lists;
// elsewhere, every number up to the limit.
void close_listed_descriptors()
{
	DIR *dir = opendir("/proc/self/fd");
	if (dir == nullptr)
		dir = opendir("/dev/fd");
	if (dir == nullptr) {
		struct rlimit limit {};
		const long max_fd = getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
		    limit.rlim_cur != RLIM_INFINITY
		    ? static_cast<long>(limit.rlim_cur) : sysconf(_SC_OPEN_MAX);
		for (long fd = 3; fd < max_fd; ++fd)
			close(static_cast<int>(fd));
		return;
	}
	const int listing = dirfd(dir);
	while (const struct dirent *entry = readdir(dir)) {
		char *end = nullptr;
		const long fd = std::strtol(entry->d_name, &end, 10);
		if (*end == '\0' && end != entry->d_name && fd > 2 && fd != listing)
			close(static_cast<int>(fd));
	}
	closedir(dir);
}

// fcgiwrap's socket, for one: nothing above 2 is ours.
void close_inherited_descriptors()
{
#if defined(HAVE_CLOSE_RANGE)
	if (close_range(3, ~0U, 0) == 0)
		return;
#elif defined(HAVE_CLOSEFROM)
	closefrom(3);
	return;
#endif
	close_listed_descriptors();
}

// While standard error is still the web server's, that is where a
// failure goes; after detaching, nobody would see it.  Ours alone, and
// never through a symlink: a lock that others can read-lock would pass for
// a running daemon, and a link could aim our writes anywhere.
int open_or_exit(const char *path, int flags)
{
	int fd = open(path, flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd == -1) {
		std::fprintf(stderr, "rezad: cannot open %s: %s\n", path, std::strerror(errno));
		std::exit(1);
	}
	// Off 0-2, which detaching replaces.
	if (fd <= 2) {
		const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
		if (high == -1) {
			std::fprintf(stderr, "rezad: cannot move %s off 0-2: %s\n", path,
			    std::strerror(errno));
			std::exit(1);
		}
		close(fd);
		fd = high;
	}
	return fd;
}

// A chroot may have no /dev/null; then the descriptors are just closed.
void release_standard_descriptors()
{
	const int null_fd = open("/dev/null", O_RDWR);
	for (int fd = 0; fd <= 2; ++fd) {
		if (null_fd == -1)
			close(fd);
		else if (null_fd != fd)
			dup2(null_fd, fd);
	}
	if (null_fd > 2)
		close(null_fd);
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
	release_standard_descriptors();
	reset_signals();
	// Off the web server's directory, so as not to hold it busy.
	if (chdir("/") == -1)
		std::exit(1);
}

// One write with O_APPEND: lines from concurrent daemons never mix.
void note(int log, const std::string &event)
{
	struct timespec now {};
	clock_gettime(CLOCK_REALTIME, &now);
	char stamp[64];
	std::snprintf(stamp, sizeof stamp, "%lld.%09ld rezad[%ld] ",
	    static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec),
	    static_cast<long>(getpid()));
	const std::string line = stamp + event + "\n";
	const ssize_t written = write(log, line.data(), line.size());
	static_cast<void>(written);
}

// True once this process holds the lock, which is ours until we exit;
// false when another does, with its pid in holder (0 if the system cannot
// say, as across pid namespaces).
bool take_lock(int lock, int log, pid_t &holder)
{
	for (;;) {
		struct flock want {};
		want.l_type = F_WRLCK;
		want.l_whence = SEEK_SET;
		if (fcntl(lock, F_SETLK, &want) == 0)
			return true;
		if (errno != EACCES && errno != EAGAIN) {
			note(log, std::string("cannot lock ") + lock_path + ": " + std::strerror(errno));
			std::exit(1);
		}
		struct flock held = want;
		if (fcntl(lock, F_GETLK, &held) == 0 && held.l_type != F_UNLCK) {
			holder = held.l_pid;
			return false;
		}
		// The holder let go in between: try again.
	}
}

} // namespace

int main()
{
	close_inherited_descriptors();
	const int log = open_or_exit(log_path, O_WRONLY | O_APPEND);
	const int lock = open_or_exit(lock_path, O_RDWR);
	detach();

	pid_t holder = 0;
	if (!take_lock(lock, log, holder)) {
		note(log, holder > 0 ? "already running (pid " + std::to_string(holder) + ")"
		    : std::string("already running"));
		return 0;
	}
	note(log, "started");
	for (unsigned left = lifetime; left > 0;)
		left = sleep(left);
	note(log, "exiting");
	return 0;
}
