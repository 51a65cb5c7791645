// The task "Eth": opens the Ethernet interface once, takes received frames one by one out
// of the controller's receive buffers, dispatches them by EtherType to ARP or IP, and gives
// each buffer back. Also the 18 Ethernet statistics counters that every layer increments.
#pragma once

#include <cstdint>

#include "kernel/drv.h"

struct TaskEntry;

// A received frame as the stack passes it between layers; processed in place inside the
// controller's receive buffer and valid until the buffer is given back.
struct EthernetFrame {
    uint16_t length;  // valid bytes, as the controller reported them
    uint8_t *data;    // destination MAC first
};

constexpr uint16_t ETH_HEADER_LENGTH = 14;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint8_t IP_PROTOCOL_ICMP = 1;
constexpr uint8_t IP_PROTOCOL_TCP = 6;
constexpr uint8_t IP_PROTOCOL_UDP = 17;
// The interrupt event with which the controller wakes the task.
constexpr uint8_t ETH_EVENT_FRAME_RECEIVED = 0xFC;
// Bit 7 of eth_count_rx_protocol's argument: the datagram is for another destination.
constexpr uint8_t ETH_RX_FOREIGN = 0x80;

constexpr uint16_t ETH_RX_BUFFER_SIZE = 1536;
constexpr uint16_t ETH_TX_BUFFER_SIZE = 1536;

using EthStatistic = uint8_t;
constexpr EthStatistic ETH_STAT_TOTAL_RX_FRAMES = 0;
constexpr EthStatistic ETH_STAT_RX_OVERRUNS = 1;
constexpr EthStatistic ETH_STAT_RX_ARP = 2;
constexpr EthStatistic ETH_STAT_RX_ICMP = 3;
constexpr EthStatistic ETH_STAT_RX_UDP = 4;
constexpr EthStatistic ETH_STAT_RX_TCP = 5;
constexpr EthStatistic ETH_STAT_RX_CHECKSUM_ERRORS = 6;
constexpr EthStatistic ETH_STAT_RX_OTHER_PROTOCOLS = 7;
constexpr EthStatistic ETH_STAT_FOREIGN_RX_ARP = 8;
constexpr EthStatistic ETH_STAT_FOREIGN_RX_ICMP = 9;
constexpr EthStatistic ETH_STAT_FOREIGN_RX_UDP = 10;
constexpr EthStatistic ETH_STAT_FOREIGN_RX_TCP = 11;
constexpr EthStatistic ETH_STAT_TOTAL_TX_FRAMES = 12;
constexpr EthStatistic ETH_STAT_ARP_SENT = 13;
constexpr EthStatistic ETH_STAT_ICMP_SENT = 14;
constexpr EthStatistic ETH_STAT_UDP_SENT = 15;
constexpr EthStatistic ETH_STAT_TCP_SENT = 16;
constexpr EthStatistic ETH_STAT_OTHER_EVENTS = 17;
constexpr uint8_t ETH_STAT_COUNT = 18;

// The names the menu prints, in counter order, each in a 19-byte slot.
constexpr uint8_t ETH_STAT_NAME_SIZE = 19;
extern const char eth_statistic_names[ETH_STAT_COUNT][ETH_STAT_NAME_SIZE];

// The opened Ethernet interface; 0 until the task's first run opened it. Every layer
// transmits through it: the headers with one drv_write, the payload (if any) with a second
// only when the first was taken, then drv_write(eth_interface, nullptr, 0) sends.
extern QueueHandle eth_interface;

void eth_task(TaskEntry *self);
// Hands one received frame to ARP or IP (and from IP to ICMP, TCP or UDP).
void eth_dispatch(EthernetFrame *frame);

// Increments the counter; indices up to 11 also count a received frame, 13 to 16 a sent one.
void eth_count(EthStatistic index);
// A received IP datagram by protocol; ETH_RX_FOREIGN set for another destination.
void eth_count_rx_protocol(uint8_t protocol_and_flag);
// An IP datagram about to be written, by protocol.
void eth_count_tx_protocol(uint8_t protocol);
uint32_t eth_get_statistic(EthStatistic index);
void eth_reset_statistics();

void eth_reset_state();
