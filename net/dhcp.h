// DHCP client (RFC 2131) on UDP ports 68/67: obtains the address, mask, gateway and DNS
// server, probes each obtained address with ARP before using it and keeps the lease alive.
// Results go straight into network_params; the application hears of them as interrupt
// events.
#pragma once

#include <cstdint>

struct TaskEntry;

// Client states; the window shows 1..16 as resolving, 32 as resolved, 64 and 128 as
// rebinding.
constexpr uint8_t DHCP_STATE_STOPPED = 0;
constexpr uint8_t DHCP_STATE_INIT_REBOOT = 1;
constexpr uint8_t DHCP_STATE_INIT = 2;
constexpr uint8_t DHCP_STATE_REBOOTING = 4;
constexpr uint8_t DHCP_STATE_SELECTING = 8;
constexpr uint8_t DHCP_STATE_REQUESTING = 16;
constexpr uint8_t DHCP_STATE_BOUND = 32;
constexpr uint8_t DHCP_STATE_RENEWING = 64;
constexpr uint8_t DHCP_STATE_REBINDING = 128;

// Step events: timer events of the task "DHCP", ARP probe results and replies.
constexpr uint8_t DHCP_EV_START = 1;
constexpr uint8_t DHCP_EV_DISCOVER_TIMEOUT = 2;
constexpr uint8_t DHCP_EV_REQUEST_TIMEOUT = 3;
constexpr uint8_t DHCP_EV_ADDRESS_IN_USE = 4;
constexpr uint8_t DHCP_EV_ADDRESS_FREE = 5;
constexpr uint8_t DHCP_EV_ACK = 6;
constexpr uint8_t DHCP_EV_NAK = 7;
constexpr uint8_t DHCP_EV_RENEW_TIMER = 8;
constexpr uint8_t DHCP_ARM_RENEW = 9;    // dhcp_lease_timer: arm for DHCP_EV_RENEW_TIMER
constexpr uint8_t DHCP_ARM_REBIND = 10;  // dhcp_lease_timer: arm for DHCP_EV_REBIND_TIMER
constexpr uint8_t DHCP_EV_REBIND_TIMER = 11;

// Interrupt events to the application.
constexpr uint8_t DHCP_EVENT_NO_SERVER = 0xDB;   // a whole retry cycle got no answer
constexpr uint8_t DHCP_EVENT_LEASE_LOST = 0xDC;
constexpr uint8_t DHCP_EVENT_COLLISION = 0xDD;   // the offered address was in use: declined
constexpr uint8_t DHCP_EVENT_BOUND = 0xDE;

// Ticks of 50 ms.
constexpr uint16_t DHCP_RETRY_START = 80;
constexpr uint16_t DHCP_RETRY_LIMIT = 1280;
constexpr uint16_t DHCP_RESTART_DELAY = 220;
constexpr uint32_t DHCP_TIMER_CHUNK = 1310;  // seconds: the longest lease timer run
constexpr uint32_t DHCP_INFINITE = 0xFFFFFFFF;

constexpr uint16_t DHCP_MESSAGE_LENGTH = 300;  // every message sent, options included
constexpr uint16_t DHCP_SERVER_PORT = 67;
constexpr uint16_t DHCP_CLIENT_PORT = 68;

// Bit 7 of the task argument: start with a fresh discovery instead of reusing the address.
constexpr uint8_t DHCP_START_FRESH = 0x80;

struct DhcpClient {
    uint8_t state;            // DHCP_STATE_*
    int8_t socket;            // -1 until created
    char task;                // told of the outcome
    uint8_t offered[4];       // the address reused at start or offered by the server
    uint8_t server[4];        // server identifier
    uint8_t xid[4];           // of the last message sent
    uint32_t lease;           // seconds; after binding, the time from T2 to the lease end
    uint32_t t2;              // seconds; after binding, the time from T1 to T2
    uint32_t countdown;       // seconds still to run in the lease timer; T1 as received
    uint16_t delay;           // next retransmission delay, ticks
    uint8_t waiting_type;     // message type to send again once ARP knows the server; 0 none
    uint8_t fallback_ip[4];   // the address in force at start, put back by dhcp_stop
    uint8_t fallback_mask[4];
    uint8_t fallback_gateway[4];
};

extern DhcpClient dhcp_client;

// The client's state code, for the window; 0 when DHCP is not in use.
uint8_t dhcp_state();
// Starts the client; the task (low 7 bits) is told of its outcome. Without DHCP_START_FRESH
// and with an address in force, that address is asked for again. 0, or -2 without a socket
// (nothing changed then).
int dhcp_start(uint8_t task_and_flag);
// Stops the client and puts back the address, mask and gateway in force when it started.
void dhcp_stop();
void dhcp_task(TaskEntry *self);

// The steps, for the task and the tests.
void dhcp_event(uint8_t event);
// Arms the next run of the lease timer; returns the timer event when the period is over.
uint8_t dhcp_lease_timer(uint8_t arg);
int dhcp_listener(int8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
                  uint8_t *data, uint16_t length);

void dhcp_reset_state();
