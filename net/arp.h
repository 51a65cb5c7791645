// ARP (RFC 826, Ethernet and IPv4 only): the address table, replies to requests for the
// device's address, asynchronous resolution with retries, learning and ageing.
//
// Resolution never blocks: a sender that finds no resolved entry gets null, the request
// goes out, and the task that asked is told the outcome by a message {code, param} from
// 'A'; it then sends again.
#pragma once

#include <cstdint>

struct TaskEntry;
struct EthernetFrame;

constexpr uint8_t ARP_FLAG_RESOLVED = 0x80;   // MAC known
constexpr uint8_t ARP_FLAG_RESOLVING = 0x40;  // request outstanding
constexpr uint8_t ARP_FLAG_TEMPORARY = 0x02;  // freed when its lifetime ends
constexpr uint8_t ARP_FLAG_PERMANENT = 0x01;  // re-resolved when its lifetime ends, never replaced

constexpr uint8_t ARP_TABLE_SIZE = 8;
constexpr uint16_t ARP_AGEING_PERIOD = 1200;  // ticks: 60 s
constexpr uint16_t ARP_RETRY_PERIOD = 10;     // ticks: 0.5 s
constexpr uint8_t ARP_LIFETIME = 20;          // ageing periods
constexpr uint8_t ARP_RETRIES = 4;
constexpr uint8_t ARP_RESOLVING_AGE = 2;

// Timer events of the task "ARP".
constexpr uint8_t ARP_EVENT_AGEING = 1;
constexpr uint8_t ARP_EVENT_RETRY = 2;

// Message codes to the task waiting for a resolution.
constexpr uint8_t ARP_RESOLUTION_FAILED = 3;
constexpr uint8_t ARP_RESOLVED = 4;

struct ArpEntry {
    uint8_t flags;    // ARP_FLAG_*; 0 = free
    char task;        // letter of the task to notify when the resolution ends; 0 = none
    uint8_t param;    // handed back to that task with the notification
    uint8_t retries;  // requests still allowed
    uint8_t age;      // remaining lifetime in ageing periods; also the replacement priority
    uint8_t mac[6];
    uint8_t ip[4];
};

// The table, taken from the heap at the task's first run; null before. Entry 0 is the fixed
// limited-broadcast entry, 1 to 7 are dynamic.
extern ArpEntry *arp_table;

void arp_task(TaskEntry *self);
// The next hop for `ip`: the resolved entry, or null. When null and a resolution was started,
// `task` will get ARP_RESOLVED or ARP_RESOLUTION_FAILED with `param`.
ArpEntry *arp_resolve(const uint8_t *ip, uint8_t task, uint8_t param);
// An ARP frame from the Eth task; true when it was handled.
bool arp_input(EthernetFrame *frame);
// Enters or refreshes an address pair seen on the network; type is ARP_FLAG_TEMPORARY
// (the gateway is always entered as permanent).
void arp_learn(const uint8_t *ip, const uint8_t *mac, uint8_t type);
// The n-th resolved dynamic entry counting from 1: its 4 IP bytes when want_ip is non-zero,
// else its 6 MAC bytes; zero bytes when there is no such entry.
const uint8_t *arp_get_entry(uint8_t n, uint8_t want_ip);
// Frees every dynamic entry.
void arp_flush();
// True when `ip` lies in the device's subnet.
bool arp_in_subnet(const uint8_t *ip);

void arp_reset_state();
