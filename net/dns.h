// The DNS client.
#pragma once

#include <cstdint>

struct TaskEntry;

constexpr uint8_t DNS_EVENT_RESOLVED = 1;
constexpr uint16_t DNS_BUSY = 0xFFFF;

// The outcome of a query: DNS_EVENT_RESOLVED with the 4 address octets, or an error code
// (10 to 13) with null.
using DnsCallback = void (*)(uint8_t event, const uint8_t *address);

// Starts one query; the name must stay valid until the callback. 0 when it was sent.
uint16_t dns_query(const char *name, DnsCallback callback);

void dns_task(TaskEntry *self);
