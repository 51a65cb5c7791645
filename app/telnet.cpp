#include "app/telnet.h"

// Placeholder until the Telnet server lands: no socket is in binary mode.
bool telnet_is_binary(int8_t) { return false; }
