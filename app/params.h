// Parameter sets: the network and user parameters in force.
// Only the network record exists so far; loading, saving and the user set come later.
#pragma once

#include <cstdint>

// Stored as it is: multi-byte numbers little-endian, addresses in network order.
struct NetworkParameters {
    uint16_t flags;            // LAN flags
    uint8_t mac_address[6];    // all zero: not yet set
    uint8_t ip_address[4];
    uint8_t subnet_mask[4];
    uint8_t default_gateway[4];
    uint8_t dns_server[4];
};
static_assert(sizeof(NetworkParameters) == 24);

extern NetworkParameters network_params;

// Fills network_params for the Ethernet task's first run (stored temporary set, else the
// validated one, else the factory values) and sets flag 0x0004.
void app_load_network_parameters();

void params_reset_state();
