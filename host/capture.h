// The --capture file: every frame the simulated controller accepts and every frame the
// device sends, with the host time, in the classic pcap format that tcpdump and Wireshark
// read (microsecond time stamps, Ethernet link type).
#pragma once

#include <cstdint>
#include <string>

// Creates or truncates the file and writes its global header. False with a reason in
// `error` when the file cannot be written.
bool capture_open(const std::string &path, std::string &error);
// Appends one frame when a capture file is open; flushed at once so that readers see it.
void capture_frame(const uint8_t *frame, uint32_t length);
void capture_close();
bool capture_is_open();
