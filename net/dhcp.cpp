#include "net/dhcp.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

uint8_t dhcp_state() { return 0; }

// Placeholders until the client lands: DHCP is never in use.
int dhcp_start(uint8_t) { return 0; }
void dhcp_stop() {}

void dhcp_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until the DHCP client lands
