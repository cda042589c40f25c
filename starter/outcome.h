// What a start of rezad.service came to, as the line a page is told: what
// systemd said of the start in, the line out.  Apart from the starter's
// bus so that tests can hold each line to its cause.

#ifndef ZOZIR_STARTER_OUTCOME_H
#define ZOZIR_STARTER_OUTCOME_H

#include <cstdint>
#include <string>

// What systemd says of the unit, as far as a page needs it.
struct UnitState {
	std::string active;
	std::string result;
	uint64_t main_started = 0; // CLOCK_MONOTONIC, in microseconds
	int32_t main_code = 0;     // si_code of its main process's end
	int32_t main_status = 0;
	std::string failed_step; // ExecStartPre= and the like that failed
	int32_t step_code = 0;
	int32_t step_status = 0;
};

// "status 1", "signal 9": how a process ended, as systemd's si_code says.
std::string how_ended(int32_t code, int32_t status);

// The outcome of a start asked for at asked_at, whose job ended with
// job_result: empty where the daemon was started (and still runs, or ended
// cleanly), else why not, naming the unit.
std::string outcome(const std::string &job_result, const UnitState &s, uint64_t asked_at);

#endif
