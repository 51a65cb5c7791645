// The Telnet server's answer to "double the IACs of this socket?", set by the tests.
#include "app/telnet.h"

bool telnet_binary_for_tests = false;

bool telnet_is_binary(int8_t) { return telnet_binary_for_tests; }
