// NetBIOS name service (RFC 1001/1002), the responder only: answers name queries on UDP
// port 137 for the device name with the workstation suffix 0x00. It never registers,
// refreshes or defends the name and never asks.
#pragma once

#include <cstdint>

constexpr uint16_t NETBIOS_NAME_PORT = 137;
constexpr uint32_t NETBIOS_TTL = 86400;           // seconds, in every response
constexpr uint16_t NETBIOS_QUERY_LENGTH = 50;     // header, encoded name, type and class
constexpr uint16_t NETBIOS_RESPONSE_LENGTH = 62;

// Starts answering queries for `name`, which is read at each query. 0, or -1 without a socket.
int8_t netbios_start(const char *name);
// The UDP listener: answers a matching query by unicast to the querier. 1 when it was sent.
int netbios_listener(int8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
                     uint8_t *data, uint16_t length);
// Whether the 32 first-level encoded characters name the device (any letter case, blanks
// to the suffix 0x00).
bool netbios_name_matches(const uint8_t *encoded, const char *device_name);

void netbios_reset_state();
