/*
 * Runs one program in a controlled child process and gathers what it did: wait status, output,
 * unread input and the processes it left behind. run() opens every descriptor and builds the
 * argument arrays, forks, and lets the child set up signals, descriptors and directory before
 * execve. The parent meanwhile feeds a pipe if asked and reaps until no child is left, then reads
 * the output files. become_subreaper() has to come first, or orphaned descendants go elsewhere.
 * Separate helpers parse directories of "key value" files into records.
 */
#include "process_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runner {
namespace {

// Longer than any run takes on a loaded machine, shorter than CTest's limit.
constexpr auto time_limit = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string &what)
{
	throw std::system_error(errno, std::generic_category(), what);
}

int open_or_fail(const std::string &path, int flags)
{
	const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
	if (fd == -1)
		fail("open " + path);
	return fd;
}

// The result points into the given strings, so they must outlive it and stay unmodified. The
// closing null pointer is the end mark execve needs.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
	std::vector<char *> out;
	out.reserve(strings.size() + 1);
	for (auto &s : strings)
		out.push_back(s.data());
	out.push_back(nullptr);
	return out;
}

// dup2 onto itself would keep the close-on-exec flag.
void place_fd(int from, int to)
{
	if (from == to)
		fcntl(to, F_SETFD, 0);
	else
		dup2(from, to);
}

// In the forked child: only system calls from here on.
[[noreturn]] void exec_clean(const Launch &l, int in, int out, int err,
    int extra, const char *cwd, char *const argv[], char *const envp[])
{
	// Ignored signals stay ignored across execve, so without this reset the program would inherit
	// the SIGPIPE setting of become_subreaper().
	for (int sig = 1; sig < NSIG; ++sig)
		signal(sig, SIG_DFL);
	sigset_t mask;
	sigemptyset(&mask);
	for (int sig : l.blocked)
		sigaddset(&mask, sig);
	sigprocmask(SIG_SETMASK, &mask, nullptr);
	for (int sig : l.ignored)
		signal(sig, SIG_IGN);

	place_fd(in, 0);
	if (out == -1)
		close(1);
	else
		place_fd(out, 1);
	place_fd(err, 2);
	if (extra != -1)
		place_fd(extra, l.extra_fd);
	// Whatever the test process had open stays out of the child.
	if (l.extra_fd > 3)
		close_range(3, static_cast<unsigned>(l.extra_fd) - 1, 0);
	// With extra_fd 5 the two calls close 3 to 4 and 6 upwards. With 3 only 4 upwards is closed,
	// and with -1 everything from 3.
	close_range(static_cast<unsigned>(l.extra_fd >= 3 ? l.extra_fd + 1 : 3), ~0U, 0);

	umask(l.umask_value);
	// _exit skips the exit handlers and stdio buffers copied from the parent, which would
	// otherwise run or be flushed twice.
	if (chdir(cwd) == -1 || (l.new_session && setsid() == -1))
		_exit(125);
	execve(argv[0], argv, envp);
	_exit(125);
}

// Reaps the program and then whatever it left to us, until none is left.
// Past the time limit, our child is killed (it is unreaped, so its pid is
// still its own) and the run fails.
void reap_everything(Outcome &o)
{
	const auto deadline = std::chrono::steady_clock::now() + time_limit;
	for (;;) {
		int status = 0;
		// Waits for any child, so a child started elsewhere in this process would be counted as an
		// orphan. Zero means children remain but none has ended; -1 with ECHILD means none is
		// left.
		const pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid == -1 && errno == EINTR)
			continue;
		if (pid == -1)
			return;
		if (pid == o.pid)
			o.status = status;
		else if (pid > 0)
			o.orphans.push_back({pid, status});
		if (pid > 0)
			continue;
		if (std::chrono::steady_clock::now() > deadline) {
			if (o.status == -1)
				kill(o.pid, SIGKILL);
			throw std::runtime_error("the run did not end within the time limit");
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

} // namespace

void become_subreaper()
{
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
		fail("prctl(PR_SET_CHILD_SUBREAPER)");
	// A pipe's reader that stops early must fail our write, not end us.
	signal(SIGPIPE, SIG_IGN);
}

std::string make_workdir(const std::string &name)
{
	// mkdtemp overwrites the X characters in place, so templ itself becomes the created path.
	std::string templ = std::string(ZOZIR_TEST_WORK_ROOT) + "/" + name + "-XXXXXX";
	if (mkdtemp(templ.data()) == nullptr)
		fail("mkdtemp " + templ);
	return templ;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	// A file that cannot be opened gives an empty string, not an error.
	text << in.rdbuf();
	return text.str();
}

Outcome run(const Launch &l, const std::string &workdir)
{
	const std::string in_path = workdir + "/stdin";
	const std::string out_path = workdir + "/stdout";
	const std::string err_path = workdir + "/stderr";
	// The temporary stream is flushed and closed at the end of this statement, before the file is
	// opened for reading.
	std::ofstream(in_path, std::ios::binary) << l.input;

	int in = -1;
	int in_writer = -1;
	if (l.input_kind == Input::file) {
		in = open_or_fail(in_path, O_RDONLY);
	} else {
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) == -1)
			fail("pipe2");
		in = ends[0];
		in_writer = ends[1];
	}
	const int err = open_or_fail(err_path, O_WRONLY | O_CREAT | O_TRUNC);
	int out = -1;
	if (l.output == Output::file)
		out = open_or_fail(out_path, O_WRONLY | O_CREAT | O_TRUNC);
	else if (l.output == Output::full)
		out = open_or_fail("/dev/full", O_WRONLY);
	const int extra = l.extra_fd >= 0
	    ? open_or_fail(workdir + "/extra", O_WRONLY | O_CREAT | O_TRUNC) : -1;

	// A wrapper {"/bin/w", "-x"} with program "/bin/p" gives /bin/w -x /bin/p and then the
	// arguments; execve runs the first of these without a PATH search.
	std::vector<std::string> args = l.wrapper;
	args.push_back(l.program);
	args.insert(args.end(), l.args.begin(), l.args.end());
	std::vector<std::string> env = l.env;
	const auto argv = c_strings(args);
	const auto envp = c_strings(env);
	const std::string cwd = l.cwd.empty() ? workdir : l.cwd;

	Outcome o;
	fstat(in, &o.in);
	fstat(err, &o.err_file);
	if (out != -1)
		fstat(out, &o.out_file);

	// Everything that allocates is done before the fork, and the feeder thread starts after it.
	o.pid = fork();
	if (o.pid == -1)
		fail("fork");
	if (o.pid == 0)
		exec_clean(l, in, out, err, extra, cwd.c_str(), argv.data(), envp.data());

	// The writer blocks while the pipe is full; the reader may stop early.
	std::thread feeder;
	if (in_writer != -1)
		feeder = std::thread([&l, in_writer] {
			// A write may take only part of the data, so the loop resumes at done. Empty input
			// goes straight to the close, which lets the reader see end of file.
			for (size_t done = 0; done < l.input.size();) {
				const ssize_t n = write(in_writer, l.input.data() + done, l.input.size() - done);
				if (n <= 0)
					break;
				done += static_cast<size_t>(n);
			}
			close(in_writer);
		});

	try {
		reap_everything(o);
	} catch (...) {
		close(in); // the feeder's write fails, and it ends
		if (feeder.joinable())
			feeder.join();
		throw;
	}

	if (in_writer != -1) {
		// Whatever is left, the reader did not take.
		char buffer[65536];
		// This must precede the join: the feeder may still be blocked on a full pipe, and draining
		// lets it finish and close its end, which ends this loop.
		for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;)
			o.input_left.append(buffer, static_cast<size_t>(n));
		feeder.join();
	} else {
		// The child's stdin shares this open file's offset, so a program that read 10 bytes leaves
		// 10 here, including bytes it only buffered.
		o.input_offset = lseek(in, 0, SEEK_CUR);
	}
	for (int fd : {in, out, err, extra})
		if (fd != -1)
			close(fd);
	if (l.output == Output::file)
		o.out = read_file(out_path);
	o.err = read_file(err_path);
	return o;
}

std::vector<std::string> Record::all(const std::string &key) const
{
	std::vector<std::string> values;
	for (const auto &[k, v] : facts)
		if (k == key)
			values.push_back(v);
	return values;
}

std::string Record::one(const std::string &key) const
{
	// A missing key and a repeated key both throw.
	const auto values = all(key);
	if (values.size() != 1)
		throw std::runtime_error("record has " + std::to_string(values.size()) +
		    " values for " + key);
	return values.front();
}

std::vector<Record> read_records(const std::string &dir)
{
	std::vector<Record> records;
	// Directory order is unspecified, so callers cannot rely on the order of the records.
	for (const auto &entry : std::filesystem::directory_iterator(dir)) {
		if (entry.path().extension() == ".part")
			continue;
		Record r;
		std::istringstream text(read_file(entry.path()));
		for (std::string line; std::getline(text, line);) {
			// Only the first space splits: "arg a b" gives "arg" and "a b". A line without a space
			// becomes a key with an empty value.
			const auto space = line.find(' ');
			r.facts.emplace_back(line.substr(0, space),
			    space == std::string::npos ? "" : line.substr(space + 1));
		}
		records.push_back(std::move(r));
	}
	return records;
}

} // namespace runner
