// The start-up block: a few lines on standard error that say what runs and where the device
// is (firmware version, flash image, IP and MAC address, network back end, how to stop),
// then one line each time the device's address changes. --quiet turns them off.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/options.h"

// The device's address as the firmware reports it to the display ("IP : MAC[ (DHCP state)]").
struct StartupAddress {
    std::string ip;
    std::string mac;
    std::string dhcp;  // the DHCP state without its parentheses; empty without DHCP
};
// Splits an address text; false when it has not that form.
bool startup_parse_address(const char *text, StartupAddress &out);

// Records the run's settings and the image's state; call before the device starts.
// `out` receives the block (null: nothing is printed); `version` is the program's.
void startup_begin(const RunOptions &options, bool with_window, std::FILE *out,
                   const char *version);
// Each address text of the display stream: the first one completes the block, later
// different ones are printed as one line each.
void startup_address(const char *text);
// After each tick: prints the block without an address once the firmware has been silent
// about it for a while.
void startup_tick(uint64_t ticks_done);

// The block's lines for a known (or, when null, not yet reported) address.
std::vector<std::string> startup_block_lines(const StartupAddress *address);
// The network back end in a few words ("pcap bridge on eth1 (open)", "none"), as the
// block and the window show it.
std::string startup_network_summary();
// The network lines of the block.
std::vector<std::string> startup_network_lines();

void startup_reset_state();
