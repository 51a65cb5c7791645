#include "net/tcp.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

void tcp_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until TCP lands

void tcp_input(uint8_t *, uint8_t *, uint16_t) {}  // placeholder until TCP lands
