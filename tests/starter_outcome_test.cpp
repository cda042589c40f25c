// The starter's words: what a page is told of the start it waited for,
// from what systemd said of the job and the unit.

#include <sys/wait.h>

#include <cstdint>
#include <ostream>
#include <string>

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

// The same, with a step (ExecStartPre=, say) that ended so.
UnitState with_step(UnitState s, const char *step, int32_t code, int32_t status)
{
	s.failed_step = step;
	s.step_code = code;
	s.step_status = status;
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
    // Done, and ended cleanly since: it was started.
    OutcomeCase{"ended_cleanly", "done", unit("inactive", "success", ran), ""},
    OutcomeCase{"ended_at_once", "done", unit("failed", "exit-code", ran, CLD_EXITED, 1),
	"ended at once (exit-code, status 1)"},
    OutcomeCase{"killed_at_once", "done", unit("failed", "signal", ran, CLD_KILLED, 9),
	"ended at once (signal, signal 9)"},
    // Done with no run: a condition or ExecCondition= said no.
    OutcomeCase{"skipped", "done", unit("inactive", "success", before),
	"start skipped: a condition is not met"},
    OutcomeCase{"program_missing", "failed", unit("failed", "exit-code", ran, CLD_EXITED, 203),
	"start failed (exit-code, status 203)"},
    OutcomeCase{"directory_missing", "failed",
	unit("failed", "exit-code", ran, CLD_EXITED, 200), "start failed (exit-code, status 200)"},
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
    OutcomeCase{"start_limit", "failed", unit("failed", "start-limit-hit", before),
	"start refused: start limit hit"},
    // Refused before it ran, whatever the unit's last result says.
    OutcomeCase{"refused_before_running", "failed",
	unit("failed", "exit-code", before, CLD_EXITED, 1), "start refused: start limit hit"},
    // Another job of the unit (a stop of root's) took the start's place.
    OutcomeCase{"canceled", "canceled", unit("inactive", "success", ran), "start canceled"},
    OutcomeCase{"timed_out", "timeout", unit("failed", "timeout", ran),
	"start timeout (timeout)"}),
    case_name);

TEST(HowEnded, NamesTheSignalOrTheStatus)
{
	EXPECT_EQ(how_ended(CLD_EXITED, 3), "status 3");
	EXPECT_EQ(how_ended(CLD_KILLED, 15), "signal 15");
	EXPECT_EQ(how_ended(CLD_DUMPED, 11), "signal 11");
}

} // namespace
