// The DNS client (RFC 1035): one query at a time for the A record of a name, class IN,
// recursion desired, over UDP from local port 53 to the DNS server of the network
// parameters. The task "dNS" owns the socket and repeats the query on its timer and when
// ARP has found (or given up on) the server.
#pragma once

#include <cstdint>

struct TaskEntry;

constexpr uint8_t DNS_STATE_UNINITIALISED = 0;
constexpr uint8_t DNS_STATE_IDLE = 1;
constexpr uint8_t DNS_STATE_QUERYING = 2;
constexpr uint8_t DNS_STATE_RETRYING = 3;

// Callback events: the address, or an error with null.
constexpr uint8_t DNS_EVENT_RESOLVED = 1;
constexpr uint8_t DNS_ERROR_NO_ARP = 10;   // the server (or its gateway) did not answer ARP
constexpr uint8_t DNS_ERROR_TIMEOUT = 11;  // six queries went unanswered
constexpr uint8_t DNS_ERROR_GENERAL = 12;  // an answer we cannot use: opcode, truncation, layout
constexpr uint8_t DNS_ERROR_SERVER = 13;   // the server reported an error

// dns_query results.
constexpr uint16_t DNS_BUSY = 0xFFFF;           // a query runs, or the client has not started
constexpr uint16_t DNS_BAD_LABEL = 0xFFFE;      // empty name or label, or a label over 63
constexpr uint16_t DNS_NAME_TOO_LONG = 0xFFFD;  // the encoded name would pass 255 octets

constexpr uint16_t DNS_PORT = 53;
constexpr uint16_t DNS_QUERY_ID = 0xAAAA;   // the same for every query and repeat
constexpr uint16_t DNS_RETRY_TICKS = 40;    // 2 s between queries
constexpr uint8_t DNS_RETRIES = 5;          // repeats after the first query
constexpr uint8_t DNS_LABEL_MAX = 63;
constexpr uint16_t DNS_NAME_MAX = 255;      // encoded, the root's 0 octet included

// The outcome of a query: DNS_EVENT_RESOLVED with the 4 address octets, or an error code
// with null. An error does not end the query: repeats go on until an answer arrives or
// they run out, so several errors may come before the last one.
using DnsCallback = void (*)(uint8_t event, const uint8_t *address);

// Starts one query. The name is not copied: it must stay valid until the last callback.
// 0 when the query went out (or waits for ARP), else one of the results above; on an error
// the client is idle again.
uint16_t dns_query(const char *name, DnsCallback callback);

// Ends a running query without a result, so that another can start at once.
void dns_cancel();

// The UDP listener of the DNS socket.
int dns_listener(int8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
                 uint8_t *data, uint16_t length);

// The client's state (DNS_STATE_*), for tests and status.
uint8_t dns_state();
// Read-only views for the host's monitor: the name being looked up (null while no query
// runs), the server it is asked of, and the repeats still allowed.
const char *dns_query_name();
const uint8_t *dns_query_server();
uint8_t dns_retries_left();

void dns_task(TaskEntry *self);

void dns_reset_state();
