#include "net/netbios.h"

// Placeholder until the responder lands: no query is answered.
int8_t netbios_start(const char *) { return 0; }
