#include "net/dns.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

void dns_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until the DNS client lands
