// Runs a program the way a web server would, from a process state that the
// test sets itself, and collects everything that program leaves behind.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace runner {

enum class Output { file, closed, full };
enum class Input { file, pipe };

struct Launch {
	std::string program;
	std::vector<std::string> args;   // after argument zero
	std::vector<std::string> env;    // the whole environment
	std::string input;               // standard input
	Input input_kind = Input::file;  // a pipe is closed after the input
	Output output = Output::file;
	std::string cwd;                 // empty: the work directory
	mode_t umask_value = 022;
	std::vector<int> ignored;        // signals set to SIG_IGN
	std::vector<int> blocked;        // signals in the mask
	int extra_fd = -1;               // left open on a file, if >= 0
	bool new_session = false;
	std::vector<std::string> wrapper; // run as wrapper... program args...
};

struct Exit {
	pid_t pid;
	int status; // as from waitpid
};

struct Outcome {
	int status = -1; // the program's, as from waitpid
	std::string out;
	std::string err;
	std::vector<Exit> orphans; // descendants reparented to us and reaped
	off_t input_offset = -1;   // where a file on standard input stood afterwards
	std::string input_left;    // what nobody read from a pipe on standard input
	struct stat in {}, out_file {}, err_file {};
	pid_t pid = -1;
};

// Makes this process the reaper of its orphaned descendants.
void become_subreaper();

// A fresh directory for one test, removed by nobody: it is in the build tree
// or the temporary directory, small, and useful after a failure.
std::string make_workdir(const std::string &name);

// Fails the test (throws) if the program and what it left have not all
// ended within the time limit.
Outcome run(const Launch &launch, const std::string &workdir);

std::string read_file(const std::string &path);

// What the recording daemon wrote down, one record per started daemon.
struct Record {
	std::vector<std::pair<std::string, std::string>> facts;
	std::vector<std::string> all(const std::string &key) const;
	std::string one(const std::string &key) const;
};
std::vector<Record> read_records(const std::string &dir);

} // namespace runner
