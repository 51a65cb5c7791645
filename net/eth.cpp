#include "net/eth.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

QueueHandle eth_interface;

void eth_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until the Ethernet task lands
