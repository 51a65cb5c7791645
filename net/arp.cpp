// ARP for Ethernet and IPv4 (RFC 826). One task owns the table, ages it once a minute and
// retries outstanding requests every half second; it has a single timer, so while any
// resolution is outstanding the retry timer replaces the ageing timer.
#include "net/arp.h"

#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/drv.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "net/eth.h"

ArpEntry *arp_table;

namespace {
constexpr uint8_t ARP_OP_REQUEST = 1;
constexpr uint8_t ARP_OP_REPLY = 2;
constexpr uint16_t ARP_FRAME_LENGTH = 42;  // Ethernet header and the 28-byte ARP packet

// Offsets in a received frame.
constexpr uint16_t ARP_OPERATION = 20;
constexpr uint16_t ARP_SENDER_MAC = 22;
constexpr uint16_t ARP_SENDER_IP = 28;
constexpr uint16_t ARP_TARGET_IP = 38;

const uint8_t BROADCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t ZERO_BYTES[6] = {0, 0, 0, 0, 0, 0};
const uint8_t LIMITED_BROADCAST[4] = {0xFF, 0xFF, 0xFF, 0xFF};
}  // namespace

void arp_reset_state() { arp_table = nullptr; }

static bool same_ip(const uint8_t *a, const uint8_t *b) { return mem_differs(a, b, 4) == 0; }

static bool is_zero_ip(const uint8_t *ip) { return same_ip(ip, ZERO_BYTES); }

bool arp_in_subnet(const uint8_t *ip)
{
    const uint8_t *own = network_params.ip_address;
    const uint8_t *mask = network_params.subnet_mask;
    for (int i = 0; i < 4; ++i) {
        if ((((ip[i] & mask[i]) ^ own[i]) & mask[i]) != 0)
            return false;
    }
    return true;
}

static void arp_notify(ArpEntry *entry, uint8_t code)
{
    const uint8_t msg[MESSAGE_HEADER_LENGTH + 2] = {0, 0, uint8_t(entry->task), 'A', 2, code,
                                                    entry->param};
    drv_write(INTERNAL_ROUTE, msg, sizeof msg);
    entry->task = 0;
}

static void arp_send(uint8_t operation, const uint8_t *destination_mac, const uint8_t *target_mac,
                     const uint8_t *target_ip, const uint8_t *sender_ip = network_params.ip_address)
{
    uint8_t frame[ARP_FRAME_LENGTH];
    mem_copy(frame, destination_mac, 6);
    mem_copy(frame + 6, network_params.mac_address, 6);
    put_be16(frame + 12, ETHERTYPE_ARP);
    put_be16(frame + 14, 0x0001);  // hardware: Ethernet
    put_be16(frame + 16, ETHERTYPE_IPV4);
    frame[18] = 6;
    frame[19] = 4;
    put_be16(frame + 20, operation);
    mem_copy(frame + 22, network_params.mac_address, 6);
    mem_copy(frame + 28, sender_ip, 4);
    mem_copy(frame + 32, target_mac, 6);
    mem_copy(frame + 38, target_ip, 4);
    if (drv_write(eth_interface, frame, sizeof frame) != 0)
        drv_write(eth_interface, nullptr, 0);
    // Counted whether or not the controller took it.
    eth_count(ETH_STAT_ARP_SENT);
}

static void arp_send_request(const ArpEntry *entry)
{
    // A request for our own address is a probe: from 0.0.0.0, so that it changes no host's
    // cache and a host that holds the address answers it (RFC 5227 2.1.1).
    const uint8_t *sender = same_ip(entry->ip, network_params.ip_address) ? ZERO_BYTES
                                                                          : network_params.ip_address;
    arp_send(ARP_OP_REQUEST, BROADCAST_MAC, ZERO_BYTES, entry->ip, sender);
}

// A dynamic entry for a new address: the first free one, else the one with the smallest age
// that is not permanent (lowest index among equals). Null when every dynamic entry is
// permanent; the address is then simply not entered.
static ArpEntry *arp_new_entry(uint8_t type)
{
    ArpEntry *chosen = nullptr;
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
        if (arp_table[i].flags == 0) {
            chosen = &arp_table[i];
            break;
        }
    }
    if (chosen == nullptr) {
        for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
            ArpEntry *e = &arp_table[i];
            if ((e->flags & ARP_FLAG_PERMANENT) != 0)
                continue;
            if (chosen == nullptr || e->age < chosen->age)
                chosen = e;
        }
    }
    if (chosen == nullptr)
        return nullptr;
    // A replaced entry that was still resolving loses its waiting task without a message.
    chosen->flags = type;
    chosen->task = 0;
    chosen->param = 0;
    return chosen;
}

static ArpEntry *find_dynamic(const uint8_t *ip)
{
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
        if (arp_table[i].flags != 0 && same_ip(arp_table[i].ip, ip))
            return &arp_table[i];
    }
    return nullptr;
}

static ArpEntry *start_resolution(const uint8_t *ip, uint8_t type, uint8_t task, uint8_t param)
{
    ArpEntry *e = arp_new_entry(type);
    if (e == nullptr)
        return nullptr;
    mem_copy(e->ip, ip, 4);
    mem_copy(e->mac, BROADCAST_MAC, 6);
    e->age = ARP_RESOLVING_AGE;
    e->retries = ARP_RETRIES;
    arp_send_request(e);
    e->task = char(task);
    e->param = param;
    e->flags |= ARP_FLAG_RESOLVING;
    timer_start('A', ARP_RETRY_PERIOD, ARP_EVENT_RETRY);
    return e;
}

ArpEntry *arp_resolve(const uint8_t *ip, uint8_t task, uint8_t param)
{
    if (arp_table == nullptr)
        return nullptr;
    for (uint8_t i = 0; i < ARP_TABLE_SIZE; ++i) {
        ArpEntry *e = &arp_table[i];
        if (e->flags != 0 && same_ip(e->ip, ip))
            return (e->flags & ARP_FLAG_RESOLVED) != 0 ? e : nullptr;
    }
    const uint8_t *gateway = network_params.default_gateway;
    if (arp_in_subnet(ip)) {
        uint8_t type = same_ip(ip, gateway) && !is_zero_ip(gateway) ? ARP_FLAG_PERMANENT
                                                                    : ARP_FLAG_TEMPORARY;
        start_resolution(ip, type, task, param);
        return nullptr;
    }
    // Off the subnet the next hop is the gateway.
    if (is_zero_ip(gateway))
        return nullptr;
    if (ArpEntry *e = find_dynamic(gateway))
        return (e->flags & ARP_FLAG_RESOLVED) != 0 ? e : nullptr;
    start_resolution(gateway, ARP_FLAG_PERMANENT, task, param);
    return nullptr;
}

static void refresh(ArpEntry *e, const uint8_t *mac)
{
    mem_copy(e->mac, mac, 6);
    e->age = ARP_LIFETIME;
    e->retries = ARP_RETRIES;
}

void arp_learn(const uint8_t *ip, const uint8_t *mac, uint8_t type)
{
    if (arp_table == nullptr)
        return;
    if (ArpEntry *e = find_dynamic(ip)) {
        // A task waiting for this entry is not told: it was asked to retry on a reply only.
        refresh(e, mac);
        e->flags = uint8_t((e->flags & 0x3F) | ARP_FLAG_RESOLVED);
        return;
    }
    if (!arp_in_subnet(ip))
        return;
    const uint8_t *gateway = network_params.default_gateway;
    if (same_ip(ip, gateway)) {
        if (is_zero_ip(gateway))
            return;
        type = ARP_FLAG_PERMANENT;
    }
    if (same_ip(ip, network_params.ip_address))
        return;
    ArpEntry *e = arp_new_entry(type);
    if (e == nullptr)
        return;
    mem_copy(e->ip, ip, 4);
    refresh(e, mac);
    e->flags |= ARP_FLAG_RESOLVED;
}

static void arp_handle_request(const uint8_t *frame)
{
    const uint8_t *sender_mac = frame + ARP_SENDER_MAC;
    const uint8_t *sender_ip = frame + ARP_SENDER_IP;
    // Someone claiming our own address: neither answered nor learned.
    if (same_ip(sender_ip, network_params.ip_address))
        return;
    if (same_ip(frame + ARP_TARGET_IP, network_params.ip_address)) {
        arp_send(ARP_OP_REPLY, sender_mac, sender_mac, sender_ip);
        eth_count(ETH_STAT_RX_ARP);
    } else {
        eth_count(ETH_STAT_FOREIGN_RX_ARP);
    }
    arp_learn(sender_ip, sender_mac, ARP_FLAG_TEMPORARY);
}

static void arp_handle_reply(const uint8_t *frame)
{
    const uint8_t *sender_mac = frame + ARP_SENDER_MAC;
    const uint8_t *sender_ip = frame + ARP_SENDER_IP;
    if (!same_ip(frame + ARP_TARGET_IP, network_params.ip_address)) {
        // Another host's answer to our probe comes to 0.0.0.0: our address is taken.
        ArpEntry *probe = find_dynamic(sender_ip);
        if (probe != nullptr && same_ip(sender_ip, network_params.ip_address) &&
            (probe->flags & ARP_FLAG_RESOLVING) != 0 && probe->task != 0)
            arp_notify(probe, ARP_RESOLVED);
        if (!same_ip(sender_ip, LIMITED_BROADCAST))
            arp_learn(sender_ip, sender_mac, ARP_FLAG_TEMPORARY);
        eth_count(ETH_STAT_FOREIGN_RX_ARP);
        return;
    }
    // A reply for an address we never asked about is not learned.
    if (ArpEntry *e = find_dynamic(sender_ip)) {
        refresh(e, sender_mac);
        if ((e->flags & ARP_FLAG_RESOLVING) != 0 && e->task != 0)
            arp_notify(e, ARP_RESOLVED);
        e->flags = uint8_t((e->flags & 0x3F) | ARP_FLAG_RESOLVED);
    }
    eth_count(ETH_STAT_RX_ARP);
}

bool arp_input(EthernetFrame *frame)
{
    // The whole 28-byte ARP packet must be inside the frame before any field is read.
    if (frame->length < ARP_FRAME_LENGTH || frame->data[12] != 0x08 || arp_table == nullptr)
        return false;
    switch (get_be16(frame->data + ARP_OPERATION)) {
    case ARP_OP_REQUEST:
        arp_handle_request(frame->data);
        return true;
    case ARP_OP_REPLY:
        arp_handle_reply(frame->data);
        return true;
    default:
        return false;
    }
}

// Every half second while resolutions are outstanding. True when a request is still pending.
static bool arp_retry()
{
    bool pending = false;
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
        ArpEntry *e = &arp_table[i];
        if ((e->flags & ARP_FLAG_RESOLVING) == 0)
            continue;
        if (e->retries != 0)
            --e->retries;
        if (e->retries != 0) {
            arp_send_request(e);
            pending = true;
        } else {
            e->flags = 0;
            if (e->task != 0)
                arp_notify(e, ARP_RESOLUTION_FAILED);
        }
    }
    return pending;
}

// Once a minute. A permanent (gateway) entry whose lifetime ends is re-resolved; that ends the
// pass, and the retry timer takes over from the ageing timer.
static void arp_age()
{
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
        ArpEntry *e = &arp_table[i];
        if ((e->flags & ARP_FLAG_RESOLVED) == 0 || e->age == 0)
            continue;
        if (--e->age != 0)
            continue;
        if ((e->flags & ARP_FLAG_PERMANENT) == 0) {
            e->flags = 0;
            continue;
        }
        if (e->retries != 0)
            --e->retries;
        if (e->retries != 0) {
            arp_send_request(e);
            e->flags = ARP_FLAG_RESOLVING | ARP_FLAG_PERMANENT;
            timer_start('A', ARP_RETRY_PERIOD, ARP_EVENT_RETRY);
            return;
        }
        e->flags = 0;
        e->age = ARP_RESOLVING_AGE;
    }
    timer_start('A', ARP_AGEING_PERIOD, ARP_EVENT_AGEING);
}

void arp_task(TaskEntry *self)
{
    if (arp_table == nullptr) {
        arp_table = static_cast<ArpEntry *>(heap_alloc(ARP_TABLE_SIZE * sizeof(ArpEntry)));
        ArpEntry &b = arp_table[0];
        b.flags = ARP_FLAG_RESOLVED | ARP_FLAG_PERMANENT;
        mem_copy(b.ip, LIMITED_BROADCAST, 4);
        mem_copy(b.mac, BROADCAST_MAC, 6);
        timer_start('A', ARP_AGEING_PERIOD, ARP_EVENT_AGEING);
    }
    if (self->queue_handle == 0 || self->queue_handle == 0xFF)
        return;
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(self->queue_handle, header, sizeof header) == sizeof header) {
        uint8_t source = header[MSG_SOURCE];
        if (source == TASK_SOURCE_TIMER) {
            uint8_t event = header[MSG_LENGTH_OR_EVENT];
            if (event == ARP_EVENT_AGEING) {
                arp_age();
            } else if (event == ARP_EVENT_RETRY) {
                if (arp_retry())
                    timer_start('A', ARP_RETRY_PERIOD, ARP_EVENT_RETRY);
                else
                    timer_start('A', ARP_AGEING_PERIOD, ARP_EVENT_AGEING);
            }
        } else if (source != TASK_SOURCE_INTERRUPT) {
            // A message from a task: its content is not for us, but must not be read as headers.
            uint8_t content[255];
            drv_read(self->queue_handle, content, header[MSG_LENGTH_OR_EVENT]);
        }
    }
}

const uint8_t *arp_get_entry(uint8_t n, uint8_t want_ip)
{
    if (arp_table == nullptr || n == 0)
        return ZERO_BYTES;
    uint8_t seen = 0;
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
        ArpEntry *e = &arp_table[i];
        if ((e->flags & ARP_FLAG_RESOLVED) == 0)
            continue;
        if (++seen == n)
            return want_ip != 0 ? e->ip : e->mac;
    }
    return ZERO_BYTES;
}

void arp_flush()
{
    if (arp_table == nullptr)
        return;
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
        arp_table[i].flags = 0;
        arp_table[i].task = 0;
    }
}
