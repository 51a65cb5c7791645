// The --capture file: every frame the simulated controller accepts and every frame the
// device sends, written through libpcap's dump writer (classic pcap, microsecond time
// stamps, Ethernet link type), so that tcpdump and Wireshark read it.
#pragma once

#include <cstdint>
#include <string>

// Creates or truncates the file and writes its global header; "-" writes the stream to
// standard output. False with a reason in `error` when the file cannot be written.
bool capture_open(const std::string &path, std::string &error);
// Appends one frame when a capture is open; flushed at once so that readers see it.
void capture_frame(const uint8_t *frame, uint32_t length);
void capture_close();
bool capture_is_open();
// Whether `path` names the file the open capture writes (playing it would feed the device
// its own growing record), or `a` and `b` name one existing file.
bool capture_writes_to(const std::string &path);
bool capture_same_file(const std::string &a, const std::string &b);

// Time stamps from simulated time (`ticks` × 50 ms since the run began) instead of the
// host clock, so that a --fast run that repeats its input repeats its capture byte for
// byte. The main loop moves the clock at every pass.
void capture_use_simulated_time(bool yes);
void capture_set_simulated_ticks(uint64_t ticks);
