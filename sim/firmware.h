// What the chip model asks of the firmware above it. Both are defined at the firmware's top
// (app/firmware.cpp), so the model reaches them without including any firmware header.
#pragma once

#include <cstdint>

// Every module's state back to what a power-on leaves: zero-initialised records, no heap,
// no tasks. Unit tests call it in their fixtures; the modelled device reset uses it too.
void firmware_reset_state();

// The display stream's address text: "IP : MAC" and the DHCP state's suffix, with its
// terminating zero, into `out` (at least 64 bytes). Returns the length with the zero.
uint8_t firmware_address_text(char *out);

struct TaskTimer;
// Whether the expiry of `timer` leads only to work that nothing outside the device sees in
// its time: the watchdog task's periodic wake (a feed and the heartbeat LED, seen only by
// one who watches the pins as they change) and the TCP task's poll while no socket is in a
// state the poll serves. A host may run such ticks late, in order.
bool firmware_expiry_unseen(const TaskTimer *timer, bool pins_watched);
