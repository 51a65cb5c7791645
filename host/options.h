// Options of the qalmore-sim program.
#pragma once

#include <cstdint>
#include <string>

#include "host/slirp_net.h"

enum class OnReset { restart, stop, ignore };

// Which network back end the device gets.
enum class NetChoice {
    configured,  // the libpcap bridge on the interface in NIC.ini, if any
    pcap,        // --nic IF / --net pcap:IF
    user,        // --net user[,hostfwd=...]
    vde,         // --net vde:URL
};

struct RunOptions {
    bool headless = false;
    std::string workdir = ".";
    uint64_t ticks = 0;  // 0: run until stopped
    bool fast = false;
    bool log_display = false;
    OnReset on_reset = OnReset::restart;
    NetChoice net = NetChoice::configured;
    std::string nic;          // pcap: the libpcap device for this run
    SlirpSettings user_net;   // user: the forwards
    std::string vde_url;      // vde: the network, a bare path already made vde://PATH
    bool list_nics = false;
    std::string capture;  // --capture: pcap file of every frame received or sent; "-" stdout
    std::string control;  // --control: Unix-domain socket for scripts; empty: none
    bool quiet = false;   // --quiet: no start-up block
    bool paused = false;  // --paused: simulated time stands until resume or step
    std::string trace;    // --trace: Value Change Dump of the pins; empty: none
    bool play = false;        // --play: capture playback from the first pass
    std::string play_file;    // empty: ethernet.eth in the work directory
    bool script = false;      // --script: the port script from the first pass
    std::string script_file;  // empty: port.sim in the work directory
    bool help = false;
    bool version = false;
};

// Parses argv. Returns false with a one-line message in `error` on a usage error.
bool options_parse(int argc, const char *const *argv, RunOptions &options, std::string &error);
// The --help text.
std::string options_usage();
