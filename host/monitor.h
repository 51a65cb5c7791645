// The monitor behind the control socket's "info" request: read-only views of the running
// firmware (tasks, timers, heap, sockets, ARP, DHCP, DNS, SMTP, files, parameters, Ethernet
// statistics, versions). Each view is gathered in one hold of the simulator lock, between
// ticks and frames, and changes nothing: it reads the firmware's tables and calls only
// accessors that read. Names and state words are the firmware's own (task names as in the
// task table, TCP_STATE_ESTABLISHED as "ESTABLISHED").
#pragma once

#include <string>

// The words "info" takes, in the order the error reply lists them.
extern const char *const MONITOR_WORDS[];
// "tasks, timers, ..., version".
std::string monitor_known_words();

// The JSON value (an object or a list) for `what`, on one line. False for an unknown word.
bool monitor_info(const std::string &what, std::string &json);
