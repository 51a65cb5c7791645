#include "net/udp.h"

void udp_input(uint16_t, uint8_t *) {}  // placeholder until UDP lands
