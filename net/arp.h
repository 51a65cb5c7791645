// ARP: the address table, replies, resolution with retries and ageing.
#pragma once

#include <cstdint>

struct TaskEntry;
struct EthernetFrame;

void arp_task(TaskEntry *self);
// An ARP frame from the Eth task; true when it was handled.
bool arp_input(EthernetFrame *frame);
