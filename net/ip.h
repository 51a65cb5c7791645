// IPv4 input and output, the Internet checksum and ICMP.
#pragma once

#include <cstdint>

struct EthernetFrame;

// Checks a received IPv4 frame; returns the IP header length, 0 to drop it, and the IP total
// length in `total_length`.
uint16_t ip_input(EthernetFrame *frame, uint16_t *total_length);
void icmp_input(uint8_t *icmp, uint8_t *ip_header, uint16_t length);
