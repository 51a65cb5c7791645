// The network tests' shared fixture, built into this test program too.
#include "net/net_fixture.cpp"
