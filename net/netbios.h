// NetBIOS name service: answers name queries for the device name.
#pragma once

#include <cstdint>

// Starts answering queries for `name`, which is read at each query. 0, or -1 without a socket.
int8_t netbios_start(const char *name);
