// The launcher as a web server sees it: run the built program, read what it
// wrote and what the daemon it started was given.

#include "process_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using runner::Launch;
using runner::Outcome;
using runner::Output;

namespace {

// The launcher's whole output, as the docs print it: tests/pages/.
const std::string success_page = runner::read_file(ZOZIR_PAGES_DIR "/success.txt");
const std::string failure_page = runner::read_file(ZOZIR_PAGES_DIR "/failure.txt");
const std::string header = success_page.substr(0, success_page.find("\r\n\r\n") + 4);

// What a launcher that writes the document a line at a time is seen to do:
// what came before, then each line of the document with its LF.
std::vector<std::string> followed_by_the_document(std::vector<std::string> before)
{
	std::istringstream document(success_page.substr(header.size()));
	for (std::string line; std::getline(document, line);)
		before.push_back(line + "\n");
	return before;
}

// A table of cases, each a struct whose name field names its row.
template <typename Case> class Table : public ::testing::TestWithParam<Case> {};

template <typename Case>
	requires requires(const Case &c) { std::string_view(c.name); }
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

const auto case_name = [](const auto &info) { return std::string(info.param.name); };

// strace OPTIONS... -- as a wrapper, writing its trace to trace.
std::vector<std::string> strace(const std::string &trace, std::vector<std::string> options)
{
	std::vector<std::string> wrapper = {STRACE_PROGRAM, "-qq", "-o", trace};
	wrapper.insert(wrapper.end(), options.begin(), options.end());
	wrapper.emplace_back("--");
	return wrapper;
}

// Sanitized builds must not leak-check under ptrace or refuse a preload;
// the options travel in the environment like any other variable.
std::vector<std::string> base_env(const std::string &record_dir)
{
	std::vector<std::string> env = {"ZOZIR_RECORD_DIR=" + record_dir};
#ifdef ZOZIR_SANITIZE
	env.emplace_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
#endif
	return env;
}

std::string current_test_name()
{
	const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
	std::string name = std::string(info->test_suite_name()) + "." + info->name();
	std::replace(name.begin(), name.end(), '/', '_');
	return name;
}

// A test's own working directory, and the records directory in it where
// the stand-in daemon writes what it was given.
struct TestDir {
	std::string dir = runner::make_workdir(current_test_name());
	std::string records = dir + "/records";
	TestDir() { mkdir(records.c_str(), 0700); }

	Launch launch(const std::string &program = RECORDING_LAUNCHER) const
	{
		Launch l;
		l.program = program;
		l.env = base_env(records);
		return l;
	}
};

std::string identity(const struct stat &st)
{
	return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

int exit_code(int status)
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

void expect_daemon_ran_and_exited(const Outcome &o)
{
	ASSERT_EQ(o.orphans.size(), 1U);
	EXPECT_EQ(exit_code(o.orphans[0].status), 0);
}

// --- the response --------------------------------------------------------

// The response is tests/pages/success.txt, which every test compares
// against; that file, counted from 1, has CR LF CR LF at bytes 24-27, the
// document from byte 28, and no CR in it.
TEST(Response, IsThePageWithTheDocumentedByteLayout)
{
	TestDir s;
	EXPECT_EQ(runner::run(s.launch(), s.dir).out, success_page);
	ASSERT_EQ(success_page.size(), 114U);
	EXPECT_EQ(header, "Content-type: text/html\r\n\r\n");
	EXPECT_EQ(success_page.substr(27, 6), "<HTML>");
	EXPECT_EQ(success_page.find('\r', 27), std::string::npos);
	EXPECT_EQ(std::count(success_page.begin() + 27, success_page.end(), '\n'), 7);
}

struct RequestCase {
	const char *name;
	std::vector<std::string> args;
	std::vector<std::string> env;
	std::string body;
	std::string response = success_page;
};


using AnyRequest = Table<RequestCase>;

TEST_P(AnyRequest, GetsTheSameBytesAndStartsTheDaemon)
{
	const RequestCase &c = GetParam();
	TestDir s;
	Launch l = s.launch();
	l.args = c.args;
	l.env.insert(l.env.end(), c.env.begin(), c.env.end());
	l.input = c.body;

	const Outcome o = runner::run(l, s.dir);

	EXPECT_EQ(exit_code(o.status), 0);
	EXPECT_EQ(o.out, c.response);
	EXPECT_EQ(o.err, "");
	expect_daemon_ran_and_exited(o);
	const auto records = runner::read_records(s.records);
	ASSERT_EQ(records.size(), 1U);
	EXPECT_EQ(records[0].all("arg"), std::vector<std::string>{RECORDER_PATH});
}

// HEAD, and HEAD alone, gets the header without the document.  The host
// tests cannot show this: their servers drop a HEAD response's body anyway.
INSTANTIATE_TEST_SUITE_P(Requests, AnyRequest, ::testing::Values(
    RequestCase{"nothing_at_all", {}, {}, ""},
    RequestCase{"get_with_query", {"--help", "-x", "a b"},
	{"REQUEST_METHOD=GET", "QUERY_STRING=--help+-x", "GATEWAY_INTERFACE=CGI/1.1"}, ""},
    RequestCase{"head", {}, {"REQUEST_METHOD=HEAD"}, "", header},
    RequestCase{"lower_case_head", {}, {"REQUEST_METHOD=head"}, ""},
    RequestCase{"head_and_more", {}, {"REQUEST_METHOD=HEADER"}, ""},
    RequestCase{"options", {}, {"REQUEST_METHOD=OPTIONS"}, ""},
    RequestCase{"empty_method", {}, {"REQUEST_METHOD="}, ""},
    RequestCase{"post_with_large_body", {},
	{"REQUEST_METHOD=POST", "CONTENT_LENGTH=200000",
	    "CONTENT_TYPE=application/x-www-form-urlencoded"},
	std::string(200000, 'x')},
    RequestCase{"hostile_environment", {"%s%n"},
	{"REQUEST_METHOD=%s%n", "PATH=", "HOME=/nonexistent", "LANG=tr_TR.UTF-8",
	    "QUERY_STRING=" + std::string(4096, 'q')}, "%n\r\n\r\n"}),
    case_name);

// strace -xx prints every byte of a string as \xNN.
std::string unhex(const std::string &escaped)
{
	std::string bytes;
	for (size_t i = 0; i + 4 <= escaped.size(); i += 4)
		bytes += static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16));
	return bytes;
}

struct WriteCase {
	const char *name;
	std::vector<std::string> env;
	std::string body;
	std::vector<std::string> events; // writes as their bytes, reads and forks as <...>
};


using Writes = Table<WriteCase>;

// And the body is read between the header and the fork: before the daemon
// starts, after the host has its header.
TEST_P(Writes, FlushTheHeaderOnceBeforeTheForkThenOneLineAtATime)
{
	if (std::string_view(STRACE_PROGRAM).empty())
		GTEST_SKIP() << "strace is not installed";
	const WriteCase &c = GetParam();
	TestDir s;
	const std::string trace = s.dir + "/trace";
	Launch l = s.launch();
	l.env.insert(l.env.end(), c.env.begin(), c.env.end());
	l.input = c.body;
	l.wrapper = strace(trace, {"-xx", "-s", "512", "-e", "trace=read,write,fork,vfork,clone,clone3"});

	const Outcome o = runner::run(l, s.dir);
	ASSERT_EQ(exit_code(o.status), 0) << o.err;

	// One system call per line: write(1, "\x43...", 27) = 27 or clone(...) = PID.
	const std::string write_prefix = "write(1, \"";
	std::vector<std::string> events;
	std::istringstream text(runner::read_file(trace));
	for (std::string line; std::getline(text, line);) {
		if (line.starts_with("read(0, ")) {
			events.push_back("<read " + line.substr(line.rfind("= ") + 2) + ">");
		} else if (line.starts_with(write_prefix)) {
			const auto start = write_prefix.size();
			events.push_back(unhex(line.substr(start, line.find('"', start) - start)));
		} else if (line.starts_with("clone") || line.starts_with("fork") ||
		    line.starts_with("vfork")) {
			events.emplace_back("<fork>");
		}
	}
	EXPECT_EQ(events, c.events);
}

INSTANTIATE_TEST_SUITE_P(Methods, Writes, ::testing::Values(
    WriteCase{"post", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=7"}, "a=1&b=2",
	followed_by_the_document({header, "<read 7>", "<fork>"})},
    WriteCase{"head", {"REQUEST_METHOD=HEAD"}, "", {header, "<fork>"}}),
    case_name);

// --- the daemon ----------------------------------------------------------

TEST(Daemon, InheritsEveryPieceOfTheLaunchersState)
{
	TestDir s;
	const std::string cwd = s.dir + "/elsewhere";
	ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
	Launch l = s.launch();
	l.env.insert(l.env.end(), {"REQUEST_METHOD=GET", "PATH=/usr/bin:/bin",
	    "TWO_EQUALS=a=b", "EMPTY="});
	l.cwd = cwd;
	l.umask_value = 027;
	l.ignored = {SIGHUP, SIGUSR1};
	l.blocked = {SIGUSR2};
	l.extra_fd = 7;
	l.new_session = true;

	const Outcome o = runner::run(l, s.dir);
	ASSERT_EQ(exit_code(o.status), 0) << o.err;
	const auto records = runner::read_records(s.records);
	ASSERT_EQ(records.size(), 1U);
	const runner::Record &r = records[0];

	EXPECT_EQ(r.all("arg"), std::vector<std::string>{RECORDER_PATH});
	EXPECT_EQ(r.all("env"), l.env);
	EXPECT_EQ(r.all("open"), (std::vector<std::string>{"0", "1", "2", "7"}));
	EXPECT_EQ(r.all("fd"), (std::vector<std::string>{"0 " + identity(o.in),
	    "1 " + identity(o.out_file), "2 " + identity(o.err_file)}));
	EXPECT_EQ(r.one("cwd"), cwd);
	EXPECT_EQ(r.one("umask"), "027");
	EXPECT_EQ(r.one("sid"), std::to_string(o.pid));
	EXPECT_EQ(r.one("pgid"), std::to_string(o.pid));
	EXPECT_EQ(r.all("ignored"), (std::vector<std::string>{
	    std::to_string(SIGHUP), std::to_string(SIGUSR1)}));
	EXPECT_EQ(r.all("blocked"), std::vector<std::string>{std::to_string(SIGUSR2)});
}

TEST(Daemon, EveryRunStartsOneMore)
{
	TestDir s;
	const Launch l = s.launch();
	for (int run = 0; run < 2; ++run) {
		const Outcome o = runner::run(l, s.dir);
		EXPECT_EQ(exit_code(o.status), 0);
		EXPECT_EQ(o.out, success_page);
		expect_daemon_ran_and_exited(o);
	}
	EXPECT_EQ(runner::read_records(s.records).size(), 2U);
}

// The program as installed, with the build's REZAD_PATH.
TEST(Daemon, TheInstalledBuildExecutesItsDaemonPathAlone)
{
	const std::string path = DEFAULT_DAEMON_PATH;
	if (std::string_view(STRACE_PROGRAM).empty())
		GTEST_SKIP() << "strace is not installed";
	if (access(path.c_str(), F_OK) == 0)
		GTEST_SKIP() << path << " exists here; not starting a real daemon";
	TestDir s;
	const std::string trace = s.dir + "/trace";
	Launch l = s.launch(DEFAULT_LAUNCHER);
	l.wrapper = strace(trace, {"-f", "-s", "512", "-e", "trace=execve"});

	const Outcome o = runner::run(l, s.dir);

	const std::string exec_of_daemon = "execve(\"" + path + "\", [\"" + path + "\"], ";
	const std::string text = runner::read_file(trace);
	int execs = 0;
	for (auto at = text.find(exec_of_daemon); at != std::string::npos;
	     at = text.find(exec_of_daemon, at + 1))
		++execs;
	EXPECT_EQ(execs, 1) << text;
	EXPECT_EQ(exit_code(o.status), 1);
	EXPECT_EQ(o.out, failure_page);
}

// --- the request body -----------------------------------------------------

struct BodyCase {
	const char *name;
	std::vector<std::string> env; // CONTENT_LENGTH, if any
	std::string sent;
	size_t taken;                  // bytes the launcher must read
	std::string cut_short = {};    // for a body short of its length: the diagnostic
};


using RequestBody = Table<BodyCase>;

// Read to its declared end before the daemon starts, never further, and
// from a pipe as a web server sends it: the rest stays in the pipe.  A body
// that ends short of its length is a request nobody completed: it starts
// nothing and says so.
TEST_P(RequestBody, IsReadUpToTheDeclaredLengthAndNoFurther)
{
	const BodyCase &c = GetParam();
	TestDir s;
	Launch l = s.launch();
	l.env.emplace_back("REQUEST_METHOD=POST");
	l.env.insert(l.env.end(), c.env.begin(), c.env.end());
	l.input = c.sent;
	l.input_kind = runner::Input::pipe;

	const Outcome o = runner::run(l, s.dir);

	EXPECT_EQ(o.input_left, c.sent.substr(c.taken));
	if (c.cut_short.empty()) {
		EXPECT_EQ(exit_code(o.status), 0);
		EXPECT_EQ(o.out, success_page);
		EXPECT_EQ(o.err, "");
		expect_daemon_ran_and_exited(o);
	} else {
		EXPECT_EQ(exit_code(o.status), 1);
		EXPECT_EQ(o.out, failure_page);
		EXPECT_EQ(o.err, "zozir_urevi: " + c.cut_short + "\n");
		EXPECT_TRUE(o.orphans.empty());
		EXPECT_TRUE(runner::read_records(s.records).empty());
	}
}

const std::string mebibyte(size_t{1024} * 1024, 'b');

INSTANTIATE_TEST_SUITE_P(Bodies, RequestBody, ::testing::Values(
    BodyCase{"absent", {}, "next", 0},
    BodyCase{"empty_length", {"CONTENT_LENGTH="}, "next", 0},
    BodyCase{"zero", {"CONTENT_LENGTH=0"}, "next", 0},
    BodyCase{"one_byte", {"CONTENT_LENGTH=1"}, "x", 1},
    BodyCase{"one_mebibyte", {"CONTENT_LENGTH=1048576"}, mebibyte, mebibyte.size()},
    BodyCase{"declared_shorter_than_sent", {"CONTENT_LENGTH=4"}, "bodyAND MORE", 4},
    BodyCase{"not_a_number", {"CONTENT_LENGTH=12abc"}, "body", 0},
    BodyCase{"negative", {"CONTENT_LENGTH=-4"}, "body", 0},
    BodyCase{"signed", {"CONTENT_LENGTH=+4"}, "body", 0},
    // A client gone mid-body, or a body the server refused as too large.
    BodyCase{"declared_longer_than_sent", {"CONTENT_LENGTH=5000"}, "short", 5,
	"request body ended after 5 of 5000 bytes"},
    BodyCase{"none_of_it_sent", {"CONTENT_LENGTH=1"}, "", 0,
	"request body ended after 0 of 1 bytes"},
    BodyCase{"one_byte_short", {"CONTENT_LENGTH=1048577"}, mebibyte, mebibyte.size(),
	"request body ended after 1048576 of 1048577 bytes"},
    BodyCase{"more_digits_than_fit", {"CONTENT_LENGTH=184467440737095516160"}, "all of it", 9,
	"request body ended after 9 of 184467440737095516160 bytes"},
    // A server that streams a chunked body sets no CONTENT_LENGTH: end of
    // file is its end.
    BodyCase{"chunked", {"HTTP_TRANSFER_ENCODING=chunked"}, "all of it", 9},
    BodyCase{"chunked_and_empty", {"HTTP_TRANSFER_ENCODING=chunked"}, "", 0},
    // As some servers pass it: the length there, and empty.
    BodyCase{"chunked_with_an_empty_length", {"HTTP_TRANSFER_ENCODING=chunked", "CONTENT_LENGTH="},
	"all of it", 9},
    BodyCase{"chunked_with_a_length", {"HTTP_TRANSFER_ENCODING=chunked", "CONTENT_LENGTH=3"},
	"all of it", 3},
    BodyCase{"chunked_with_a_length_cut_short", {"HTTP_TRANSFER_ENCODING=chunked",
	"CONTENT_LENGTH=30"}, "all of it", 9, "request body ended after 9 of 30 bytes"},
    BodyCase{"empty_transfer_encoding", {"HTTP_TRANSFER_ENCODING="}, "next", 0}),
    case_name);

struct ReadFailure {
	const char *name;
	std::vector<std::string> env;
	const char *error;        // injected into the first read of standard input
	std::string diagnostic;   // empty: the read is tried again, and all is well
};

using FailedRead = Table<ReadFailure>;

// A read cut short by a signal before any byte came is tried again; any
// other error ends the body short, chunked or not.
TEST_P(FailedRead, IsRetriedOnlyWhenInterrupted)
{
	if (std::string_view(STRACE_PROGRAM).empty())
		GTEST_SKIP() << "strace is not installed";
	const ReadFailure &c = GetParam();
	TestDir s;
	Launch l = s.launch();
	l.env.emplace_back("REQUEST_METHOD=POST");
	l.env.insert(l.env.end(), c.env.begin(), c.env.end());
	l.input = "a=1&b=2";
	// -P: only reads of standard input count.
	l.wrapper = strace(s.dir + "/trace", {"-P", s.dir + "/stdin", "-e", "trace=read",
	    "-e", std::string("inject=read:error=") + c.error + ":when=1"});

	const Outcome o = runner::run(l, s.dir);
	const std::string trace = runner::read_file(s.dir + "/trace");

	if (c.diagnostic.empty()) {
		EXPECT_EQ(exit_code(o.status), 0) << o.err;
		EXPECT_EQ(o.out, success_page);
		EXPECT_EQ(o.input_offset, 7) << trace;
	} else {
		EXPECT_EQ(exit_code(o.status), 1);
		EXPECT_EQ(o.out, failure_page);
		EXPECT_EQ(o.err, "zozir_urevi: " + c.diagnostic + "\n") << trace;
		EXPECT_TRUE(runner::read_records(s.records).empty());
	}
}

INSTANTIATE_TEST_SUITE_P(Errors, FailedRead, ::testing::Values(
    ReadFailure{"interrupted", {"CONTENT_LENGTH=7"}, "EINTR", ""},
    ReadFailure{"interrupted_chunked", {"HTTP_TRANSFER_ENCODING=chunked"}, "EINTR", ""},
    ReadFailure{"io_error", {"CONTENT_LENGTH=7"}, "EIO",
	"request body ended after 0 of 7 bytes: Input/output error"},
    ReadFailure{"io_error_chunked", {"HTTP_TRANSFER_ENCODING=chunked"}, "EIO",
	"cannot read the request body after 0 bytes: Input/output error"}),
    case_name);

// --- the client's credentials ----------------------------------------------

struct EnvCase {
	const char *name;
	std::vector<std::string> given;
	std::vector<std::string> kept;
};


using Credentials = Table<EnvCase>;

TEST_P(Credentials, NeverReachTheDaemonAndAllElseStaysInOrder)
{
	const EnvCase &c = GetParam();
	TestDir s;
	Launch l = s.launch();
	std::vector<std::string> expected = l.env;
	l.env.insert(l.env.end(), c.given.begin(), c.given.end());
	expected.insert(expected.end(), c.kept.begin(), c.kept.end());

	const Outcome o = runner::run(l, s.dir);

	EXPECT_EQ(exit_code(o.status), 0);
	EXPECT_EQ(o.out, success_page);
	const auto records = runner::read_records(s.records);
	ASSERT_EQ(records.size(), 1U);
	EXPECT_EQ(records[0].all("env"), expected);
}

INSTANTIATE_TEST_SUITE_P(Environments, Credentials, ::testing::Values(
    EnvCase{"authorization", {"A=1", "HTTP_AUTHORIZATION=Basic b3A6czNjcmV0", "B=2"},
	{"A=1", "B=2"}},
    EnvCase{"proxy_authorization", {"HTTP_PROXY_AUTHORIZATION=Basic eDp5", "B=2"}, {"B=2"}},
    EnvCase{"cookie", {"A=1", "HTTP_COOKIE=session=f00d"}, {"A=1"}},
    EnvCase{"proxy", {"HTTP_PROXY=http://evil.example:3128", "B=2"}, {"B=2"}},
    EnvCase{"each_copy_of_a_repeated_one", {"HTTP_COOKIE=a=1", "B=2", "HTTP_COOKIE=b=2"},
	{"B=2"}},
    EnvCase{"lookalikes_and_the_login_stay",
	{"HTTP_COOKIE2=a", "XHTTP_COOKIE=b", "HTTP_PROXY_HOST=c", "HTTP_AUTHORIZATIONS=d",
	    "http_cookie=e", "REMOTE_USER=operator", "AUTH_TYPE=Basic"},
	{"HTTP_COOKIE2=a", "XHTTP_COOKIE=b", "HTTP_PROXY_HOST=c", "HTTP_AUTHORIZATIONS=d",
	    "http_cookie=e", "REMOTE_USER=operator", "AUTH_TYPE=Basic"}}),
    case_name);

// --- failures ------------------------------------------------------------

// The daemon cannot be started: the exec fails (one row per
// zozir_exec_failure() in tests/CMakeLists.txt, where the child exits with
// child_status), or a call before it does (no child at all).
constexpr int no_child = -1;

struct StartFailure {
	const char *name;
	const char *launcher;
	const char *daemon_path;
	int child_status;
	const char *reason;
	std::vector<std::string> env = {};
	std::string response = failure_page;
};

using CannotStart = Table<StartFailure>;

TEST_P(CannotStart, SendsTheFailurePageAndOneDiagnostic)
{
	const StartFailure &c = GetParam();
	TestDir s;
	Launch l = s.launch(c.launcher);
	l.env.insert(l.env.end(), c.env.begin(), c.env.end());

	const Outcome o = runner::run(l, s.dir);

	EXPECT_EQ(exit_code(o.status), 1);
	EXPECT_EQ(o.out, c.response);
	EXPECT_EQ(o.err, std::string("zozir_urevi: cannot start ") + c.daemon_path +
	    ": " + c.reason + "\n");
	EXPECT_TRUE(runner::read_records(s.records).empty());
	if (c.child_status == no_child) {
		EXPECT_TRUE(o.orphans.empty());
	} else {
		ASSERT_EQ(o.orphans.size(), 1U) << "the failed child";
		EXPECT_EQ(exit_code(o.orphans[0].status), c.child_status);
	}
}

const StartFailure exec_failures[] = {
#include "exec_failures.inc"
};

INSTANTIATE_TEST_SUITE_P(Fixtures, CannotStart, ::testing::ValuesIn(exec_failures), case_name);

INSTANTIATE_TEST_SUITE_P(Calls, CannotStart, ::testing::Values(
    StartFailure{"fork", RECORDING_LAUNCHER, RECORDER_PATH, no_child,
	"Resource temporarily unavailable", {std::string("LD_PRELOAD=") + FAIL_FORK_LIBRARY}},
    StartFailure{"pipe2", RECORDING_LAUNCHER, RECORDER_PATH, no_child, "Too many open files",
	{std::string("LD_PRELOAD=") + FAIL_PIPE2_LIBRARY}},
    // HEAD gets the header alone, on this path too.
    StartFailure{"head_request", MISSING_LAUNCHER, MISSING_PATH, 127,
	"No such file or directory", {"REQUEST_METHOD=HEAD"}, header}),
    case_name);

// --- the server's rules ---------------------------------------------------

// Built as the package's, the launcher starts nothing unless the server's
// rules for its URL ran: they alone set the variable.  A body is still
// read to its end first.
struct RulesCase {
	const char *name;
	std::vector<std::string> env;
	bool runs;
};

using ServerRules = Table<RulesCase>;

TEST_P(ServerRules, MustHaveRunForTheDaemonToStart)
{
	const RulesCase &c = GetParam();
	TestDir s;
	Launch l = s.launch(RULES_LAUNCHER);
	l.env.insert(l.env.end(), c.env.begin(), c.env.end());
	l.env.emplace_back("CONTENT_LENGTH=3");
	l.input = "abc";

	const Outcome o = runner::run(l, s.dir);

	EXPECT_EQ(exit_code(o.status), c.runs ? 0 : 1);
	EXPECT_EQ(o.out, c.runs ? success_page : failure_page);
	EXPECT_EQ(o.err, c.runs ? "" : "zozir_urevi: refused: served without its rules "
	    "(ZOZIR_UREVI_RULES is not on)\n");
	EXPECT_EQ(runner::read_records(s.records).size(), c.runs ? 1U : 0U);
	if (c.runs)
		expect_daemon_ran_and_exited(o);
	else
		EXPECT_TRUE(o.orphans.empty());
}

INSTANTIATE_TEST_SUITE_P(Variable, ServerRules, ::testing::Values(
    RulesCase{"set_on", {"ZOZIR_UREVI_RULES=on"}, true},
    RulesCase{"absent", {}, false},
    RulesCase{"empty", {"ZOZIR_UREVI_RULES="}, false},
    RulesCase{"another_value", {"ZOZIR_UREVI_RULES=1"}, false},
    RulesCase{"on_and_more", {"ZOZIR_UREVI_RULES=on "}, false},
    // What a client's header of that name becomes.
    RulesCase{"as_a_header", {"HTTP_ZOZIR_UREVI_RULES=on"}, false}),
    case_name);

// --- the start through systemd ------------------------------------------

// A stand-in for the package's starter at the socket a systemd build asks:
// it takes one connection and sends its answer in pieces, each after a
// pause, then hangs up, or holds on until the launcher does.
struct Piece {
	int pause_ms;
	std::string bytes;
};

// The stand-in's address, starter.sock in the directory that dir_fd is
// open on: a bind path short wherever the directory is.  The launcher's
// own names it as its working directory's.
sockaddr_un door_address(int dir_fd)
{
	const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/starter.sock";
	sockaddr_un address {};
	address.sun_family = AF_UNIX;
	path.copy(address.sun_path, sizeof address.sun_path - 1);
	return address;
}

// A socket listening at address with backlog, or an exception naming dir.
int listen_at(const sockaddr_un &address, int backlog, const std::string &dir)
{
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd == -1 ||
	    bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
	    listen(fd, backlog) != 0) {
		const int err = errno;
		if (fd != -1)
			close(fd);
		throw std::runtime_error("cannot listen in " + dir + ": " + std::strerror(err));
	}
	return fd;
}

class StandInStarter {
public:
	// In dir, the launcher's working directory.
	StandInStarter(const std::string &dir, std::vector<Piece> answer, bool holds)
	    : answer_(std::move(answer)), holds_(holds)
	{
		const int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		try {
			listener_ = listen_at(door_address(dir_fd), 4, dir);
		} catch (...) {
			close(dir_fd);
			throw;
		}
		close(dir_fd);
		thread_ = std::thread([this] { serve(); });
	}
	StandInStarter(const StandInStarter &) = delete;
	StandInStarter &operator=(const StandInStarter &) = delete;
	~StandInStarter()
	{
		shutdown(listener_, SHUT_RDWR);
		thread_.join();
		close(listener_);
	}
	// Whether a launcher connected, once it has ended.
	bool asked() const { return asked_; }

private:
	std::vector<Piece> answer_;
	bool holds_;
	int listener_ = -1;
	std::atomic<bool> asked_ = false;
	std::thread thread_;

	void serve()
	{
		pollfd p {listener_, POLLIN, 0};
		if (poll(&p, 1, 30000) != 1 || (p.revents & POLLIN) == 0)
			return;
		const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd == -1)
			return;
		asked_ = true;
		for (const Piece &piece : answer_) {
			std::this_thread::sleep_for(std::chrono::milliseconds(piece.pause_ms));
			if (send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) == -1)
				break;
		}
		if (holds_) {
			pollfd gone {fd, POLLIN, 0};
			poll(&gone, 1, 30000);
		}
		close(fd);
	}
};

constexpr auto start_bound = std::chrono::seconds(START_BOUND_SECONDS);
const std::string timed_out = std::string("zozir_urevi: ") + DAEMON_UNIT + ": not started within " +
    std::to_string(START_BOUND_SECONDS) + " s\n";

struct StarterCase {
	const char *name;
	std::vector<Piece> answer;
	bool holds;
	std::string diagnostic; // empty: the daemon runs
	bool bounded = false;   // the page waits the bound out, and no longer
};

// Whatever the starter says, the page is the success page only for its
// whole line "running", and nothing is executed in the daemon's stead:
// where systemd runs, a web server's child would die with the server.
using StarterAnswers = Table<StarterCase>;

TEST_P(StarterAnswers, ArePassedOnAndNothingIsExecuted)
{
	const StarterCase &c = GetParam();
	TestDir s;
	StandInStarter starter(s.dir, c.answer, c.holds);
	const auto began = std::chrono::steady_clock::now();

	const Outcome o = runner::run(s.launch(STARTER_LAUNCHER), s.dir);

	const auto took = std::chrono::steady_clock::now() - began;
	EXPECT_TRUE(starter.asked());
	EXPECT_EQ(exit_code(o.status), c.diagnostic.empty() ? 0 : 1);
	EXPECT_EQ(o.out, c.diagnostic.empty() ? success_page : failure_page);
	EXPECT_EQ(o.err, c.diagnostic);
	EXPECT_TRUE(runner::read_records(s.records).empty());
	EXPECT_TRUE(o.orphans.empty());
	if (c.bounded) {
		// A loaded machine may start the launcher late, never end it early.
		EXPECT_GE(took, start_bound);
		EXPECT_LT(took, start_bound + std::chrono::seconds(3));
	}
}

INSTANTIATE_TEST_SUITE_P(Lines, StarterAnswers, ::testing::Values(
    StarterCase{"running", {{0, "running\n"}}, false, ""},
    StarterCase{"running_then_held", {{0, "running\n"}}, true, ""},
    StarterCase{"why_not",
	{{0, std::string(DAEMON_UNIT) + ": start failed (exit-code, status 203)\n"}}, false,
	std::string("zozir_urevi: ") + DAEMON_UNIT + ": start failed (exit-code, status 203)\n"},
    // The whole line is compared: "running" with more is not "running".
    StarterCase{"running_and_more", {{0, "running.\n"}}, false, "zozir_urevi: running.\n"},
    StarterCase{"cut_short", {{0, "runn"}}, false,
	"zozir_urevi: the starter ended its answer unfinished: \"runn\"\n"},
    // A starter that died as it wrote said nothing whole.
    StarterCase{"running_unended", {{0, "running"}}, false,
	"zozir_urevi: the starter ended its answer unfinished: \"running\"\n"},
    StarterCase{"nothing", {}, false, "zozir_urevi: the starter ended its answer unfinished: \"\"\n"},
    StarterCase{"in_pieces", {{0, "run"}, {100, "ning"}, {100, "\n"}}, false, ""},
    StarterCase{"control_bytes", {{0, "no\x1b[2Jway\x7f\xc3\xa9\r\n"}}, false,
	"zozir_urevi: no?[2Jway????\n"},
    // The bound is the page's, not each read's.
    StarterCase{"never_answers", {}, true, timed_out, true},
    StarterCase{"drips", {{900, "r"}, {900, "u"}, {900, "n"}, {900, "n"}, {900, "i"},
	{900, "n"}, {900, "g"}, {900, "\n"}}, true, timed_out, true},
    StarterCase{"too_late", {{START_BOUND_SECONDS * 1000 + 1500, "running\n"}}, true,
	timed_out, true}),
    case_name);

// A door whose queue is full, as anyone of the CGI's group can make it: the
// page waits for room within its bound.  The stand-in makes room after
// room_after_ms (or never: -1), then answers every connection "running".
class FullDoor {
public:
	FullDoor(const std::string &dir, int room_after_ms)
	    : room_after_ms_(room_after_ms), dir_fd_(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
	{
		const sockaddr_un address = door_address(dir_fd_);
		listener_ = listen_at(address, 1, dir);
		// Fill its queue until a connect is refused for want of room.
		for (;;) {
			const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
			if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
				const int err = errno;
				close(fd);
				if (err != EAGAIN)
					throw std::runtime_error(std::string("filling: ") + std::strerror(err));
				break;
			}
			fillers_.push_back(fd);
		}
		thread_ = std::thread([this] { serve(); });
	}
	FullDoor(const FullDoor &) = delete;
	FullDoor &operator=(const FullDoor &) = delete;
	~FullDoor()
	{
		shutdown(listener_, SHUT_RDWR);
		thread_.join();
		for (const int fd : fillers_)
			close(fd);
		close(listener_);
		close(dir_fd_);
	}

private:
	int room_after_ms_;
	int dir_fd_ = -1;
	int listener_ = -1;
	std::vector<int> fillers_;
	std::thread thread_;

	void serve()
	{
		if (room_after_ms_ < 0)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(room_after_ms_));
		for (pollfd p {listener_, POLLIN, 0}; poll(&p, 1, 10000) == 1 && (p.revents & POLLIN);) {
			const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd == -1)
				return;
			static_cast<void>(send(fd, "running\n", 8, MSG_NOSIGNAL));
			close(fd);
		}
	}
};

struct QueueCase {
	const char *name;
	int room_after_ms;
	std::string diagnostic; // empty: the daemon runs
};

using FullQueue = Table<QueueCase>;

TEST_P(FullQueue, IsWaitedOutWithinTheBound)
{
	const QueueCase &c = GetParam();
	TestDir s;
	FullDoor door(s.dir, c.room_after_ms);
	const auto began = std::chrono::steady_clock::now();

	const Outcome o = runner::run(s.launch(STARTER_LAUNCHER), s.dir);

	const auto took = std::chrono::steady_clock::now() - began;
	EXPECT_EQ(o.out, c.diagnostic.empty() ? success_page : failure_page);
	EXPECT_EQ(o.err, c.diagnostic);
	EXPECT_EQ(exit_code(o.status), c.diagnostic.empty() ? 0 : 1);
	if (c.diagnostic.empty())
		EXPECT_GE(took, std::chrono::milliseconds(c.room_after_ms));
	else
		EXPECT_LT(took, start_bound + std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Door, FullQueue, ::testing::Values(
    QueueCase{"room_soon", 1000, ""},
    QueueCase{"never_room", -1, timed_out}),
    case_name);

TEST(StarterAbsent, SendsTheFailurePageNamingTheSocket)
{
	TestDir s;

	const Outcome o = runner::run(s.launch(STARTER_LAUNCHER), s.dir);

	EXPECT_EQ(exit_code(o.status), 1);
	EXPECT_EQ(o.out, failure_page);
	EXPECT_EQ(o.err, std::string("zozir_urevi: cannot reach the starter at ") + STAND_IN_SOCKET +
	    ": No such file or directory\n");
	EXPECT_TRUE(runner::read_records(s.records).empty());
}

// A request the client never completed asks for nothing, here too.
TEST(StarterAsked, NotForAnIncompleteBody)
{
	TestDir s;
	StandInStarter starter(s.dir, {{0, "running\n"}}, false);
	Launch l = s.launch(STARTER_LAUNCHER);
	l.env.emplace_back("CONTENT_LENGTH=10");
	l.input = "abc";

	const Outcome o = runner::run(l, s.dir);

	EXPECT_EQ(exit_code(o.status), 1);
	EXPECT_EQ(o.out, failure_page);
	EXPECT_EQ(o.err, "zozir_urevi: request body ended after 3 of 10 bytes\n");
	EXPECT_TRUE(runner::read_records(s.records).empty());
	EXPECT_FALSE(starter.asked());
}

// A client gone after the header: the first line of the page ends the
// launcher with SIGPIPE, and the diagnostic must already be in the log.
TEST(ClientGone, AfterTheHeaderStillLeavesTheDiagnostic)
{
	if (std::string_view(STRACE_PROGRAM).empty())
		GTEST_SKIP() << "strace is not installed";
	TestDir s;
	Launch l = s.launch(MISSING_LAUNCHER);
	// -P: only writes to standard output count, and the second one fails.
	l.wrapper = strace(s.dir + "/trace", {"-P", s.dir + "/stdout", "-e", "trace=write",
	    "-e", "inject=write:error=EPIPE:signal=SIGPIPE:when=2"});

	const Outcome o = runner::run(l, s.dir);

	EXPECT_EQ(exit_code(o.status), 1000 + SIGPIPE);
	EXPECT_EQ(o.out, header);
	EXPECT_EQ(o.err, std::string("zozir_urevi: cannot start ") + MISSING_PATH +
	    ": No such file or directory\n");
}

struct BrokenOutput {
	const char *name;
	Output output;
	std::vector<std::string> daemon_fds;
};


using StandardOutputBroken = Table<BrokenOutput>;

TEST_P(StandardOutputBroken, DaemonStillStartsAndNothingIsReported)
{
	const BrokenOutput &c = GetParam();
	TestDir s;
	Launch l = s.launch();
	l.output = c.output;

	const Outcome o = runner::run(l, s.dir);

	EXPECT_EQ(exit_code(o.status), 0);
	EXPECT_EQ(o.err, "");
	expect_daemon_ran_and_exited(o);
	const auto records = runner::read_records(s.records);
	ASSERT_EQ(records.size(), 1U);
	EXPECT_EQ(records[0].all("open"), c.daemon_fds);
}

INSTANTIATE_TEST_SUITE_P(Outputs, StandardOutputBroken, ::testing::Values(
    BrokenOutput{"closed", Output::closed, {"0", "2"}},
    BrokenOutput{"device_full", Output::full, {"0", "1", "2"}}),
    case_name);

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	runner::become_subreaper();
	return RUN_ALL_TESTS();
}
