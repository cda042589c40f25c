// Stand-in daemon for the tests: writes down what it was started with and
// exits at once, so it holds no one's descriptors for long.
//
// The record goes to $ZOZIR_RECORD_DIR/<pid>, written under a temporary
// name and renamed, so a reader never sees half of it.  One fact per line:
//   arg <text> | env <text> | fd <n> <dev>:<ino> | fd <n> closed
//   open <n> | cwd <path> | umask <octal> | pgid <n> | sid <n>
//   ignored <signo> | blocked <signo>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_fd = 256;

std::string describe_fd(int fd)
{
	struct stat st {};
	if (fstat(fd, &st) == -1)
		return "closed";
	return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string record(char **argv)
{
	std::string out;
	// Descriptors first, before this process opens anything itself.
	for (int fd = 0; fd < max_fd; ++fd)
		if (fcntl(fd, F_GETFD) != -1)
			out += "open " + std::to_string(fd) + "\n";
	for (int fd = 0; fd <= 2; ++fd)
		out += "fd " + std::to_string(fd) + " " + describe_fd(fd) + "\n";
	for (char **arg = argv; *arg != nullptr; ++arg)
		out += std::string("arg ") + *arg + "\n";
	for (char **var = environ; *var != nullptr; ++var)
		out += std::string("env ") + *var + "\n";

	char cwd[4096];
	if (getcwd(cwd, sizeof cwd) != nullptr)
		out += std::string("cwd ") + cwd + "\n";
	const mode_t mask = umask(0);
	char octal[8];
	std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
	out += std::string("umask ") + octal + "\n";
	out += "pgid " + std::to_string(getpgrp()) + "\n";
	out += "sid " + std::to_string(getsid(0)) + "\n";

	sigset_t blocked;
	sigprocmask(SIG_BLOCK, nullptr, &blocked);
	for (int sig = 1; sig < NSIG; ++sig) {
		struct sigaction act {};
		if (sigaction(sig, nullptr, &act) == 0 && act.sa_handler == SIG_IGN)
			out += "ignored " + std::to_string(sig) + "\n";
		if (sigismember(&blocked, sig) == 1)
			out += "blocked " + std::to_string(sig) + "\n";
	}
	return out;
}

} // namespace

int main(int /*argc*/, char **argv)
{
	const std::string text = record(argv);
	const char *dir = std::getenv("ZOZIR_RECORD_DIR");
	if (dir == nullptr)
		return 2;

	const std::string final_name = std::string(dir) + "/" + std::to_string(getpid());
	const std::string temp_name = final_name + ".part";
	std::FILE *f = std::fopen(temp_name.c_str(), "w");
	if (f == nullptr)
		return 2;
	const bool written = std::fputs(text.c_str(), f) >= 0;
	if (std::fclose(f) != 0 || !written)
		return 2;
	return std::rename(temp_name.c_str(), final_name.c_str()) == 0 ? 0 : 2;
}
