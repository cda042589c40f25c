// The starter's rounds, as decisions alone: which pages a round holds, when
// a start is asked for, when its settle ends, and whom each line is told.
// No bus and no socket: the starter hands in what systemd and the pages did
// and carries out the step it is given back, so that tests can drive a
// round through any order of events.

#ifndef ZOZIR_STARTER_ROUND_H
#define ZOZIR_STARTER_ROUND_H

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// A round's times, in microseconds of CLOCK_MONOTONIC.
struct Timing {
	uint64_t bound;      // a page waits no longer than this for its answer
	uint64_t settle;     // a start done that systemd cannot call ready waits this
	uint64_t refused;    // a refusal of the start limit holds this long
	uint64_t gave_up;    // a page that hangs up this near the bound gave up at its own
};

// Pages told a line: the starter sends it to each and closes them.
struct Told {
	std::vector<int> pages;
	std::string line; // with its LF
};

// What the starter asks systemd next.
enum class Ask {
	nothing, // wait for the next event
	check,   // the unit's ActiveState, for checked()
	start,   // its Type= and StartUnit, for typed(), job_named() and job_ended()
	read,    // its properties, for read_said()
};

// One line, whatever systemd put into it, with its LF.
std::string as_line(std::string text);

class Round {
public:
	explicit Round(const Timing &timing) : timing_(timing) {}

	void arrive(int page);
	// A page that hung up: let go (the starter closes it).
	void hang_up(int page, uint64_t now);
	// A round for the pages that came, where none is in flight.
	Ask begin(uint64_t now);
	// The unit's ActiveState, read for the check.
	Ask checked(const std::string &active, uint64_t now);
	void typed(const std::string &type) { type_ = type; }
	Ask job_named(const std::string &job, uint64_t now);
	// systemd's JobRemoved of the unit, whoever's job it was.
	Ask job_ended(const std::string &job, const std::string &result, uint64_t now);
	// The unit's ActiveState as a change of it said.
	Ask changed(const std::string &active, uint64_t now);
	// Time passed: the settle's end, or the bound's.
	Ask tick(uint64_t now);
	// The read's outcome (empty: running): the round's pages are told.
	void read_said(const std::string &why, uint64_t now);
	// The round ends with why, a failure on the way (empty: running).
	void answer(const std::string &why);

	// The lines to send, each to its pages, since last taken.
	std::vector<Told> take_told();
	// When tick() is next wanted, or UINT64_MAX.
	uint64_t wake_at() const;
	bool in_flight() const { return phase_ != Phase::idle; }
	// Whether a start is in flight, or being read: changes of the unit count.
	bool starting() const { return phase_ != Phase::idle && phase_ != Phase::checking; }
	std::size_t held() const { return waiting_.size() + answered_by_read_.size(); }
	uint64_t asked_at() const { return asked_at_; }
	const std::string &job_result() const { return job_result_; }

private:
	enum class Phase { idle, checking, starting, settling, reading };

	Timing timing_;
	Phase phase_ = Phase::idle;
	std::unordered_set<int> waiting_; // came since the read in flight was asked for
	std::unordered_set<int> answered_by_read_; // to be told by the read in flight
	std::vector<Told> out_;
	uint64_t began_ = 0;        // its first page accepted, near enough
	bool page_gave_up_ = false; // a page of the round hung up at its bound
	bool past_bound_ = false;   // the start in flight is older than a page's bound
	uint64_t asked_at_ = 0;
	std::string type_;
	std::string job_;
	std::string job_result_;
	// Jobs of the unit that ended before StartUnit's reply named ours.
	std::vector<std::pair<std::string, std::string>> ended_early_;
	bool settle_begun_ = false; // the job is done, and the settle under way or skipped
	uint64_t settle_ends_ = 0;
	uint64_t refused_at_ = 0; // the start limit last refused a start, or 0

	Ask job_done(uint64_t now);
	Ask read();
	void tell(std::unordered_set<int> &pages, const std::string &why);
	void pass_bound();
	void tell_late_pages(uint64_t now);
};

#endif
