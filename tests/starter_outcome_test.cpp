// The starter's words: what a page is told of the start it waited for,
// from what systemd said of the job and the unit.

#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "outcome.h"

namespace {

constexpr uint64_t asked_at = 1'000'000;
constexpr uint64_t ran = asked_at + 1;       // its main process started after the ask
constexpr uint64_t before = asked_at - 1;    // a start of before the ask, or none

// The unit as systemd tells it after the job: its state, its result, when
// its main process started and how it ended.
UnitState unit(const char *active, const char *result, uint64_t started, int32_t code = 0,
    int32_t status = 0)
{
	UnitState s;
	s.active = active;
	s.result = result;
	s.main_started = started;
	s.main_code = code;
	s.main_status = status;
	return s;
}

// The same, with a step's run (ExecStartPre=, say) that started then and
// ended so.
UnitState with_step(UnitState s, const char *step, int32_t code, int32_t status,
    uint64_t started = ran, bool ignored = false)
{
	s.steps.push_back({step, started, ignored, code, status});
	return s;
}

UnitState oneshot(UnitState s)
{
	s.type = "oneshot";
	return s;
}

struct OutcomeCase {
	const char *name;
	const char *job_result;
	UnitState unit;
	std::string line; // empty: running
};

// A row by its name in ctest's listing, not its bytes.
void PrintTo(const OutcomeCase &c, std::ostream *os)
{
	*os << c.name;
}

class Outcomes : public ::testing::TestWithParam<OutcomeCase> {};
const auto case_name = [](const auto &info) { return std::string(info.param.name); };

TEST_P(Outcomes, SayWhatTheStartCameTo)
{
	const OutcomeCase &c = GetParam();
	const std::string expected =
	    c.line.empty() ? "" : std::string(ZOZIR_DAEMON_UNIT) + ": " + c.line;
	EXPECT_EQ(outcome(c.job_result, c.unit, asked_at), expected);
}

INSTANTIATE_TEST_SUITE_P(Starts, Outcomes, ::testing::Values(
    OutcomeCase{"active", "done", unit("active", "success", ran), ""},
    // Running since a start of someone else's, just before ours.
    OutcomeCase{"active_before", "done", unit("active", "success", before), ""},
    OutcomeCase{"reloading_before", "done", unit("reloading", "success", before), ""},
    // Started, but no longer active as the page is answered.
    OutcomeCase{"activating", "done", unit("activating", "success", ran), "ended at once (success)"},
    OutcomeCase{"ended_cleanly", "done", unit("inactive", "success", ran, CLD_EXITED, 0),
	"ended at once (success, status 0): a daemon that forks itself away wants Type=forking"},
    OutcomeCase{"stopped_by_root", "done", unit("inactive", "success", ran, CLD_KILLED, 15),
	"ended at once (success, signal 15)"},
    OutcomeCase{"ended_at_once", "done", unit("failed", "exit-code", ran, CLD_EXITED, 1),
	"ended at once (exit-code, status 1)"},
    // The same cause where the job waits for readiness (Type=notify).
    OutcomeCase{"ended_before_ready", "failed", unit("failed", "exit-code", ran, CLD_EXITED, 1),
	"ended at once (exit-code, status 1)"},
    OutcomeCase{"killed_at_once", "done", unit("failed", "signal", ran, CLD_KILLED, 9),
	"ended at once (signal, signal 9)"},
    OutcomeCase{"dumped_at_once", "failed", unit("failed", "core-dump", ran, CLD_DUMPED, 11),
	"ended at once (core-dump, signal 11)"},
    // Done with no run: a condition or ExecCondition= said no.
    OutcomeCase{"skipped", "done", unit("inactive", "success", before),
	"start skipped: a condition is not met"},
    // systemd could not set it up: whether before or after the job's end.
    OutcomeCase{"program_missing", "failed", unit("failed", "exit-code", ran, CLD_EXITED, 203),
	"start failed (exit-code, status 203)"},
    OutcomeCase{"program_missing_simple", "done",
	unit("failed", "exit-code", ran, CLD_EXITED, 203), "start failed (exit-code, status 203)"},
    OutcomeCase{"directory_missing", "failed",
	unit("failed", "exit-code", ran, CLD_EXITED, 200), "start failed (exit-code, status 200)"},
    OutcomeCase{"no_such_user", "failed", unit("failed", "exit-code", ran, CLD_EXITED, 217),
	"start failed (exit-code, status 217)"},
    OutcomeCase{"pre_step_failed", "failed",
	with_step(unit("failed", "exit-code", before), "ExecStartPre", CLD_EXITED, 1),
	"start failed at ExecStartPre= (status 1)"},
    // The step that failed, not the SIGTERM its main process got after.
    OutcomeCase{"post_step_failed", "failed",
	with_step(unit("failed", "exit-code", ran, CLD_KILLED, 15), "ExecStartPost", CLD_EXITED, 1),
	"start failed at ExecStartPost= (status 1)"},
    OutcomeCase{"post_step_killed", "failed",
	with_step(unit("failed", "signal", ran, CLD_EXITED, 0), "ExecStartPost", CLD_KILLED, 9),
	"start failed at ExecStartPost= (signal 9)"},
    // The first that failed, of those that ran.
    OutcomeCase{"second_step_failed", "failed",
	with_step(with_step(unit("failed", "exit-code", before), "ExecStartPre", CLD_EXITED, 0),
	    "ExecStartPre", CLD_EXITED, 2), "start failed at ExecStartPre= (status 2)"},
    // "-": its failure is no cause; here the program's is.
    OutcomeCase{"ignored_step_failed", "failed",
	with_step(unit("failed", "exit-code", ran, CLD_EXITED, 203), "ExecStartPre", CLD_EXITED, 1,
	    ran, true), "start failed (exit-code, status 203)"},
    // A failed run of an earlier start's is not this start's cause.
    OutcomeCase{"earlier_step_failed", "failed",
	with_step(unit("failed", "start-limit-hit", before), "ExecStartPre", CLD_EXITED, 1, before),
	"start refused: start limit hit"},
    OutcomeCase{"earlier_step_then_ended", "done",
	with_step(unit("failed", "exit-code", ran, CLD_EXITED, 1), "ExecStartPre", CLD_EXITED, 1,
	    before), "ended at once (exit-code, status 1)"},
    OutcomeCase{"start_limit", "failed", unit("failed", "start-limit-hit", before),
	"start refused: start limit hit"},
    // Refused before it ran, whatever the unit's last result says.
    OutcomeCase{"refused_before_running", "failed",
	unit("failed", "exit-code", before, CLD_EXITED, 1), "start refused: start limit hit"},
    // Another job of the unit (a stop of root's) took the start's place.
    // A oneshot is done once it has run, and only then.
    OutcomeCase{"oneshot_done", "done", oneshot(unit("inactive", "success", ran, CLD_EXITED, 0)),
	""},
    OutcomeCase{"oneshot_of_before", "done", oneshot(unit("inactive", "success", before)),
	"start skipped: a condition is not met"},
    OutcomeCase{"oneshot_failed", "failed",
	oneshot(unit("failed", "exit-code", ran, CLD_EXITED, 1)), "ended at once (exit-code, status 1)"},
    OutcomeCase{"canceled", "canceled", unit("inactive", "success", ran, CLD_KILLED, 15),
	"start canceled"},
    OutcomeCase{"canceled_before_running", "canceled", unit("inactive", "success", before),
	"start canceled"},
    OutcomeCase{"timed_out", "timeout", unit("failed", "timeout", ran), "start timeout (timeout)"},
    OutcomeCase{"timed_out_killed", "timeout", unit("failed", "timeout", ran, CLD_KILLED, 9),
	"start timeout (timeout, signal 9)"}),
    case_name);

// A start done says the daemon is ready where its Type= waits for that;
// where it does not, the daemon must be seen to run a while first.
TEST(NeedsSettle, WhereTheJobsEndSaysNothingOfReadiness)
{
	for (const char *type : {"exec", "simple", "idle", ""})
		EXPECT_TRUE(needs_settle(type)) << type;
	for (const char *type : {"oneshot", "notify", "notify-reload", "dbus", "forking"})
		EXPECT_FALSE(needs_settle(type)) << type;
}

// Once the start limit refused, a failed unit is told so without a start,
// for a while: not before, not after, not once it changed.
TEST(StillRefused, OnlyWhileTheUnitStaysFailedAndNotForLong)
{
	constexpr uint64_t at = 5'000'000;
	constexpr uint64_t window = 1'000'000;
	struct Case {
		const char *active;
		uint64_t refused_at;
		uint64_t now;
		bool refused;
	};
	for (const Case &c : {Case{"failed", at, at, true}, Case{"failed", at, at + window - 1, true},
		 Case{"failed", at, at + window, false}, Case{"failed", 0, at, false},
		 Case{"inactive", at, at + 1, false}, Case{"active", at, at + 1, false},
		 Case{"activating", at, at + 1, false}, Case{"failed", at, at - 1, false}})
		EXPECT_EQ(still_refused(c.active, c.refused_at, c.now, window), c.refused)
		    << c.active << " refused at " << c.refused_at << ", now " << c.now;
}

// The starter's own failures, each a form with its reason.
TEST(Said, FillsEachValueInOrderAndNeverLeavesOneEmpty)
{
	const std::string daemon_unit = ZOZIR_DAEMON_UNIT;
	EXPECT_EQ(said(Said::cannot_start, {"systemd named no job"}),
	    "cannot start " + daemon_unit + ": systemd named no job");
	EXPECT_EQ(said(Said::step_failed, {"failed", "ExecStartPre", "status 1"}),
	    daemon_unit + ": start failed at ExecStartPre= (status 1)");
	EXPECT_EQ(said(Said::cannot_ask, {""}),
	    "cannot ask systemd about " + daemon_unit + ": no reason given");
	EXPECT_EQ(said(Said::no_bus, {}), "cannot reach systemd on the system bus: no reason given");
}

// Every line a page may be told is in the troubleshooting guide and the
// manual page: each form, its values any words, matches a line of each.
std::string read_all(const char *path)
{
	std::ifstream in(path);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// Whether text, up to a backquote, is a line of form: <unit> stands for
// the unit's name, each other <...> for any words.
bool matches(std::string_view text, const std::string &form)
{
	text = text.substr(0, text.find('`'));
	std::string line = form;
	const std::string name = "<unit>";
	for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name))
		line.replace(at, name.size(), ZOZIR_DAEMON_UNIT);
	// The words between values.
	std::vector<std::string_view> words;
	std::size_t from = 0;
	for (std::size_t at = line.find('<'); at != std::string::npos; at = line.find('<', from)) {
		words.push_back(std::string_view(line).substr(from, at - from));
		from = line.find('>', at) + 1;
	}
	words.push_back(std::string_view(line).substr(from));
	const bool ends_with_value = words.size() > 1 && words.back().empty();
	if (ends_with_value)
		words.pop_back();
	if (!text.starts_with(words.front()))
		return false;
	std::size_t end = words.front().size();
	for (std::size_t i = 1; i < words.size(); ++i) {
		const bool last = i + 1 == words.size() && !ends_with_value;
		const std::size_t at = last ? text.rfind(words[i]) : text.find(words[i], end + 1);
		if (at == std::string_view::npos || at <= end)
			return false;
		end = at + words[i].size();
	}
	return ends_with_value ? end < text.size() : end == text.size();
}

struct Guide {
	const char *name;
	const char *path;
};

void PrintTo(const Guide &g, std::ostream *os)
{
	*os << g.name;
}

class Documented : public ::testing::TestWithParam<Guide> {};

TEST_P(Documented, EveryLineAPageMayBeTold)
{
	const std::string text = read_all(GetParam().path);
	ASSERT_FALSE(text.empty()) << GetParam().path;
	for (const char *form : said_forms) {
		bool found = false;
		std::istringstream lines(text);
		for (std::string line; std::getline(lines, line) && !found;) {
			constexpr std::string_view prefix = "zozir_urevi: ";
			const std::size_t from = line.find(prefix);
			found = from != std::string::npos &&
			    matches(std::string_view(line).substr(from + prefix.size()), form);
		}
		EXPECT_TRUE(found) << form << " is not in " << GetParam().path;
	}
}

INSTANTIATE_TEST_SUITE_P(Guides, Documented, ::testing::Values(
    Guide{"troubleshooting", ZOZIR_TROUBLESHOOTING}, Guide{"manual_page", ZOZIR_MAN_PAGE}),
    case_name);

TEST(HowEnded, NamesTheSignalOrTheStatus)
{
	EXPECT_EQ(how_ended(CLD_EXITED, 3), "status 3");
	EXPECT_EQ(how_ended(CLD_KILLED, 15), "signal 15");
	EXPECT_EQ(how_ended(CLD_DUMPED, 11), "signal 11");
}

} // namespace
