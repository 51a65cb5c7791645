// TCP: sockets, segment output, input and the state machine.
#pragma once

#include <cstdint>

struct TaskEntry;

void tcp_task(TaskEntry *self);
void tcp_input(uint8_t *segment, uint8_t *ip_header, uint16_t length);
