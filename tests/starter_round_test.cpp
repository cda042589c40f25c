// The starter's rounds: each case drives one through events as systemd and
// the pages make them, holding the step each event asks for and, at the
// end, every line told and to whom.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outcome.h"
#include "round.h"

namespace {

// Round's clock counts microseconds, while the events below are written in milliseconds, so each
// time is multiplied by this before it reaches Round or is compared with wake_at().
constexpr uint64_t ms = 1000;
// The times in the cases are worked out from these four spans, so changing one means reworking the
// cases. With bound at 5000, a round begun at 0 wakes at 5000. With gave_up at 500, a page that
// hangs up at 4650 in a round begun at 100 has seen 4550 pass, which is within 500 of the bound
// and counts as the bound having passed; one that leaves at 1000 does not.
constexpr Timing timing {.bound = 5000 * ms, .settle = 500 * ms, .refused = 1000 * ms,
    .gave_up = 500 * ms};

// Each kind stands for one call on Round, made in step(), except wake, which calls no event method
// and only compares wake_at().
enum class Kind { arrive, hang_up, begin, checked, typed, named, ended, changed, tick, said, wake };

// One event at a time in milliseconds, and the step the round must ask
// for in return (for wake: when it wants the next tick).
struct Event {
	Kind kind;
	uint64_t at = 0;
	int page = 0;
	// What these hold depends on the kind: a is the active state, the unit's type, the job's path
	// or the reason read; b is used by ended alone, for the job's result.
	std::string a, b;
	Ask want = Ask::nothing;
};

// The time given here never reaches Round, since step() passes only the page. A case that needs
// the round to notice the moment follows the arrival with a tick or a begin at that time.
Event arrive(int page, uint64_t at = 0) { return {Kind::arrive, at, page, {}, {}, Ask::nothing}; }
Event hang_up(int page, uint64_t at) { return {Kind::hang_up, at, page, {}, {}, Ask::nothing}; }
// A begin asks for a check when a page is waiting and no round is under way; cases where either
// fails pass Ask::nothing.
Event begin(uint64_t at, Ask want = Ask::check) { return {Kind::begin, at, 0, {}, {}, want}; }
Event checked(const char *active, uint64_t at, Ask want)
{
	return {Kind::checked, at, 0, active, {}, want};
}
Event typed(const char *type) { return {Kind::typed, 0, 0, type, {}, Ask::nothing}; }
Event named(const char *job, uint64_t at, Ask want = Ask::nothing)
{
	return {Kind::named, at, 0, job, {}, want};
}
Event ended(const char *job, const char *result, uint64_t at, Ask want)
{
	return {Kind::ended, at, 0, job, result, want};
}
Event changed(const char *active, uint64_t at, Ask want)
{
	return {Kind::changed, at, 0, active, {}, want};
}
Event tick(uint64_t at, Ask want = Ask::nothing) { return {Kind::tick, at, 0, {}, {}, want}; }
Event read_said(const std::string &why, uint64_t at)
{
	return {Kind::said, at, 0, why, {}, Ask::nothing};
}
// Here the time is an expected value, not the moment of an event.
Event wakes_at(uint64_t at) { return {Kind::wake, at, 0, {}, {}, Ask::nothing}; }

// A start asked for at 10 ms, of a unit of type, named job /j/1.
std::vector<Event> starting(const char *type)
{
	// The bound runs from begin at 0, not from the start asked for at 10, which is why a case
	// built on this wakes at 5000.
	return {arrive(1), begin(0), checked("inactive", 10, Ask::start), typed(type),
	    named("/j/1", 20)};
}

// Lets a case append its own events to those of starting(); the left side is taken by value, so it
// can be grown and returned.
std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

const std::string running = "running\n";
const std::string refused = said(Said::start_limit) + "\n";
// The 5 is timing.bound in seconds and has to change along with it.
const std::string late = said(Said::still_starting, {"5"}) + "\n";
// Kept without a newline, unlike the lines above, because cases also feed it to read_said() as the
// reason; Round ends the line itself, so the expected text is this plus a newline.
const std::string failed = said(Said::setup_failed, {"exit-code, status 203"});

struct RoundCase {
	const char *name;
	std::vector<Event> events;
	// The test sorts only the pages Round returns, so pages here must be written in ascending
	// order. An empty list requires that nobody has been told anything by the last event.
	std::vector<Told> told; // in order, each its pages in any order
};

void PrintTo(const RoundCase &c, std::ostream *os)
{
	*os << c.name;
}

// Lets a failed comparison print the step as a word. The switch has no default, so a compiler can
// warn when Ask gains a value.
std::string step_name(Ask a)
{
	switch (a) {
	case Ask::nothing: return "nothing";
	case Ask::check: return "check";
	case Ask::start: return "start";
	case Ask::read: return "read";
	}
	return "?";
}

// Methods that return no step fall through to Ask::nothing, so their events must want nothing.
Ask step(Round &round, const Event &e)
{
	const uint64_t now = e.at * ms;
	switch (e.kind) {
	case Kind::arrive: round.arrive(e.page); break;
	case Kind::hang_up: round.hang_up(e.page, now); break;
	case Kind::begin: return round.begin(now);
	case Kind::checked: return round.checked(e.a, now);
	case Kind::typed: round.typed(e.a); break;
	case Kind::named: return round.job_named(e.a, now);
	case Kind::ended: return round.job_ended(e.a, e.b, now);
	case Kind::changed: return round.changed(e.a, now);
	case Kind::tick: return round.tick(now);
	case Kind::said: round.read_said(e.a, now); break;
	case Kind::wake: break;
	}
	return Ask::nothing;
}

class Rounds : public ::testing::TestWithParam<RoundCase> {};

TEST_P(Rounds, TellEachPageWhatWasReadAfterItCame)
{
	const RoundCase &c = GetParam();
	Round round(timing);
	std::vector<Told> told;
	for (size_t i = 0; i < c.events.size(); ++i) {
		const Event &e = c.events[i];
		// Handled before step() so that looking at the wake time neither drives the round nor
		// collects lines.
		if (e.kind == Kind::wake) {
			EXPECT_EQ(round.wake_at(), e.at * ms) << "event " << i;
			continue;
		}
		EXPECT_EQ(step_name(step(round, e)), step_name(e.want)) << "event " << i;
		// Emptied after every event, so lines told by different events stay in the order they were
		// told.
		for (Told &t : round.take_told()) {
			std::sort(t.pages.begin(), t.pages.end());
			told.push_back(t);
		}
	}
	// Must be fatal: the loop below indexes the expected list by the position in the actual one
	// and would run past its end if the sizes differed.
	ASSERT_EQ(told.size(), c.told.size());
	for (size_t i = 0; i < told.size(); ++i) {
		EXPECT_EQ(told[i].pages, c.told[i].pages) << "told " << i;
		EXPECT_EQ(told[i].line, c.told[i].line) << "told " << i;
	}
}

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique
// within the suite.
const auto case_name = [](const auto &info) { return std::string(info.param.name); };

// An empty reason from read_said() becomes the running line; any other is told as it stands. In
// exec_settles the job is done at 100 and settle is 500, so the tick at 599 asks for nothing and
// the one at 600 asks for a read, whereas a notify unit is read as soon as its job ends. In
// the_start_limit_refused the refusal is read at 40 and holds for 1000: the check at 510 tells
// page 2 without a start, and the check at 1110 asks for a new one.
INSTANTIATE_TEST_SUITE_P(Cases, Rounds, ::testing::Values(
    RoundCase{"running", {arrive(1), arrive(2), begin(0), checked("active", 5, Ask::nothing)},
	{{{1, 2}, running}}},
    RoundCase{"reloading_is_running", {arrive(1), begin(0), checked("reloading", 5, Ask::nothing)},
	{{{1}, running}}},
    // The state read is of before it came: the next round's check tells it.
    RoundCase{"a_page_after_the_check_waits_for_the_next",
	{arrive(1), begin(0), arrive(2), checked("active", 5, Ask::nothing), begin(6),
	    checked("active", 8, Ask::nothing)},
	{{{1}, running}, {{2}, running}}},
    RoundCase{"one_round_at_a_time", {arrive(1), begin(0), arrive(2), begin(1, Ask::nothing)}, {}},
    // Root's start may still fail.
    RoundCase{"activating_is_started", {arrive(1), begin(0), checked("activating", 5, Ask::start)},
	{}},
    RoundCase{"ready_by_its_job", starting("notify") + std::vector{arrive(2),
	ended("/j/1", "done", 30, Ask::read), arrive(3), read_said("", 40), begin(41)},
	{{{1, 2}, running}}},
    RoundCase{"a_failed_job_read_at_once", starting("exec") + std::vector{
	ended("/j/1", "failed", 30, Ask::read), read_said(failed, 40)},
	{{{1}, failed + "\n"}}},
    RoundCase{"exec_settles", starting("exec") + std::vector{
	ended("/j/1", "done", 100, Ask::nothing), wakes_at(600), tick(599), tick(600, Ask::read), read_said("", 610)},
	{{{1}, running}}},
    RoundCase{"a_daemon_that_left_as_it_settled_read_at_once", starting("simple") + std::vector{
	ended("/j/1", "done", 100, Ask::nothing), changed("activating", 150, Ask::nothing),
	changed("failed", 200, Ask::read)},
	{}},
    RoundCase{"its_end_before_the_reply_that_names_it", {arrive(1), begin(0),
	checked("inactive", 10, Ask::start), typed("oneshot"), ended("/j/9", "canceled", 15, Ask::nothing),
	ended("/j/1", "done", 20, Ask::nothing), named("/j/1", 25, Ask::read), read_said("", 30)},
	{{{1}, running}}},
    RoundCase{"anothers_job_is_not_ours", starting("notify") + std::vector{
	ended("/j/9", "done", 30, Ask::nothing), ended("/j/1", "done", 40, Ask::read)},
	{}},
    RoundCase{"a_hung_up_page_is_told_nothing", {arrive(1), arrive(2), begin(0), hang_up(2, 3),
	checked("active", 5, Ask::nothing)},
	{{{1}, running}}},
    RoundCase{"a_page_gone_before_its_round_begins_none", {arrive(1), begin(0), arrive(2),
	hang_up(2, 3), checked("active", 5, Ask::nothing), begin(6, Ask::nothing)},
	{{{1}, running}}},
    // In time, a page waits for the job; past the start's bound, at once.
    RoundCase{"past_the_bound_told_at_once", starting("notify") + std::vector{wakes_at(5000),
	arrive(2, 4000), tick(4000), tick(5000), arrive(3, 5100), tick(5100),
	ended("/j/1", "failed", 9000, Ask::read), read_said(failed, 9010)},
	{{{3}, late}, {{1, 2}, failed + "\n"}}},
    // The round's clock began after the page's launcher's: its hang-up
    // near the bound says the bound passed.
    RoundCase{"a_page_that_gave_up_at_its_bound",
	std::vector{arrive(1), begin(100), arrive(2, 200), checked("inactive", 400, Ask::start),
	    typed("notify"), named("/j/1", 410), hang_up(1, 4650), arrive(3, 4660), tick(4660),
	    ended("/j/1", "failed", 9000, Ask::read), read_said(failed, 9010)},
	{{{3}, late}, {{2}, failed + "\n"}}},
    RoundCase{"a_page_that_gave_up_as_the_check_was_read",
	std::vector{arrive(1), begin(0), hang_up(1, 4600), arrive(2, 4610),
	    checked("inactive", 4700, Ask::start), typed("notify"), tick(4700), arrive(3, 4800),
	    tick(4800)},
	{{{3}, late}}},
    RoundCase{"a_page_that_left_early_says_nothing_of_the_bound",
	starting("notify") + std::vector{hang_up(1, 1000), arrive(3, 1100), tick(1100)}, {}},
    // A refusal holds for its second while the unit stays failed.
    RoundCase{"the_start_limit_refused", starting("notify") + std::vector{
	ended("/j/1", "failed", 30, Ask::read), read_said(said(Said::start_limit), 40),
	arrive(2, 500), begin(500), checked("failed", 510, Ask::nothing),
	arrive(3, 1100), begin(1100), checked("failed", 1110, Ask::start)},
	{{{1}, refused}, {{2}, refused}}}),
    case_name);

} // namespace
