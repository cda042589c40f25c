// zozir_urevi_starter: the one door through which zozir_urevi's pages start
// rezad.service.  systemd hands it a listening socket that the CGI's group
// alone may connect to; a connection asks for the daemon, and is answered
// with one line: "running", or why rezad does not run.  The starter alone
// speaks to systemd, as a user of its own whom polkit lets start that unit:
// always in the job mode "fail", which never cancels or overrides anyone
// else's job, and with at most one start in flight, whose outcome every page
// that waited for it is told.  A page is answered only by what was read
// after it arrived.  Linux alone: built with ZOZIR_SYSTEMD.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include "outcome.h"
#include "round.h"

namespace {

constexpr const char *unit = ZOZIR_DAEMON_UNIT;
constexpr const char *systemd_bus = "org.freedesktop.systemd1";
constexpr const char *manager_path = "/org/freedesktop/systemd1";
constexpr const char *manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char *unit_interface = "org.freedesktop.systemd1.Unit";
constexpr const char *service_interface = "org.freedesktop.systemd1.Service";
constexpr const char *properties_interface = "org.freedesktop.DBus.Properties";
constexpr uint64_t usec_per_msec = 1000;
// A refusal of the start limit holds a second while the unit stays
// failed: a flood of pages costs systemd, polkit and the journal a start a
// second.
constexpr Timing timing {
	.bound = uint64_t{ZOZIR_START_BOUND_SECONDS} * 1000 * usec_per_msec,
	.settle = ZOZIR_START_SETTLE_MS * usec_per_msec,
	.refused = 1000 * usec_per_msec,
	.gave_up = 500 * usec_per_msec,
};
// More waiting pages than this and the socket's backlog holds the rest.
constexpr size_t max_waiting = ZOZIR_STARTER_WAITING;

uint64_t now_usec()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

// Each command's last run of an ExecStartPre=-like list, for outcome() to
// judge.
void read_step(sd_bus_message *m, const char *step, UnitState &s)
{
	if (sd_bus_message_enter_container(m, 'v', "a(sasbttttuii)") <= 0)
		return;
	std::erase_if(s.steps, [step](const StepRun &run) { return run.step == step; });
	if (sd_bus_message_enter_container(m, 'a', "(sasbttttuii)") > 0) {
		while (sd_bus_message_enter_container(m, 'r', "sasbttttuii") > 0) {
			const char *path = nullptr;
			int ignore = 0;
			uint64_t t[4];
			uint32_t pid = 0;
			int32_t code = 0;
			int32_t status = 0;
			if (sd_bus_message_read(m, "s", &path) < 0 || sd_bus_message_skip(m, "as") < 0 ||
			    sd_bus_message_read(m, "bttttuii", &ignore, &t[0], &t[1], &t[2], &t[3], &pid,
				&code, &status) < 0)
				return;
			sd_bus_message_exit_container(m);
			// t[1]: when it started, CLOCK_MONOTONIC.
			s.steps.push_back({step, t[1], ignore != 0, code, status});
		}
		sd_bus_message_exit_container(m);
	}
	sd_bus_message_exit_container(m);
}

std::string read_string(sd_bus_message *m)
{
	const char *value = nullptr;
	if (sd_bus_message_read(m, "v", "s", &value) < 0 || value == nullptr)
		return {};
	return value;
}

int32_t read_int(sd_bus_message *m)
{
	int32_t value = 0;
	sd_bus_message_read(m, "v", "i", &value);
	return value;
}

// A Properties.GetAll reply of the Unit or the Service interface.
int read_properties(sd_bus_message *m, UnitState &s)
{
	int r = sd_bus_message_enter_container(m, 'a', "{sv}");
	if (r < 0)
		return r;
	while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
		const char *name = nullptr;
		if ((r = sd_bus_message_read(m, "s", &name)) < 0)
			return r;
		const std::string n = name;
		if (n == "ActiveState")
			s.active = read_string(m);
		else if (n == "Type")
			s.type = read_string(m);
		else if (n == "ExecMainStartTimestampMonotonic")
			sd_bus_message_read(m, "v", "t", &s.main_started);
		else if (n == "Result")
			s.result = read_string(m);
		else if (n == "ExecMainCode")
			s.main_code = read_int(m);
		else if (n == "ExecMainStatus")
			s.main_status = read_int(m);
		else if (n == "ExecStartPre" || n == "ExecStartPost")
			read_step(m, name, s);
		else if ((r = sd_bus_message_skip(m, "v")) < 0)
			return r;
		if ((r = sd_bus_message_exit_container(m)) < 0)
			return r;
	}
	if (r < 0)
		return r;
	return sd_bus_message_exit_container(m);
}

// An error of the bus as a line of ours: systemd's full stop dropped.
std::string error_text(const sd_bus_error *e, int r)
{
	std::string text = e != nullptr && e->message != nullptr ? e->message : std::strerror(-r);
	if (!text.empty() && text.back() == '.')
		text.pop_back();
	return text;
}

// Whether a page that epoll says hung up (its bound passed, its client
// went) has: what it sent first is read and dropped.
bool hung_up(int fd, uint32_t events)
{
	char scratch[256];
	ssize_t n = 0;
	while ((n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT)) > 0)
		;
	return n == 0 || (events & (EPOLLHUP | EPOLLERR)) != 0 ||
	    (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A descriptor's events as epoll has them, changed only where they change.
void watch(int epoll, int fd, uint32_t events, uint32_t &had)
{
	epoll_event e {events, {.fd = fd}};
	if (events != had && epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e) == 0)
		had = events;
}

bool reply_failed(sd_bus_message *reply, std::string &why)
{
	const sd_bus_error *e = sd_bus_message_get_error(reply);
	if (e == nullptr)
		return false;
	why = error_text(e, -sd_bus_message_get_errno(reply));
	return true;
}

// A reply that failed, or that could not be read: why, as a line.
bool unread(sd_bus_message *reply, UnitState &s, std::string &why)
{
	if (reply_failed(reply, why))
		return true;
	const int r = read_properties(reply, s);
	if (r < 0)
		why = std::strerror(-r);
	return r < 0;
}

// Each owned by scope: the bus is flushed and closed, a slot let go, a
// descriptor closed.
struct BusClose {
	void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
	void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

class Descriptor {
public:
	explicit Descriptor(int fd) : fd_(fd) {}
	Descriptor(const Descriptor &) = delete;
	Descriptor &operator=(const Descriptor &) = delete;
	~Descriptor()
	{
		if (fd_ != -1)
			close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_;
};

// The unit's object path on the bus.
std::string unit_path()
{
	char *encoded = nullptr;
	if (const int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit, &encoded); r < 0) {
		std::fprintf(stderr, "zozir_urevi_starter: %s's path: %s\n", unit, std::strerror(-r));
		_exit(1);
	}
	std::string path = encoded;
	std::free(encoded); // NOLINT(cppcoreguidelines-no-malloc,hicpp-no-malloc)
	return path;
}

// The round's decisions carried out: the bus asked, pages told.
class Starter {
public:
	explicit Starter(int listener) : listener_(listener), epoll_(epoll_create1(EPOLL_CLOEXEC))
	{
		epoll_event e {0, {.fd = listener_}};
		if (epoll_.get() == -1 || epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_, &e) == -1) {
			std::fprintf(stderr, "zozir_urevi_starter: epoll: %s\n", std::strerror(errno));
			_exit(1);
		}
	}

	[[noreturn]] void serve();

private:
	int listener_;
	Descriptor epoll_;
	uint32_t listener_events_ = 0;
	const std::string unit_path_ = unit_path();
	Bus bus_;
	int bus_fd_ = -1; // the bus's own
	uint32_t bus_events_ = 0;
	Slot jobs_slot_;
	Slot changes_slot_;
	Round round_ {timing};
	UnitState state_;
	UnitState seen_; // as the unit's changes during the start said

	void accept_pages();
	void begin_round();
	void carry_out(Ask ask);
	void answer(const std::string &why);
	void tell_pages();
	void drop_bus();
	bool open_bus(std::string &why);
	void on_check(sd_bus_message *reply);
	void on_type(sd_bus_message *reply);
	void on_started(sd_bus_message *reply);
	void on_job_removed(sd_bus_message *message);
	void on_changed(sd_bus_message *message);
	void on_unit(sd_bus_message *reply);
	void on_service(sd_bus_message *reply);
	int poll_timeout() const;
	void wait_for_events();

	template <void (Starter::*handler)(sd_bus_message *)>
	static int call_back(sd_bus_message *m, void *self, sd_bus_error * /*error*/)
	{
		(static_cast<Starter *>(self)->*handler)(m);
		return 0;
	}
	template <void (Starter::*handler)(sd_bus_message *)>
	bool ask_unit(const char *interface, const char *property = nullptr);
};

// Each page is watched for its hang-up alone: a launcher sends nothing.
void Starter::accept_pages()
{
	while (round_.held() < max_waiting) {
		const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd == -1)
			return;
		epoll_event e {EPOLLRDHUP, {.fd = fd}};
		epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e);
		round_.arrive(fd);
	}
}

// Ends the round with why (empty: running), which the log has too.
void Starter::answer(const std::string &why)
{
	if (!why.empty())
		std::fprintf(stderr, "zozir_urevi_starter: %s", as_line(why).c_str());
	round_.answer(why);
}

// Each line the round has told, sent to its pages, which are let go.
void Starter::tell_pages()
{
	for (const Told &told : round_.take_told()) {
		for (const int fd : told.pages) {
			const ssize_t sent = send(fd, told.line.data(), told.line.size(),
			    MSG_NOSIGNAL | MSG_DONTWAIT);
			static_cast<void>(sent); // a page gone has nobody to tell
			close(fd);
		}
	}
}

void Starter::drop_bus()
{
	if (bus_fd_ != -1)
		epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, bus_fd_, nullptr);
	bus_fd_ = -1;
	bus_events_ = 0;
	jobs_slot_.reset();
	changes_slot_.reset();
	bus_.reset();
}

bool Starter::open_bus(std::string &why)
{
	if (bus_)
		return true;
	sd_bus *bus = nullptr;
	int r = sd_bus_open_system(&bus);
	bus_.reset(bus);
	sd_bus_slot *jobs = nullptr;
	if (r >= 0)
		r = sd_bus_match_signal(bus_.get(), &jobs, systemd_bus, manager_path,
		    manager_interface, "JobRemoved", call_back<&Starter::on_job_removed>, this);
	jobs_slot_.reset(jobs);
	// systemd unloads a unit that ends inactive, and a fresh one says
	// nothing of the last start: what changed is watched as it changes.
	sd_bus_slot *changes = nullptr;
	if (r >= 0)
		r = sd_bus_match_signal(bus_.get(), &changes, systemd_bus, unit_path_.c_str(),
		    properties_interface, "PropertiesChanged", call_back<&Starter::on_changed>, this);
	changes_slot_.reset(changes);
	if (r >= 0)
		r = sd_bus_call_method_async(bus_.get(), nullptr, systemd_bus, manager_path,
		    manager_interface, "Subscribe", nullptr, nullptr, "");
	if (r >= 0) {
		bus_fd_ = sd_bus_get_fd(bus_.get());
		epoll_event e {0, {.fd = bus_fd_}};
		r = bus_fd_ < 0 ? bus_fd_ :
		    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, bus_fd_, &e) == 0 ? 0 : -errno;
	}
	if (r >= 0)
		return true;
	why = said(Said::no_bus, {std::strerror(-r)});
	drop_bus();
	return false;
}

// Asks for one property of the unit, or, property null, all of interface.
template <void (Starter::*handler)(sd_bus_message *)>
bool Starter::ask_unit(const char *interface, const char *property)
{
	const char *path = unit_path_.c_str();
	const int r = property != nullptr ?
	    sd_bus_call_method_async(bus_.get(), nullptr, systemd_bus, path, properties_interface,
		"Get", call_back<handler>, this, "ss", interface, property) :
	    sd_bus_call_method_async(bus_.get(), nullptr, systemd_bus, path, properties_interface,
		"GetAll", call_back<handler>, this, "s", interface);
	if (r >= 0)
		return true;
	answer(said(Said::cannot_ask, {std::strerror(-r)}));
	drop_bus();
	return false;
}

void Starter::begin_round()
{
	if (round_.begin(now_usec()) != Ask::check)
		return;
	std::string why;
	if (!open_bus(why)) {
		answer(why);
		return;
	}
	// The state alone: the page of a running daemon costs systemd little.
	ask_unit<&Starter::on_check>(unit_interface, "ActiveState");
}

// What the round asks of systemd next: its start, or the unit read.
void Starter::carry_out(Ask ask)
{
	if (ask == Ask::start) {
		seen_ = state_;
		// Whether the job's end will say the daemon is ready, or a settle must.
		if (!ask_unit<&Starter::on_type>(service_interface, "Type"))
			return;
		const int r = sd_bus_call_method_async(bus_.get(), nullptr, systemd_bus, manager_path,
		    manager_interface, "StartUnit", call_back<&Starter::on_started>, this, "ss", unit,
		    "fail");
		if (r < 0) {
			answer(said(Said::cannot_start, {std::strerror(-r)}));
			drop_bus();
		}
	} else if (ask == Ask::read) {
		state_ = UnitState{};
		ask_unit<&Starter::on_unit>(unit_interface);
	}
}

void Starter::on_check(sd_bus_message *reply)
{
	std::string why;
	if (reply_failed(reply, why)) {
		answer(said(Said::cannot_ask, {why}));
		return;
	}
	state_ = UnitState{};
	state_.active = read_string(reply);
	carry_out(round_.checked(state_.active, now_usec()));
}

void Starter::on_type(sd_bus_message *reply)
{
	std::string why;
	if (!reply_failed(reply, why))
		round_.typed(read_string(reply));
}

void Starter::on_started(sd_bus_message *reply)
{
	std::string why;
	const char *job = nullptr;
	if (reply_failed(reply, why)) {
		answer(said(Said::cannot_start, {why}));
		return;
	}
	if (sd_bus_message_read(reply, "o", &job) < 0 || job == nullptr) {
		answer(said(Said::cannot_start, {"systemd named no job"}));
		return;
	}
	carry_out(round_.job_named(job, now_usec()));
}

void Starter::on_job_removed(sd_bus_message *message)
{
	uint32_t id = 0;
	const char *job = nullptr;
	const char *name = nullptr;
	const char *result = nullptr;
	if (sd_bus_message_read(message, "uoss", &id, &job, &name, &result) < 0 ||
	    std::strcmp(name, unit) != 0)
		return;
	carry_out(round_.job_ended(job, result, now_usec()));
}

void Starter::on_unit(sd_bus_message *reply)
{
	std::string why;
	if (unread(reply, state_, why)) {
		answer(said(Said::cannot_ask, {why}));
		return;
	}
	ask_unit<&Starter::on_service>(service_interface);
}

void Starter::on_changed(sd_bus_message *message)
{
	const char *interface = nullptr;
	if (!round_.starting() || sd_bus_message_read(message, "s", &interface) < 0)
		return;
	// A unit loaded afresh once systemd unloaded it (a stop, anyone's
	// query) tells of no start: what it said of this one holds.
	UnitState changed = seen_;
	changed.active.clear(); // to tell a change of it
	if (read_properties(message, changed) < 0)
		return;
	const Ask ask = round_.changed(changed.active, now_usec());
	if (changed.active.empty())
		changed.active = seen_.active;
	if (changed.main_started >= seen_.main_started)
		seen_ = changed;
	carry_out(ask);
}

void Starter::on_service(sd_bus_message *reply)
{
	std::string why;
	if (unread(reply, state_, why)) {
		answer(said(Said::cannot_ask, {why}));
		return;
	}
	// A unit unloaded since it ran is read afresh: what it said then holds.
	const uint64_t asked_at = round_.asked_at();
	const bool unloaded = state_.main_started < asked_at && seen_.main_started >= asked_at;
	UnitState told = unloaded ? seen_ : state_;
	told.type = state_.type; // no change tells it
	why = outcome(round_.job_result(), told, asked_at);
	if (!why.empty())
		std::fprintf(stderr, "zozir_urevi_starter: %s", as_line(why).c_str());
	round_.read_said(why, now_usec());
}

// Milliseconds until the bus or the round needs us, or -1.
int Starter::poll_timeout() const
{
	uint64_t until = round_.wake_at();
	uint64_t bus_until = UINT64_MAX;
	if (bus_ && sd_bus_get_timeout(bus_.get(), &bus_until) >= 0)
		until = std::min(until, bus_until);
	if (until == UINT64_MAX)
		return -1;
	const uint64_t now = now_usec();
	return until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60000));
}

// The listener while there is room, the bus as it asks, and each page's
// hang-up, handled as it comes: a wake costs what it reports, however many
// pages wait.
void Starter::wait_for_events()
{
	const bool room = round_.held() < max_waiting;
	watch(epoll_.get(), listener_, room ? EPOLLIN : 0U, listener_events_);
	if (bus_) {
		const int want = sd_bus_get_events(bus_.get());
		watch(epoll_.get(), bus_fd_, ((want & POLLIN) != 0 ? EPOLLIN : 0U) |
		    ((want & POLLOUT) != 0 ? EPOLLOUT : 0U), bus_events_);
	}
	std::array<epoll_event, 256> events {};
	const int n = epoll_wait(epoll_.get(), events.data(), events.size(), poll_timeout());
	if (n == -1 && errno != EINTR) {
		std::fprintf(stderr, "zozir_urevi_starter: epoll_wait: %s\n", std::strerror(errno));
		_exit(1);
	}
	for (int i = 0; i < n; ++i) {
		const int fd = events[static_cast<size_t>(i)].data.fd;
		if (fd == listener_ || fd == bus_fd_ ||
		    !hung_up(fd, events[static_cast<size_t>(i)].events))
			continue;
		round_.hang_up(fd, now_usec());
		close(fd);
	}
}

void Starter::serve()
{
	for (;;) {
		wait_for_events();
		accept_pages();
		if (bus_) {
			int r = 0;
			while ((r = sd_bus_process(bus_.get(), nullptr)) > 0)
				;
			if (r < 0) {
				if (round_.in_flight())
					answer(said(Said::lost_answer, {std::strerror(-r)}));
				drop_bus();
			}
		}
		carry_out(round_.tick(now_usec()));
		begin_round();
		tell_pages();
	}
}

} // namespace

int main()
{
	if (sd_listen_fds(1) != 1 || sd_is_socket(SD_LISTEN_FDS_START, AF_UNIX, SOCK_STREAM, 1) <= 0) {
		std::fprintf(stderr, "zozir_urevi_starter: no listening socket from systemd: "
		    "it runs as its socket unit's service\n");
		return 1;
	}
	// Pages are taken as long as any wait, never blocking the rest.
	const int listener = SD_LISTEN_FDS_START;
	const int flags = fcntl(listener, F_GETFL);
	if (flags == -1 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) == -1) {
		std::fprintf(stderr, "zozir_urevi_starter: its socket: %s\n", std::strerror(errno));
		return 1;
	}
	Starter(listener).serve();
}
