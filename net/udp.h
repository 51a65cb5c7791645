// UDP sockets, input and output.
#pragma once

#include <cstdint>

void udp_input(uint16_t ip_header_length, uint8_t *ip_header);
