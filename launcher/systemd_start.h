// The start of rezad where systemd runs, for a ZOZIR_SYSTEMD build.
#pragma once

// Whether systemd runs this system (what sd_booted() checks).
bool systemd_runs();

// Asks the package's starter for rezad.service; true once the daemon runs,
// else false, having said why on standard error.
bool start_through_systemd();
