#include "net/dhcp.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

uint8_t dhcp_state() { return 0; }

void dhcp_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until the DHCP client lands
