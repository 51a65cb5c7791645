// The whole firmware and device model back to power-on.
#pragma once

// Every module's state back to what a power-on leaves: zero-initialised records, no heap,
// no tasks. Unit tests call it in their fixtures; the modelled device reset uses it too.
void firmware_reset_state();
