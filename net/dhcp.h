// DHCP client. Placeholder until the client lands: DHCP is never in use.
#pragma once

#include <cstdint>

struct TaskEntry;

// The client's state code, for the window; 0 when DHCP is not in use.
uint8_t dhcp_state();
void dhcp_task(TaskEntry *self);
