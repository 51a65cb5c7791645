// The maintenance menu. Placeholder until the menu lands: no session exists.
#pragma once

#include <cstdint>

struct TaskEntry;

void menu_task(TaskEntry *self);
// Output for NETWORK_ROUTE: the session's send buffer. Without a session the bytes are
// dropped.
uint16_t menu_network_write(const uint8_t *data, uint16_t length);
