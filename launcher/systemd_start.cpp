// The start of rezad where systemd runs: rezad.service, the admin's unit,
// started over the system bus and waited for, so that the daemon runs out
// of the web server's cgroup and sandbox and the page says what happened.
// The CGI's user may start that one unit through the package's polkit
// rule; reading a unit's state needs no privilege.  Linux alone: built
// with ZOZIR_SYSTEMD.

#include "systemd_start.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <systemd/sd-bus.h>

namespace {

constexpr const char *unit = "rezad.service";
constexpr const char *systemd_bus = "org.freedesktop.systemd1";
constexpr const char *manager_path = "/org/freedesktop/systemd1";
constexpr const char *manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char *unit_interface = "org.freedesktop.systemd1.Unit";
constexpr const char *service_interface = "org.freedesktop.systemd1.Service";
constexpr uint64_t usec_per_sec = 1000000;

struct Bus {
	sd_bus *bus = nullptr;
	Bus() = default;
	Bus(const Bus &) = delete;
	Bus &operator=(const Bus &) = delete;
	~Bus() { sd_bus_flush_close_unref(bus); }
};

struct Error {
	sd_bus_error error = SD_BUS_ERROR_NULL;
	Error() = default;
	Error(const Error &) = delete;
	Error &operator=(const Error &) = delete;
	~Error() { sd_bus_error_free(&error); }
	// As a line of ours: systemd's full stop dropped (nginx drops it too).
	std::string text(int r) const
	{
		std::string said = error.message != nullptr ? error.message : std::strerror(-r);
		if (!said.empty() && said.back() == '.')
			said.pop_back();
		return said;
	}
};

// A job that ended, as JobRemoved tells it.
struct Ended {
	std::string job;
	std::string result;
};

uint64_t now_usec()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<uint64_t>(t.tv_sec) * usec_per_sec +
	    static_cast<uint64_t>(t.tv_nsec) / 1000;
}

// sd-bus hands out strings that the caller frees.
std::string taken(char *text)
{
	std::string copy = text != nullptr ? text : "";
	std::free(text); // NOLINT(cppcoreguidelines-no-malloc,hicpp-no-malloc)
	return copy;
}

std::string unit_path()
{
	char *path = nullptr;
	sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit, &path);
	return taken(path);
}

// Empty when it cannot be read.  systemd loads the unit to answer, and so
// sees a unit file written since it last looked.
std::string string_property(sd_bus *bus, const std::string &path, const char *interface,
    const char *name)
{
	Error e;
	char *value = nullptr;
	sd_bus_get_property_string(bus, systemd_bus, path.c_str(), interface, name, &e.error,
	    &value);
	return taken(value);
}

int32_t exit_status(sd_bus *bus, const std::string &path)
{
	Error e;
	int32_t value = 0;
	sd_bus_get_property_trivial(bus, systemd_bus, path.c_str(), service_interface,
	    "ExecMainStatus", &e.error, 'i', &value);
	return value;
}

// The unit's invocation: a new one for every start that runs anything,
// none for one that systemd refuses outright (its start limit).
std::string invocation(sd_bus *bus, const std::string &path)
{
	Error e;
	sd_bus_message *reply = nullptr;
	std::string id;
	if (sd_bus_get_property(bus, systemd_bus, path.c_str(), unit_interface, "InvocationID",
	    &e.error, &reply, "ay") >= 0) {
		const void *bytes = nullptr;
		size_t size = 0;
		if (sd_bus_message_read_array(reply, 'y', &bytes, &size) >= 0)
			id.assign(static_cast<const char *>(bytes), size);
	}
	sd_bus_message_unref(reply);
	return id;
}

int on_job_removed(sd_bus_message *message, void *userdata, sd_bus_error * /*error*/)
{
	uint32_t id = 0;
	const char *job = nullptr;
	const char *name = nullptr;
	const char *result = nullptr;
	if (sd_bus_message_read(message, "uoss", &id, &job, &name, &result) >= 0 &&
	    std::strcmp(name, unit) == 0)
		static_cast<std::vector<Ended> *>(userdata)->push_back({job, result});
	return 0;
}

// Runs the bus until our job has ended (1, with its result), the deadline
// has passed (0) or the bus failed (a negative errno).
int wait_for_job(sd_bus *bus, const std::vector<Ended> &ended, const std::string &job,
    uint64_t deadline, std::string &result)
{
	for (;;) {
		for (const Ended &e : ended) {
			if (e.job == job) {
				result = e.result;
				return 1;
			}
		}
		int r = sd_bus_process(bus, nullptr);
		if (r > 0)
			continue;
		const uint64_t now = now_usec();
		if (r == 0 && now >= deadline)
			return 0;
		if (r == 0)
			r = sd_bus_wait(bus, deadline - now);
		if (r < 0)
			return r;
	}
}

// A start job that did not end "done": refused by systemd (a unit that
// failed before keeps that result when its start limit refuses the next
// start, so a refusal is told by the invocation that did not change), or
// the unit's result and the exit status of its process where that says
// more (203: the program could not be executed).  Empty where the daemon
// was started after all: one that ends cleanly before systemd has seen it
// executed fails a Type=exec job, with a new invocation and no failure.
std::string why_failed(sd_bus *bus, const std::string &path, const std::string &job_result,
    const std::string &invoked_before)
{
	const bool invoked = invocation(bus, path) != invoked_before;
	const std::string result = string_property(bus, path, service_interface, "Result");
	if (job_result == "failed" && !invoked)
		return std::string(unit) + ": start refused: start limit hit";
	if (job_result == "failed" && result == "success")
		return {};
	std::string why = std::string(unit) + ": start " + job_result;
	if (result.empty() || result == "success")
		return why;
	why += " (" + result;
	const int32_t status = exit_status(bus, path);
	if (result == "exit-code" && status != 0)
		why += ", status " + std::to_string(status);
	return why + ")";
}

// The start job, asked for and waited for: empty once it is done.
std::string run_start_job(sd_bus *bus, const std::string &path, uint64_t deadline)
{
	const std::string invoked_before = invocation(bus, path);
	// Watched before the start, so that the job's end cannot pass unseen.
	std::vector<Ended> ended;
	sd_bus_slot *slot = nullptr;
	int r = sd_bus_match_signal(bus, &slot, systemd_bus, manager_path, manager_interface,
	    "JobRemoved", on_job_removed, &ended);
	if (r < 0)
		return std::string("cannot watch systemd's jobs: ") + std::strerror(-r);

	Error e;
	sd_bus_message *reply = nullptr;
	r = sd_bus_call_method(bus, systemd_bus, manager_path, manager_interface, "StartUnit",
	    &e.error, &reply, "ss", unit, "replace");
	if (r < 0) {
		sd_bus_slot_unref(slot);
		return std::string("cannot start ") + unit + ": " + e.text(r);
	}
	const char *job_path = nullptr;
	r = sd_bus_message_read(reply, "o", &job_path);
	std::string result;
	if (r >= 0)
		r = wait_for_job(bus, ended, job_path, deadline, result);
	sd_bus_message_unref(reply);
	sd_bus_slot_unref(slot);

	if (r < 0)
		return std::string("lost systemd's answer for ") + unit + ": " + std::strerror(-r);
	if (r == 0)
		return std::string(unit) + ": still starting after " +
		    std::to_string(start_bound_seconds) + " s";
	return result == "done" ? std::string() : why_failed(bus, path, result, invoked_before);
}

} // namespace

bool systemd_runs()
{
	struct stat st {};
	return lstat(ZOZIR_SYSTEMD_MARKER, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string start_rezad_unit()
{
	const uint64_t deadline = now_usec() + start_bound_seconds * usec_per_sec;
	Bus b;
	const int r = sd_bus_open_system(&b.bus);
	if (r < 0)
		return std::string("cannot reach systemd on the system bus: ") + std::strerror(-r);
	sd_bus_set_method_call_timeout(b.bus, start_bound_seconds * usec_per_sec);

	// Running already: no start, and nothing asked of polkit.
	const std::string path = unit_path();
	const std::string state = string_property(b.bus, path, unit_interface, "ActiveState");
	if (state == "active" || state == "reloading")
		return {};
	return run_start_job(b.bus, path, deadline);
}
