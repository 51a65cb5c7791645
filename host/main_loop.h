// The host's main loop: starts the device, paces ticks, hands the display stream on, and
// saves the flash image when the run ends.
#pragma once

#include <atomic>
#include <cstdio>

#include "host/options.h"

// Runs until `stop` is set, --ticks is reached or a reset with --on-reset stop. Returns the
// process exit status (0). Display logging goes to `log` when --log-display is given.
int sim_main_loop(const RunOptions &options, const std::atomic<bool> &stop, std::FILE *log);
