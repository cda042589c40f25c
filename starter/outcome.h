// What a start of rezad.service came to, as the line a page is told: what
// systemd said of the start in, the line out.  Every line but "running" is
// one of the forms of said_forms, so that a test holds each to its
// documentation.  Apart from the starter's bus so that tests can hold each
// line to its cause.

#ifndef ZOZIR_STARTER_OUTCOME_H
#define ZOZIR_STARTER_OUTCOME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// One run of a command of ExecStartPre= or the like, as systemd last
// recorded it.
struct StepRun {
	std::string step;         // "ExecStartPre"
	uint64_t started = 0;     // CLOCK_MONOTONIC, in microseconds
	bool ignored = false;     // "-": its failure does not fail the start
	int32_t code = 0;         // si_code of its end
	int32_t status = 0;
};

// What systemd says of the unit, as far as a page needs it.
struct UnitState {
	std::string type; // the service's Type=
	std::string active;
	std::string result;
	uint64_t main_started = 0; // CLOCK_MONOTONIC, in microseconds
	int32_t main_code = 0;     // si_code of its main process's end; 0 while it runs
	int32_t main_status = 0;
	std::vector<StepRun> steps;
};

// Each line a page may be told, but "running".  In a form, <unit> is the
// daemon's unit and each other <...> a value given in order.
enum class Said : std::size_t {
	ended_at_once,
	ended_cleanly,
	setup_failed,
	skipped,
	step_failed,
	start_limit,
	job_ended,
	job_ended_as,
	cannot_start,
	cannot_ask,
	no_bus,
	lost_answer,
	still_starting,
	count,
};

inline constexpr std::array<const char *, static_cast<std::size_t>(Said::count)> said_forms = {
	"<unit>: ended at once (<result>)",
	"<unit>: ended at once (<result>): a daemon that forks itself away wants Type=forking",
	"<unit>: start failed (<result>)",
	"<unit>: start skipped: a condition is not met",
	"<unit>: start <job> at <step>= (<how>)",
	"<unit>: start refused: start limit hit",
	"<unit>: start <job>",
	"<unit>: start <job> (<result>)",
	"cannot start <unit>: <reason>",
	"cannot ask systemd about <unit>: <reason>",
	"cannot reach systemd on the system bus: <reason>",
	"lost systemd's answer for <unit>: <reason>",
	"<unit>: not started within <bound> s",
};

// The line of form, its values filled in; an empty value, which would
// leave a line that says nothing, reads "no reason given".
std::string said(Said form, std::initializer_list<std::string> values = {});

// Whether a start done of a unit of this Type= must settle before its
// daemon is called running: where the job's end says that it is ready
// (oneshot, notify, dbus, forking), no.
bool needs_settle(const std::string &type);

// Whether a unit in state active, whose start the start limit last refused
// at refused_at (0: it did not), still would at now, so that a page is told
// so without another start: for refused_for after the refusal, while the
// unit stays failed.
bool still_refused(const std::string &active, uint64_t refused_at, uint64_t now,
    uint64_t refused_for);

// "status 1", "signal 9": how a process ended, as systemd's si_code says.
std::string how_ended(int32_t code, int32_t status);

// The outcome of a start asked for at asked_at, whose job ended with
// job_result: empty where the daemon runs as the page is answered, else
// why not, naming the unit.
std::string outcome(const std::string &job_result, const UnitState &s, uint64_t asked_at);

#endif
