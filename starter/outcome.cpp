// The line a page is told of the start it waited for.

#include "outcome.h"

#include <algorithm>
#include <array>

#include <sys/wait.h>

namespace {

// systemd's own statuses for a process it failed to set up before the exec
// (200 no working directory, 203 no program, 217 no user, ...).
constexpr int32_t first_setup_status = 200;
constexpr int32_t last_setup_status = 245;

bool is_active(const UnitState &s)
{
	return s.active == "active" || s.active == "reloading";
}

bool failed(int32_t code, int32_t status)
{
	return code == CLD_KILLED || code == CLD_DUMPED || (code == CLD_EXITED && status != 0);
}

// The unit's result, with how its main process ended where it has.
std::string result_text(const UnitState &s)
{
	if (s.main_code == 0)
		return s.result;
	return s.result + ", " + how_ended(s.main_code, s.main_status);
}

// The first command of this start's ExecStartPre= and the like that
// failed and was not to be ignored: a run of before the start is an
// earlier start's.
const StepRun *failed_step(const UnitState &s, uint64_t asked_at)
{
	for (const StepRun &run : s.steps)
		if (run.started >= asked_at && !run.ignored && failed(run.code, run.status))
			return &run;
	return nullptr;
}

} // namespace

std::string said(Said form, std::initializer_list<std::string> values)
{
	std::string line = said_forms.at(static_cast<std::size_t>(form));
	const auto *value = values.begin();
	for (std::size_t at = line.find('<'); at != std::string::npos; at = line.find('<', at)) {
		const std::size_t end = line.find('>', at);
		std::string with;
		if (line.compare(at, end - at + 1, "<unit>") == 0)
			with = ZOZIR_DAEMON_UNIT;
		else if (value != values.end())
			with = *value++;
		if (with.empty())
			with = "no reason given";
		line.replace(at, end - at + 1, with);
		at += with.size();
	}
	return line;
}

bool needs_settle(const std::string &type)
{
	constexpr std::array<const char *, 5> ready = {"oneshot", "notify", "notify-reload", "dbus",
	    "forking"};
	return std::ranges::none_of(ready, [&type](const char *t) { return type == t; });
}

bool still_refused(const std::string &active, uint64_t refused_at, uint64_t now,
    uint64_t refused_for)
{
	return active == "failed" && refused_at != 0 && now >= refused_at &&
	    now - refused_at < refused_for;
}

std::string how_ended(int32_t code, int32_t status)
{
	if (code == CLD_KILLED || code == CLD_DUMPED)
		return "signal " + std::to_string(status);
	return "status " + std::to_string(status);
}

// Running means active as the unit was read for the answer, or, for a
// oneshot, its run done.  Whether its main process started since the ask
// tells a start that ran from one systemd skipped (a condition,
// ExecCondition=) or refused (the start limit); how it ended, a daemon that
// ended from one systemd could not set up.  Each cause has one line,
// whatever the job's result.
std::string outcome(const std::string &job_result, const UnitState &s, uint64_t asked_at)
{
	if (is_active(s))
		return {};
	// A oneshot's start is done once it ran to its end, as it should.
	if (s.type == "oneshot" && job_result == "done" && s.result == "success" &&
	    s.main_started >= asked_at)
		return {};
	if (s.result == "start-limit-hit")
		return said(Said::start_limit);
	if (const StepRun *run = failed_step(s, asked_at))
		return said(Said::step_failed, {job_result, run->step, how_ended(run->code, run->status)});
	const bool ran = s.main_started >= asked_at;
	if (!ran && job_result == "done")
		return said(Said::skipped);
	if (!ran && job_result == "failed")
		return said(Said::start_limit);
	const bool ended = ran && s.main_code != 0;
	if (ended && (job_result == "done" || job_result == "failed")) {
		if (s.main_code == CLD_EXITED && s.main_status >= first_setup_status &&
		    s.main_status <= last_setup_status)
			return said(Said::setup_failed, {result_text(s)});
		if (s.result == "success" && s.main_code == CLD_EXITED)
			return said(Said::ended_cleanly, {result_text(s)});
		return said(Said::ended_at_once, {result_text(s)});
	}
	if (job_result == "done")
		return said(Said::ended_at_once, {result_text(s)});
	if (s.result.empty() || s.result == "success")
		return said(Said::job_ended, {job_result});
	return said(Said::job_ended_as, {job_result, result_text(s)});
}
