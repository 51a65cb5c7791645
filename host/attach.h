// Wires the host side to the device: the flash image, the board data and the network
// back-end interface become the device's host hooks, and the --capture file becomes a tap.
// Every program and test that starts the device calls it once before SIM_START.
#pragma once

void host_device_attach();
