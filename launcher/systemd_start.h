// The start of rezad through systemd, for a ZOZIR_SYSTEMD build.
#pragma once

#include <string>

// How long a page waits for rezad.service's start job to end.
constexpr unsigned start_bound_seconds = 5;

// Whether systemd runs this system (what sd_booted() checks).
bool systemd_runs();

// Starts rezad.service unless it runs; empty once it runs, else why not.
std::string start_rezad_unit();
