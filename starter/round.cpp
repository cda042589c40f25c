// A round: is the unit running?  Else one start, its job waited for (and
// its settle, where systemd cannot tell readiness), and what the unit then
// says, told to each page that came before that read was asked for.

#include "round.h"

#include <algorithm>

#include "outcome.h"

std::string as_line(std::string text)
{
	std::replace_if(text.begin(), text.end(),
	    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
	return text + "\n";
}

void Round::arrive(int page)
{
	waiting_.insert(page);
}

void Round::hang_up(int page, uint64_t now)
{
	waiting_.erase(page);
	// A launcher counts its bound from before its page was accepted.
	if (answered_by_read_.erase(page) == 0 || now - began_ + timing_.gave_up < timing_.bound)
		return;
	page_gave_up_ = true;
	if (phase_ == Phase::starting && !past_bound_)
		pass_bound();
}

Ask Round::begin(uint64_t now)
{
	if (phase_ != Phase::idle || waiting_.empty())
		return Ask::nothing;
	answered_by_read_.swap(waiting_);
	began_ = now;
	page_gave_up_ = false;
	past_bound_ = false;
	phase_ = Phase::checking;
	return Ask::check;
}

Ask Round::checked(const std::string &active, uint64_t now)
{
	if (active == "active" || active == "reloading") {
		answer({});
		return Ask::nothing;
	}
	if (still_refused(active, refused_at_, now, timing_.refused)) {
		answer(said(Said::start_limit));
		return Ask::nothing;
	}
	asked_at_ = now;
	type_.clear();
	job_.clear();
	job_result_.clear();
	ended_early_.clear();
	settle_begun_ = false;
	phase_ = Phase::starting;
	return Ask::start;
}

Ask Round::job_named(const std::string &job, uint64_t now)
{
	job_ = job;
	for (const auto &[path, result] : ended_early_) {
		if (path == job_) {
			job_result_ = result;
			return job_done(now);
		}
	}
	return Ask::nothing;
}

Ask Round::job_ended(const std::string &job, const std::string &result, uint64_t now)
{
	if (phase_ != Phase::starting)
		return Ask::nothing;
	if (job_.empty()) { // the reply is still to come, and says whether it was ours
		ended_early_.emplace_back(job, result);
		return Ask::nothing;
	}
	if (job != job_)
		return Ask::nothing;
	job_result_ = result;
	return job_done(now);
}

// A start that was done waits to settle, unless the job's end said the
// daemon was ready.
Ask Round::job_done(uint64_t now)
{
	if (job_result_ == "done" && !settle_begun_) {
		settle_begun_ = true;
		if (needs_settle(type_)) {
			phase_ = Phase::settling;
			settle_ends_ = now + timing_.settle;
			return Ask::nothing;
		}
	}
	return read();
}

// The pages that came meanwhile are told what is read from now on.
Ask Round::read()
{
	answered_by_read_.merge(waiting_);
	phase_ = Phase::reading;
	return Ask::read;
}

// A daemon that ended while it settled is read at once: its page need not
// wait out the rest.
Ask Round::changed(const std::string &active, uint64_t /*now*/)
{
	if (phase_ == Phase::settling && (active == "inactive" || active == "failed"))
		return read();
	return Ask::nothing;
}

Ask Round::tick(uint64_t now)
{
	tell_late_pages(now);
	if (phase_ == Phase::settling && now >= settle_ends_)
		return read();
	return Ask::nothing;
}

// Once the start in flight is older than a page's bound (by our clock, or
// as a page that gave up at its own says), pages that come are told so at
// once: waiting on, each would end at its bound with that line, after
// those before it (nginx's fcgiwrap runs a few at a time).
void Round::tell_late_pages(uint64_t now)
{
	if (phase_ != Phase::starting)
		return;
	if (!past_bound_ && (page_gave_up_ || now - began_ >= timing_.bound))
		pass_bound();
	if (past_bound_ && !waiting_.empty())
		tell(waiting_, said(Said::still_starting, {std::to_string(timing_.bound / 1000000)}));
}

void Round::pass_bound()
{
	past_bound_ = true;
	answered_by_read_.merge(waiting_); // they came in time: the job's end tells them
}

void Round::read_said(const std::string &why, uint64_t now)
{
	refused_at_ = why == said(Said::start_limit) ? now : 0;
	answer(why);
}

void Round::answer(const std::string &why)
{
	tell(answered_by_read_, why.empty() ? "running" : why);
	phase_ = Phase::idle;
}

void Round::tell(std::unordered_set<int> &pages, const std::string &why)
{
	if (!pages.empty())
		out_.push_back({{pages.begin(), pages.end()}, as_line(why)});
	pages.clear();
}

std::vector<Told> Round::take_told()
{
	return std::exchange(out_, {});
}

uint64_t Round::wake_at() const
{
	if (phase_ == Phase::settling)
		return settle_ends_;
	if (phase_ == Phase::starting && !past_bound_)
		return began_ + timing_.bound;
	return UINT64_MAX;
}
