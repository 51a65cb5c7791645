// Ethernet controller model and the firmware's Ethernet driver.
// Placeholder until the controller model lands: the interface exists, the controller
// refuses every frame.
#pragma once

#include <cstdint>

#include "kernel/drv.h"

struct EthernetConfig {
    uint8_t mac_address[6];
    uint16_t flags;  // LAN flags of the network parameters
};

// Register start values, from hw_device_init.
void emac_registers_init();
// drv_open(DRV_ETHERNET): starts the controller and takes a driver entry.
QueueHandle eth_open(EthernetConfig *config, uint8_t mode);
// A frame offered by the host: true when the receive filter took it.
bool emac_receive(const uint8_t *frame, uint16_t length);

void emac_reset_state();
