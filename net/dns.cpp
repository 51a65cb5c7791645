#include "net/dns.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

// Placeholder until the client lands: no query is ever sent.
uint16_t dns_query(const char *, DnsCallback) { return DNS_BUSY; }

void dns_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until the DNS client lands
