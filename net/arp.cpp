#include "net/arp.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

void arp_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until ARP lands

bool arp_input(EthernetFrame *) { return false; }  // placeholder until ARP lands
