// Ethernet controller of the LPC23XX with its external PHY: the controller model (register
// file, PHY management answers, receive filter, receive injection, transmit hand-off,
// loopback) and the firmware's Ethernet driver on top of it (start-up, the driver-layer
// entry, the interrupt handler and the receive access of the task "Eth").
//
// Everything the controller touches lives in its own 16 KB Ethernet RAM. Descriptors hold
// device addresses inside that RAM (ETH_RAM_BASE upwards), and the model reaches them only
// through the checked load/store helpers below, as the DMA engine would.
#pragma once

#include <cstdint>

#include "kernel/drv.h"

struct EthernetFrame;

// LAN flags of the network parameters, handed to the driver; neither speed bit means
// auto-negotiation.
constexpr uint16_t NET_LAN_10M = 0x0001;
constexpr uint16_t NET_LAN_100M = 0x0002;
constexpr uint16_t NET_FULL_DUPLEX = 0x0008;
// Options in the LAN flags beside those.
constexpr uint16_t ETH_OPT_PROMISCUOUS = 0x0020;
constexpr uint16_t ETH_OPT_NO_BROADCAST = 0x0040;
constexpr uint16_t ETH_OPT_LOOPBACK = 0x0100;

// Handed to drv_open(DRV_ETHERNET) by the task "Eth".
struct EthernetConfig {
    uint8_t interface_id;     // 1; becomes the driver entry's id
    uint16_t flags;           // LAN flags and ETH_OPT_ options
    uint16_t rx_buffer_size;  // bytes per receive buffer (1536)
    uint16_t tx_buffer_size;  // bytes per transmit buffer (1536)
    uint8_t owner_task;       // letter of the owning task ('E')
    uint8_t mac_address[6];   // first byte first
    uint8_t spare_byte;       // set by the caller (12); not used by the controller
    uint16_t spare_word;      // set by the caller (0); not used by the controller
};

constexpr uint16_t ETH_RAM_SIZE = 16384;
constexpr uint32_t ETH_RAM_BASE = 0x7FE00000;  // device address of the first byte
constexpr uint8_t ETH_RX_BUFFERS = 4;
constexpr uint8_t ETH_TX_BUFFERS = 6;
constexpr uint16_t ETH_MIN_FRAME = 60;
constexpr uint32_t PHY_IDENTIFIER = 0x20005C90;
constexpr uint32_t EMAC_MODULE_ID = 0x39022000;
constexpr uint32_t RX_FILTER_ACCEPT_BROADCAST = 0x02;
constexpr uint32_t RX_FILTER_ACCEPT_STATION = 0x20;
constexpr uint32_t RX_FILTER_ACCEPT_ALL = 0x07;
constexpr uint8_t ETH_NO_FRAME = 0xFF;

// The controller's registers that the model uses; plain variables like the rest of the
// register file.
struct EmacRegisters {
    uint32_t mac1;           // bit 0 receive enable
    uint32_t mac2;           // 0x30 CRC and padding, bit 0 full duplex
    uint32_t ipgt;           // back-to-back inter-packet gap
    uint32_t clrt;           // collision window/retry
    uint32_t maxf;           // maximum frame length
    uint32_t supp;           // PHY support
    uint32_t mcfg;           // management configuration
    uint32_t mcmd;           // management command: 1 read, 0 write/idle
    uint32_t madr;           // management address: PHY register OR 0x100
    uint32_t mwtd;           // management write data
    uint32_t mrdd;           // management read data
    uint32_t mind;           // management indicators: bit 0 busy, bit 3 link failure
    uint32_t sa0;            // station address bytes 5 * 256 + 4
    uint32_t sa1;            // bytes 3 * 256 + 2
    uint32_t sa2;            // bytes 1 * 256 + 0
    uint32_t command;        // bit 0 receive, bit 1 transmit, bit 10 full duplex
    uint32_t rx_descriptor;  // device address of the receive descriptors
    uint32_t rx_status;      // device address of the receive status ring
    uint32_t rx_descriptor_number;  // buffers - 1
    uint32_t rx_produce_index;      // written by the controller
    uint32_t rx_consume_index;      // written by the driver
    uint32_t tx_descriptor;
    uint32_t tx_status;
    uint32_t tx_descriptor_number;
    uint32_t tx_produce_index;      // written by the driver
    uint32_t tx_consume_index;      // written by the controller
    uint32_t rx_filter_ctrl;
    uint32_t int_status;     // bit 3 frame received; bits 0-3 the receive events
    uint32_t int_enable;
    uint32_t int_clear;
    uint32_t module_id;
};

extern EmacRegisters emac_regs;

// --- Ethernet RAM ---

// `size` zeroed bytes at a multiple of `alignment` (a power of two); returns the device
// address. Running out is a firmware fault, like the heap.
uint32_t eth_ram_alloc(uint32_t size, uint32_t alignment);
// The bytes at a device address, or null when [address, address + length) is not inside
// the Ethernet RAM.
uint8_t *eth_ram_pointer(uint32_t address, uint32_t length);
// A 32-bit word at a device address; loads outside the RAM read 0, stores are dropped.
uint32_t eth_ram_load32(uint32_t address);
void eth_ram_store32(uint32_t address, uint32_t value);

// --- Firmware driver ---

// drv_open(DRV_ETHERNET): the interface's handle. An interface already open keeps its
// handle and the controller is not started again; 0 when no driver entry is free.
QueueHandle eth_open(EthernetConfig *config, uint8_t mode);
// The controller start-up (LED port progress, PHY, rings, filter, interrupt, host side).
void eth_init(const EthernetConfig *config);
uint16_t eth_phy_read(uint8_t reg);
int16_t eth_phy_write(uint8_t reg, uint16_t value);
// The driver-layer entry of the interface: WRITE builds and sends frames, RELEASE gives the
// oldest taken receive buffer back.
uint16_t eth_driver(uint8_t id, void *data, uint16_t length, uint8_t call, uint8_t index);
// Sends the frame built so far; returns its length after padding to ETH_MIN_FRAME.
uint16_t eth_send(uint8_t index);
// The next received frame for an interrupt event: its receive buffer number (0 to 3) with
// `frame` filled in, or ETH_NO_FRAME.
uint8_t eth_rx_next(uint8_t event, EthernetFrame *frame);
void eth_interrupt_handler();

// --- Controller model ---

// Register start values, from hw_device_init.
void emac_registers_init();
// 0 refuse; 1 broadcast, 2 station address, 3 accept-all.
uint8_t sim_eth_filter(const uint8_t *frame, uint16_t length);
// A frame from the cable (host input or loopback): 1 when stored in a receive buffer.
uint8_t sim_eth_receive(const uint8_t *frame, uint16_t length);
// The last value written to PHY register 0; bit 14 selects loopback.
uint16_t emac_phy_control();

void emac_reset_state();
