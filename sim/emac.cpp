#include "sim/emac.h"

void emac_registers_init() {}

QueueHandle eth_open(EthernetConfig *, uint8_t) { return 0; }

bool emac_receive(const uint8_t *, uint16_t) { return false; }

void emac_reset_state() {}
