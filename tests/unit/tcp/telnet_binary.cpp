// Binary output for a test's socket, set through the Telnet server's own service record, so
// that the buffered send asks the real telnet_is_binary.
#include "app/telnet.h"

namespace {
TelnetService binary_service;
}

void telnet_binary_for_tests(int8_t socket, bool on)
{
    binary_service = TelnetService{};
    binary_service.socket = on ? socket : int8_t(-1);
    binary_service.flags = on ? TELNET_BINARY : 0;
    telnet_services = &binary_service;
}
