// DHCP client. Placeholder until the client lands: DHCP is never in use.
#pragma once

#include <cstdint>

struct TaskEntry;

// The client's state code, for the window; 0 when DHCP is not in use.
uint8_t dhcp_state();
// Interrupt event to the application: a whole retry cycle got no answer.
constexpr uint8_t DHCP_EVENT_NO_SERVER = 0xDB;
// Bit 7 of the task argument: start with a fresh discovery instead of reusing the address.
constexpr uint8_t DHCP_START_FRESH = 0x80;
// Starts the client; the task (low 7 bits) is told of its outcome. 0, or -2 without a socket.
int dhcp_start(uint8_t task_and_flag);
// Stops the client and puts back the address it had saved.
void dhcp_stop();
void dhcp_task(TaskEntry *self);
