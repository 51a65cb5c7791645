// The task "Eth": opens the Ethernet interface, takes received frames and dispatches them
// by EtherType; and the 18 Ethernet statistics counters that every layer increments.
#pragma once

#include <cstdint>

#include "kernel/drv.h"

struct TaskEntry;

// A received frame as the stack passes it between layers; processed in place inside the
// controller's receive buffer and valid until the buffer is given back.
struct EthernetFrame {
    uint16_t length;  // valid bytes, as the controller reported them
    uint8_t *data;    // destination MAC first
};

// The opened Ethernet interface; 0 until the task's first run opened it.
extern QueueHandle eth_interface;

void eth_task(TaskEntry *self);
