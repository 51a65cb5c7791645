#include "net/ip.h"

// Placeholders until IP and ICMP land: every datagram is dropped.
uint16_t ip_input(EthernetFrame *, uint16_t *total_length)
{
    *total_length = 0;
    return 0;
}

void icmp_input(uint8_t *, uint8_t *, uint16_t) {}
