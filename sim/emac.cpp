// The LPC23XX Ethernet controller and its PHY as far as the firmware needs them, and the
// firmware's Ethernet driver. The controller completes every transmission at once and
// never reports receive errors; collisions, CRC, the hash filter and the DMA timing are not
// modelled.
#include "sim/emac.h"

#include <cstring>

#include "kernel/bytes.h"
#include "kernel/fault.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "net/eth.h"
#include "sim/hw.h"
#include "sim/sim_control.h"

EmacRegisters emac_regs;

namespace {
// Receive descriptor: buffer address, control. Receive status: status, hash/CRC word.
constexpr uint32_t RX_DESCRIPTOR_SIZE = 8;
constexpr uint32_t RX_STATUS_SIZE = 8;
constexpr uint32_t TX_DESCRIPTOR_SIZE = 8;
constexpr uint32_t TX_STATUS_SIZE = 4;

constexpr uint32_t RX_CONTROL_INTERRUPT = 0x80000000;
constexpr uint32_t TX_CONTROL_PAD_CRC_LAST = 0x70000000;
constexpr uint32_t DESCRIPTOR_SIZE_MASK = 0x7FF;  // bits 0-10: size or length - 1
constexpr uint32_t RX_STATUS_ERRORS = 0x38000000;   // bits 27-29
constexpr uint32_t RX_STATUS_OVERRUN = 0x30000000;  // bits 28-29

constexpr uint32_t MAC1_RECEIVE_ENABLE = 0x0001;
constexpr uint32_t COMMAND_RX_ENABLE = 0x0001;
constexpr uint32_t COMMAND_TX_ENABLE = 0x0002;
constexpr uint32_t COMMAND_FULL_DUPLEX = 0x0400;
constexpr uint32_t INT_RX_EVENTS = 0x0F;
constexpr uint32_t INT_RX_DONE = 0x08;
constexpr uint32_t INT_RX_FINISHED_OR_DONE = 0x0C;

constexpr uint32_t MIND_BUSY = 0x01;
constexpr uint32_t MIND_LINK_FAIL = 0x08;
constexpr uint32_t PHY_ADDRESS = 0x100;  // PHY address 1 in the management address
constexpr uint16_t PHY_CONTROL_RESET = 0x8000;
constexpr uint16_t PHY_CONTROL_LOOPBACK = 0x4000;
constexpr uint32_t PHY_RESET_POLLS = 1000000;
constexpr uint32_t PHY_BUSY_POLLS = 1000000;
constexpr uint32_t TX_FREE_POLLS = 1500;

struct EthRam {
    alignas(8) uint8_t bytes[ETH_RAM_SIZE];
    uint32_t used;  // bytes taken, alignment gaps included
};
EthRam eth_ram;

struct EmacModel {
    uint16_t phy_control;  // last value written to PHY register 0
};
EmacModel model;

// The driver entry's input side; the receive path needs nothing else from it.
struct EthRxRecord {
    uint16_t buffer_size;
    uint8_t owner_task;
};

// The driver entry's output side: the frame being built in the current transmit buffer.
struct EthTxRecord {
    uint8_t *start;  // the transmit buffer current when the interface was opened
    uint8_t *write;  // next byte of the frame being built
    uint16_t count;  // bytes written so far
    uint16_t size;   // transmit buffer size
};

uint32_t ring_next(uint32_t index, uint32_t last) { return index >= last ? 0 : index + 1; }

void led_clear(uint32_t bits)
{
    hw_regs.ports[LED_PORT].clear = bits;
    hw_ports_update();
}

// The PHY answers a management read at once.
void phy_answer_read()
{
    switch (emac_regs.madr & 0x1F) {
    case 1:
        emac_regs.mrdd = 0x4000;
        break;
    case 2:
        emac_regs.mrdd = PHY_IDENTIFIER >> 16;
        break;
    case 3:
        emac_regs.mrdd = PHY_IDENTIFIER & 0xFFFF;
        break;
    case 27:
        emac_regs.mrdd |= 1;
        break;
    default:
        // Other registers read back whatever the read data register last held.
        break;
    }
}

void phy_take_write()
{
    if ((emac_regs.madr & 0x1F) == 0)
        model.phy_control = uint16_t(emac_regs.mwtd);
}

// False when the management interface reports a link failure. The model never shows busy.
bool phy_wait()
{
    for (uint32_t i = 0; i < PHY_BUSY_POLLS && (emac_regs.mind & MIND_BUSY) != 0; ++i) {
    }
    return (emac_regs.mind & MIND_LINK_FAIL) == 0;
}

void station_address(uint8_t out[6])
{
    out[0] = uint8_t(emac_regs.sa2);
    out[1] = uint8_t(emac_regs.sa2 >> 8);
    out[2] = uint8_t(emac_regs.sa1);
    out[3] = uint8_t(emac_regs.sa1 >> 8);
    out[4] = uint8_t(emac_regs.sa0);
    out[5] = uint8_t(emac_regs.sa0 >> 8);
}

EthTxRecord *tx_record(uint8_t index)
{
    if (drv_table == nullptr || index >= drv_count)
        return nullptr;
    return static_cast<EthTxRecord *>(drv_table[index].output);
}

uint8_t *tx_buffer_at_produce(uint32_t length)
{
    if (emac_regs.tx_descriptor == 0)
        return nullptr;
    uint32_t desc = emac_regs.tx_descriptor + TX_DESCRIPTOR_SIZE * emac_regs.tx_produce_index;
    return eth_ram_pointer(eth_ram_load32(desc), length);
}

// A descriptor is free unless the produce index is the one just before the consume index;
// the controller gets a short while to finish one.
bool tx_descriptor_free()
{
    for (uint32_t i = 0; i < TX_FREE_POLLS; ++i) {
        if (ring_next(emac_regs.tx_produce_index, emac_regs.tx_descriptor_number) !=
            emac_regs.tx_consume_index)
            return true;
    }
    return false;
}

uint16_t eth_write_piece(uint8_t index, const uint8_t *data, uint16_t length)
{
    EthTxRecord *tx = tx_record(index);
    // No transmit ring exists when the start-up stopped early: nothing can be sent.
    if (tx == nullptr || emac_regs.tx_descriptor == 0)
        return 0;
    if (length == 0)
        return 0;
    if (uint32_t(length) + tx->count >= tx->size) {
        // The frame cannot be completed: drop what was written of it, so that neither a
        // truncated frame goes out nor the next frame is appended to it.
        tx->count = 0;
        return 0;
    }
    if (tx->count == 0) {
        if (!tx_descriptor_free())
            return 0;
        tx->write = tx_buffer_at_produce(tx->size);
        if (tx->write == nullptr)
            return 0;
    }
    std::memcpy(tx->write, data, length);
    tx->write += length;
    tx->count = uint16_t(tx->count + length);
    return length;
}

void rx_release()
{
    emac_regs.rx_consume_index =
        ring_next(emac_regs.rx_consume_index, emac_regs.rx_descriptor_number);
}
}  // namespace

void emac_reset_state()
{
    emac_regs = EmacRegisters{};
    std::memset(eth_ram.bytes, 0, sizeof eth_ram.bytes);
    eth_ram.used = 0;
    model = EmacModel{};
}

void emac_registers_init()
{
    emac_regs.mac1 = 0x8000;
    emac_regs.clrt = 0x370F;
    emac_regs.maxf = 0x600;
    emac_regs.module_id = EMAC_MODULE_ID;
}

uint16_t emac_phy_control() { return model.phy_control; }

// --- Ethernet RAM ---

uint32_t eth_ram_alloc(uint32_t size, uint32_t alignment)
{
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        firmware_fault("eth_ram_alloc: alignment is not a power of two");
    uint32_t at = (eth_ram.used + alignment - 1) & ~(alignment - 1);
    // Compared so that it cannot overflow: both sides stay below 2^32.
    if (at > ETH_RAM_SIZE || size > ETH_RAM_SIZE - at)
        firmware_fault("Ethernet RAM exhausted");
    std::memset(eth_ram.bytes + at, 0, size);
    eth_ram.used = at + size;
    return ETH_RAM_BASE + at;
}

uint8_t *eth_ram_pointer(uint32_t address, uint32_t length)
{
    if (address < ETH_RAM_BASE)
        return nullptr;
    uint32_t offset = address - ETH_RAM_BASE;
    if (offset > ETH_RAM_SIZE || length > ETH_RAM_SIZE - offset)
        return nullptr;
    return eth_ram.bytes + offset;
}

uint32_t eth_ram_load32(uint32_t address)
{
    const uint8_t *p = eth_ram_pointer(address, 4);
    return p != nullptr ? get_le32(p) : 0;
}

void eth_ram_store32(uint32_t address, uint32_t value)
{
    if (uint8_t *p = eth_ram_pointer(address, 4))
        put_le32(p, value);
}

// --- Firmware driver ---

uint16_t eth_phy_read(uint8_t reg)
{
    emac_regs.mcmd = 1;
    emac_regs.madr = reg | PHY_ADDRESS;
    phy_answer_read();
    if (!phy_wait())
        return 0;
    emac_regs.mcmd = 0;
    return uint16_t(emac_regs.mrdd);
}

int16_t eth_phy_write(uint8_t reg, uint16_t value)
{
    emac_regs.mcmd = 0;
    emac_regs.madr = reg | PHY_ADDRESS;
    emac_regs.mwtd = value;
    phy_take_write();
    if (!phy_wait())
        return -1;
    return 0;
}

void eth_init(const EthernetConfig *config)
{
    // 1. The LED port shows the start-up's progress: pins 0-6 high, pin 7 low.
    PortRegisters &led = hw_regs.ports[LED_PORT];
    led.set = 0xFF;
    hw_ports_update();
    led.direction = 0xFF;
    hw_ports_update();
    led_clear(0x80);

    // 2. Power and the Ethernet pins; the chip revision decides one pin's function.
    hw_regs.sys.power_control |= 1u << 30;
    hw_regs.pin_select[2] |= emac_regs.module_id == EMAC_MODULE_ID ? 0x50151105u : 0x50150105u;
    hw_regs.pin_select[3] |= 5;

    // 3. MAC: every reset, then pass-all; CRC and padding; RMII timing.
    emac_regs.mac1 = 0xAF00;
    // The chip needs a short pause here; the model has nothing to wait for.
    emac_regs.mac1 = 2;
    emac_regs.mac2 = 0x30;
    emac_regs.maxf = 0x600;
    emac_regs.ipgt = 0x12;
    emac_regs.clrt = 0x370F;
    emac_regs.supp = 0x800;
    emac_regs.supp = 0x100;
    emac_regs.mcfg = 0x1C;
    emac_regs.command = 0x240;

    // 4. PHY reset; without it the interface stays dark.
    eth_phy_write(0, PHY_CONTROL_RESET);
    bool reset_done = false;
    for (uint32_t i = 0; i < PHY_RESET_POLLS; ++i) {
        if ((eth_phy_read(0) & PHY_CONTROL_RESET) == 0) {
            reset_done = true;
            break;
        }
    }
    if (!reset_done)
        return;

    // 5.
    led_clear(0x40);

    // 6. The PHY must be the one this board carries (revision bits ignored).
    uint32_t id = (uint32_t(eth_phy_read(2)) << 16) | eth_phy_read(3);
    if ((id & ~0xFu) != PHY_IDENTIFIER) {
        led_clear(0x20);
        return;
    }

    // 7.
    led_clear(0x10);

    // 8. Speed, duplex and loopback.
    uint16_t flags = config->flags;
    uint16_t phy;
    if ((flags & (NET_LAN_10M | NET_LAN_100M)) == 0)
        phy = 0x1200;  // auto-negotiation, enabled and restarted
    else
        phy = (flags & NET_LAN_100M) != 0 ? 0x2000 : 0;
    if ((flags & NET_FULL_DUPLEX) != 0) {
        phy |= 0x0100;
        emac_regs.ipgt = 0x15;
        emac_regs.mac2 |= 1;
        emac_regs.command |= COMMAND_FULL_DUPLEX;
    } else {
        emac_regs.ipgt = 0x12;
    }
    if ((flags & ETH_OPT_LOOPBACK) != 0)
        phy |= PHY_CONTROL_LOOPBACK;
    eth_phy_write(0, phy);

    // 9. Receive ring.
    uint32_t rx_size = config->rx_buffer_size;
    emac_regs.rx_descriptor_number = ETH_RX_BUFFERS - 1;
    uint32_t rx_buffers = eth_ram_alloc(ETH_RX_BUFFERS * rx_size, 4);
    uint32_t rx_status = eth_ram_alloc(ETH_RX_BUFFERS * RX_STATUS_SIZE, 8);
    uint32_t rx_descriptors = eth_ram_alloc(ETH_RX_BUFFERS * RX_DESCRIPTOR_SIZE, 4);
    for (uint32_t i = 0; i < ETH_RX_BUFFERS; ++i) {
        uint32_t desc = rx_descriptors + RX_DESCRIPTOR_SIZE * i;
        eth_ram_store32(desc, rx_buffers + rx_size * i);
        eth_ram_store32(desc + 4, ((rx_size - 1) & DESCRIPTOR_SIZE_MASK) | RX_CONTROL_INTERRUPT);
    }
    emac_regs.rx_descriptor = rx_descriptors;
    emac_regs.rx_status = rx_status;
    emac_regs.rx_consume_index = emac_regs.rx_produce_index;

    // 10. Transmit ring.
    uint32_t tx_size = config->tx_buffer_size;
    emac_regs.tx_descriptor_number = ETH_TX_BUFFERS - 1;
    uint32_t tx_buffers = eth_ram_alloc(ETH_TX_BUFFERS * tx_size, 4);
    uint32_t tx_status = eth_ram_alloc(ETH_TX_BUFFERS * TX_STATUS_SIZE, 4);
    uint32_t tx_descriptors = eth_ram_alloc(ETH_TX_BUFFERS * TX_DESCRIPTOR_SIZE, 4);
    for (uint32_t i = 0; i < ETH_TX_BUFFERS; ++i)
        eth_ram_store32(tx_descriptors + TX_DESCRIPTOR_SIZE * i, tx_buffers + tx_size * i);
    emac_regs.tx_descriptor = tx_descriptors;
    emac_regs.tx_status = tx_status;
    emac_regs.tx_produce_index = emac_regs.tx_consume_index;

    // 11.
    const uint8_t *mac = config->mac_address;
    emac_regs.sa0 = uint32_t(mac[5]) << 8 | mac[4];
    emac_regs.sa1 = uint32_t(mac[3]) << 8 | mac[2];
    emac_regs.sa2 = uint32_t(mac[1]) << 8 | mac[0];

    // 12.
    if ((flags & ETH_OPT_PROMISCUOUS) != 0)
        emac_regs.rx_filter_ctrl = RX_FILTER_ACCEPT_ALL;
    else if ((flags & ETH_OPT_NO_BROADCAST) != 0)
        emac_regs.rx_filter_ctrl = RX_FILTER_ACCEPT_STATION;
    else
        emac_regs.rx_filter_ctrl = RX_FILTER_ACCEPT_STATION | RX_FILTER_ACCEPT_BROADCAST;

    // 13. Interrupt, then receiver and transmitter on.
    emac_regs.int_clear = 0xFFFFFFFF;
    hw_irq_install(1u << IRQ_LINE_ETHERNET, 1, eth_interrupt_handler);
    emac_regs.int_enable = INT_RX_EVENTS;
    emac_regs.command |= COMMAND_RX_ENABLE | COMMAND_TX_ENABLE;
    emac_regs.mac1 |= MAC1_RECEIVE_ENABLE;

    // 14. The host side opens its network back end now that frames can flow.
    if (sim_host_hooks().eth_started != nullptr)
        sim_host_hooks().eth_started();

    // 15. Pin 5 stays high: it is cleared only for a wrong PHY.
    led_clear(0x08);
}

QueueHandle eth_open(EthernetConfig *config, uint8_t mode)
{
    if (config == nullptr)
        return 0;
    if (QueueHandle h = drv_find(eth_driver, config->interface_id))
        return h;
    QueueHandle h = drv_find(nullptr, 0);
    if (h == 0)
        return 0;
    eth_init(config);
    auto *rx = static_cast<EthRxRecord *>(heap_alloc(sizeof(EthRxRecord)));
    rx->buffer_size = config->rx_buffer_size;
    rx->owner_task = config->owner_task;
    auto *tx = static_cast<EthTxRecord *>(heap_alloc(sizeof(EthTxRecord)));
    tx->start = tx_buffer_at_produce(config->tx_buffer_size);
    tx->write = tx->start;
    tx->count = 0;
    tx->size = config->tx_buffer_size;
    DriverEntry &e = drv_table[h - 1];
    e.driver = eth_driver;
    e.id = config->interface_id;
    e.input = rx;
    e.output = tx;
    return h;
}

uint16_t eth_driver(uint8_t id, void *data, uint16_t length, uint8_t call, uint8_t index)
{
    switch (call) {
    case DRV_CALL_WRITE:
        if (data == nullptr)
            return length == 0 ? eth_send(index) : 0;
        return eth_write_piece(index, static_cast<const uint8_t *>(data), length);
    case DRV_CALL_RELEASE:
        // Buffers go back in the order they were taken; the number passed is not needed.
        rx_release();
        return 0;
    default:
        return 0;
    }
}

uint16_t eth_send(uint8_t index)
{
    EthTxRecord *tx = tx_record(index);
    if (tx == nullptr)
        return 0;
    uint16_t n = tx->count;
    tx->count = 0;
    // Code that runs on after a reset request (the chip would not run it) sends nothing.
    if (hw_reset_pending()) {
        tx->write = tx->start;
        return 0;
    }
    // Nothing written: a length of 0 - 1 would describe a 2048-byte frame.
    if (n == 0)
        return 0;
    uint32_t desc = emac_regs.tx_descriptor + TX_DESCRIPTOR_SIZE * emac_regs.tx_produce_index;
    uint32_t control = (uint32_t(n) - 1) | TX_CONTROL_PAD_CRC_LAST;
    eth_ram_store32(desc + 4, control);
    uint8_t *buffer = eth_ram_pointer(eth_ram_load32(desc), n < ETH_MIN_FRAME ? ETH_MIN_FRAME : n);
    if (buffer == nullptr)
        return 0;
    if (n < ETH_MIN_FRAME) {
        std::memset(buffer + n, 0, ETH_MIN_FRAME - n);
        n = ETH_MIN_FRAME;
    }
    // The host gets the length before padding; the host interface pads on the wire.
    if (sim_host_hooks().eth_sent != nullptr)
        sim_host_hooks().eth_sent(buffer, uint16_t((control & DESCRIPTOR_SIZE_MASK) + 1));
    if ((model.phy_control & PHY_CONTROL_LOOPBACK) != 0)
        sim_eth_receive(buffer, n);
    // Transmission completes at once, so the ring never fills.
    emac_regs.tx_consume_index =
        ring_next(emac_regs.tx_consume_index, emac_regs.tx_descriptor_number);
    emac_regs.tx_produce_index =
        ring_next(emac_regs.tx_produce_index, emac_regs.tx_descriptor_number);
    tx->write = tx->start;
    return n;
}

uint8_t eth_rx_next(uint8_t event, EthernetFrame *frame)
{
    if (event != ETH_EVENT_FRAME_RECEIVED) {
        eth_count(ETH_STAT_OTHER_EVENTS);
        return ETH_NO_FRAME;
    }
    if (emac_regs.rx_status == 0)
        return ETH_NO_FRAME;
    uint32_t index = emac_regs.rx_consume_index;
    uint32_t status_address = emac_regs.rx_status + RX_STATUS_SIZE * index;
    uint32_t status = eth_ram_load32(status_address);
    if ((status & DESCRIPTOR_SIZE_MASK) == 0)
        return ETH_NO_FRAME;
    uint16_t length = uint16_t((status & DESCRIPTOR_SIZE_MASK) + 1);
    eth_ram_store32(status_address, status & ~DESCRIPTOR_SIZE_MASK);
    if ((status & RX_STATUS_ERRORS) != 0) {
        eth_count((status & RX_STATUS_OVERRUN) != 0 ? ETH_STAT_RX_OVERRUNS : ETH_STAT_OTHER_EVENTS);
        rx_release();
        return ETH_NO_FRAME;
    }
    uint32_t desc = emac_regs.rx_descriptor + RX_DESCRIPTOR_SIZE * index;
    uint8_t *data = eth_ram_pointer(eth_ram_load32(desc), length);
    if (data == nullptr)
        return ETH_NO_FRAME;
    frame->length = length;
    frame->data = data;
    return uint8_t(index);
}

void eth_interrupt_handler()
{
    while ((emac_regs.int_status & INT_RX_EVENTS) != 0) {
        emac_regs.int_clear = INT_RX_EVENTS;
        if ((emac_regs.int_status & INT_RX_FINISHED_OR_DONE) != 0) {
            const uint8_t msg[MESSAGE_HEADER_LENGTH] = {0, 0, 'E', TASK_SOURCE_INTERRUPT,
                                                        ETH_EVENT_FRAME_RECEIVED};
            irq_disable();  // the send runs at interrupt level
            drv_write(INTERNAL_ROUTE, msg, sizeof msg);
            irq_enable();
        }
        // The model's clear register does nothing by itself.
        emac_regs.int_status &= ~INT_RX_EVENTS;
    }
    hw_regs.vic.acknowledge = 0;
}

// --- Controller model ---

uint8_t sim_eth_filter(const uint8_t *frame, uint16_t length)
{
    if ((emac_regs.mac1 & MAC1_RECEIVE_ENABLE) == 0 || (emac_regs.command & COMMAND_RX_ENABLE) == 0)
        return 0;
    if (frame == nullptr || length < ETH_HEADER_LENGTH)
        return 0;
    static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t station[6];
    station_address(station);
    if ((emac_regs.rx_filter_ctrl & RX_FILTER_ACCEPT_BROADCAST) != 0 &&
        std::memcmp(frame, broadcast, 6) == 0)
        return 1;
    if ((emac_regs.rx_filter_ctrl & RX_FILTER_ACCEPT_STATION) != 0 &&
        std::memcmp(frame, station, 6) == 0)
        return 2;
    // The device never takes its own frames back from the host interface.
    if (std::memcmp(frame + 6, station, 6) == 0)
        return 0;
    if ((emac_regs.rx_filter_ctrl & RX_FILTER_ACCEPT_ALL) == RX_FILTER_ACCEPT_ALL)
        return 3;
    return 0;
}

uint8_t sim_eth_receive(const uint8_t *frame, uint16_t length)
{
    if (sim_eth_filter(frame, length) == 0)
        return 0;
    uint32_t index = emac_regs.rx_produce_index;
    uint32_t desc = emac_regs.rx_descriptor + RX_DESCRIPTOR_SIZE * index;
    uint32_t control = eth_ram_load32(desc + 4);
    // A frame longer than the receive buffer would be written past it.
    if (length > (control & DESCRIPTOR_SIZE_MASK) + 1)
        return 0;
    uint8_t *buffer = eth_ram_pointer(eth_ram_load32(desc), length);
    if (buffer == nullptr)
        return 0;
    // Four unread frames are not noticed: a fifth overwrites the oldest slot.
    std::memcpy(buffer, frame, length);
    eth_ram_store32(emac_regs.rx_status + RX_STATUS_SIZE * index, uint32_t(length) - 1);
    if (sim_host_hooks().eth_received != nullptr)
        sim_host_hooks().eth_received(frame, length);
    if ((control & RX_CONTROL_INTERRUPT) != 0) {
        emac_regs.int_status |= INT_RX_DONE;
        if ((emac_regs.int_enable & INT_RX_DONE) != 0 &&
            hw_regs.vic.handlers[IRQ_LINE_ETHERNET] != nullptr)
            hw_regs.vic.handlers[IRQ_LINE_ETHERNET]();
    }
    emac_regs.rx_produce_index = ring_next(index, emac_regs.rx_descriptor_number);
    return 1;
}
