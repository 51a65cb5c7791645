// Options of the qalmore-sim program.
#pragma once

#include <cstdint>
#include <string>

enum class OnReset { restart, stop, ignore };

struct RunOptions {
    bool headless = false;
    std::string workdir = ".";
    uint64_t ticks = 0;  // 0: run until stopped
    bool fast = false;
    bool log_display = false;
    OnReset on_reset = OnReset::restart;
    bool help = false;
    bool version = false;
};

// Parses argv. Returns false with a one-line message in `error` on a usage error.
bool options_parse(int argc, const char *const *argv, RunOptions &options, std::string &error);
// The --help text.
std::string options_usage();
