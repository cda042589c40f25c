// The line a page is told of the start it waited for.

#include "outcome.h"

#include <sys/wait.h>

namespace {

// The unit's result, with how its main process ended where that says more.
std::string result_text(const UnitState &s)
{
	std::string text = s.result;
	if (s.result == "exit-code" || s.result == "signal" || s.result == "core-dump")
		text += ", " + how_ended(s.main_code, s.main_status);
	return text;
}

} // namespace

std::string how_ended(int32_t code, int32_t status)
{
	if (code == CLD_KILLED || code == CLD_DUMPED)
		return "signal " + std::to_string(status);
	return "status " + std::to_string(status);
}

// Whether its main process was started tells a start that ran from one
// systemd skipped (a condition, ExecCondition=) or refused (the start
// limit).
std::string outcome(const std::string &job_result, const UnitState &s, uint64_t asked_at)
{
	const std::string name = std::string(ZOZIR_DAEMON_UNIT) + ": ";
	const bool ran = s.main_started >= asked_at;
	if (job_result == "done") {
		if (s.active == "active" || s.active == "reloading")
			return {};
		if (!ran)
			return name + "start skipped: a condition is not met";
		if (s.result == "success")
			return {};
		return name + "ended at once (" + result_text(s) + ")";
	}
	if (!s.failed_step.empty())
		return name + "start " + job_result + " at " + s.failed_step + "= (" +
		    how_ended(s.step_code, s.step_status) + ")";
	if (job_result == "failed" && (s.result == "start-limit-hit" || !ran))
		return name + "start refused: start limit hit";
	std::string why = name + "start " + job_result;
	if (s.result.empty() || s.result == "success")
		return why;
	return why + " (" + result_text(s) + ")";
}
