// NIC bridge between the simulated Ethernet controller and a host interface.
// Placeholder until the bridge lands: no interface is ever open.
#pragma once

#include <atomic>

// Set while the bridge sends a frame; scheduler passes are skipped meanwhile.
extern std::atomic<bool> nic_sending;
