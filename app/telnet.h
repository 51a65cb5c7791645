// Telnet server (RFC 854): one client at a time on a TCP socket, serving the maintenance
// menu. Only what the TCP layer asks of it exists so far.
#pragma once

#include <cstdint>

// True when outgoing 0xFF octets of `socket` must be doubled (binary mode in either
// direction).
bool telnet_is_binary(int8_t socket);
