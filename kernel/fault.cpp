#include "kernel/fault.h"

#include <cstdio>
#include <cstdlib>

void firmware_fault(const char *what)
{
    std::fprintf(stderr, "firmware fault: %s\n", what);
    std::fflush(stderr);
    // _Exit: no static destructors or atexit handlers may run on top of a broken device.
    std::_Exit(3);
}
