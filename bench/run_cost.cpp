// run_cost RUNS PROGRAM...: runs each program RUNS times, alternating
// (A B C, C B A, ...), the way a web server runs a CGI: from a clean state, output
// to /dev/null, until the program and the daemon it started have both ended.
// Prints, per program, the median wall time per run, the median of the
// per-round ratios to the first program, the median peak RSS and its ratio
// to the first program's, and the median count of minor page faults.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Sample {
	double seconds;
	long max_rss_kib;
	long minor_faults;
};

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	const size_t n = v.size();
	return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void die(const char *what)
{
	std::perror(what);
	std::exit(1);
}

Sample run_once(const char *program)
{
	posix_spawn_file_actions_t files;
	posix_spawn_file_actions_init(&files);
	posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t none;
	sigset_t all;
	sigemptyset(&none);
	sigfillset(&all);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &all);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

	char *argv[] = {const_cast<char *>(program), nullptr};
	const auto start = std::chrono::steady_clock::now();
	pid_t pid = 0;
	if (posix_spawn(&pid, program, &files, &attr, argv, environ) != 0)
		die(program);

	// The program, then the daemon it left to us as subreaper.
	Sample s{0, 0, 0};
	for (int left = 2; left > 0; --left) {
		int status = 0;
		struct rusage usage {};
		const pid_t done = wait4(-1, &status, 0, &usage);
		if (done == -1)
			die("wait4");
		if (done == pid) {
			s.max_rss_kib = usage.ru_maxrss;
			s.minor_faults = usage.ru_minflt;
		}
	}
	s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(&files);
	return s;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: run_cost RUNS PROGRAM...\n");
		return 2;
	}
	char *end = nullptr;
	const long runs = std::strtol(argv[1], &end, 10);
	if (*end != '\0' || runs < 1 || runs > 1000000) {
		std::fprintf(stderr, "run_cost: RUNS must be a number from 1 to 1000000\n");
		return 2;
	}
	const std::vector<const char *> programs(argv + 2, argv + argc);
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
		die("prctl");

	std::vector<std::vector<double>> seconds(programs.size());
	std::vector<std::vector<double>> ratios(programs.size());
	std::vector<std::vector<double>> rss(programs.size());
	std::vector<std::vector<double>> faults(programs.size());
	// Every other round runs the programs in reverse, so that running first
	// or after a particular program favours none of them.
	const size_t n = programs.size();
	for (long round = 0; round < runs; ++round) {
		for (size_t i = 0; i < n; ++i) {
			const size_t p = round % 2 == 0 ? i : n - 1 - i;
			const Sample s = run_once(programs[p]);
			seconds[p].push_back(s.seconds);
			rss[p].push_back(static_cast<double>(s.max_rss_kib));
			faults[p].push_back(static_cast<double>(s.minor_faults));
		}
		for (size_t p = 0; p < n; ++p)
			ratios[p].push_back(seconds[p].back() / seconds[0].back());
	}

	std::printf("| program | runs | median wall per run (us) | wall ratio (median per round) "
	    "| median peak RSS (KiB) | RSS ratio | median minor faults |\n"
	    "|---|---|---|---|---|---|---|\n");
	for (size_t p = 0; p < programs.size(); ++p)
		std::printf("| %s | %ld | %.1f | %.3f | %.0f | %.3f | %.0f |\n", programs[p], runs,
		    median(seconds[p]) * 1e6, median(ratios[p]), median(rss[p]),
		    median(rss[p]) / median(rss[0]), median(faults[p]));
	return 0;
}
