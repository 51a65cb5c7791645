/*
 * Gives the plain register variables in hw_regs their behaviour at fixed moments. The firmware
 * writes the registers directly; hw_ports_update then turns set and clear words into latches and
 * pin levels, hw_tick_raise calls the installed tick handler, and the watchdog feed raises a
 * pending reset that the simulator polls. Latches and outside levels sit beside the registers,
 * while feed progress, receive FIFOs and cached pin functions stay private here. hw_device_init
 * comes before hw_tick_start, because the start-up it runs overwrites the interrupt handlers.
 */
#include "sim/hw.h"

#include "kernel/task.h"
#include "sim/emac.h"
#include "sim/flash.h"
#include "sim/sim_control.h"

HwRegisters hw_regs;
uint32_t hw_output_latch[PORT_COUNT];
uint32_t hw_external_level[PORT_COUNT];
uint8_t pin_function_table[PORT_COUNT * 32];

namespace {
struct HwModel {
    uint16_t seed_word;     // simulated RAM word behind seed_source; always 0
    const uint16_t *seed_source;
    uint8_t feed_step;      // 1 after a 0xAA feed byte, else 0
    bool reset_pending;
    // Pin functions per port, and the two pin-select words they were computed from.
    struct {
        bool valid;
        uint32_t select[2];
        uint32_t functions;
    } functions[PORT_COUNT];
    struct {
        uint8_t fifo[UART_FIFO_SIZE];
        uint8_t count;
        bool overrun;
    } uart[UART_COUNT];
};
HwModel model;

void default_handler_0() {}
void default_handler() {}
}  // namespace

void hw_reset_state()
{
    hw_regs = HwRegisters{};
    for (int p = 0; p < PORT_COUNT; ++p) {
        hw_output_latch[p] = 0;
        hw_external_level[p] = 0;
    }
    for (uint8_t &f : pin_function_table)
        f = 0;
    model = HwModel{};
}

uint16_t hw_seed_source() { return model.seed_source != nullptr ? *model.seed_source : 0; }

// Follows each PLL control or configuration write in hw_startup. The model only stores the two
// bytes, so the register is left at 0x55.
static void pll_feed()
{
    hw_regs.sys.pll_feed = 0xAA;
    hw_regs.sys.pll_feed = 0x55;
}

void hw_startup()
{
    SystemRegisters &s = hw_regs.sys;
    if ((s.pll_status & (1u << 25)) != 0) {
        s.pll_control = 1;
        pll_feed();
    }
    s.pll_control = 0;
    pll_feed();

    s.system_control |= 0x21;
    s.clock_source_select = 1;
    s.pll_config = 0x0B;
    pll_feed();
    s.pll_control = 1;
    pll_feed();
    s.usb_clock_divider = 5;
    s.cpu_clock_divider = 3;
    s.pll_control = 3;
    pll_feed();

    s.mam_timing = 3;
    s.mam_control = 1;
    s.peripheral_clock_select[0] = 0;
    s.peripheral_clock_select[1] = 0;

    for (uint32_t &sel : hw_regs.pin_select)
        sel = 0;
    for (PortRegisters &port : hw_regs.ports) {
        port.direction = 0;
        port.mask = 0;
    }

    hw_regs.vic.handlers[0] = default_handler_0;
    for (int line = 1; line <= 30; ++line)
        hw_regs.vic.handlers[line] = default_handler;
}

void hw_device_init()
{
    model.seed_source = &model.seed_word;

    // Erase comes before the host's load, so bytes the hook leaves alone read 0xFF.
    flash_array_erase();
    if (sim_host_hooks().flash_load != nullptr)
        sim_host_hooks().flash_load();

    for (int p = 0; p < PORT_COUNT; ++p) {
        hw_external_level[p] = 0xFFFFFFFF;
        hw_regs.ports[p].pin = 0xFFFFFFFF;
    }
    emac_registers_init();
    hw_regs.watchdog.time_constant = 0xFF;
    hw_regs.watchdog.timer_value = 0xFF;
    for (uint32_t &priority : hw_regs.vic.priorities)
        priority = 15;

    hw_startup();

    hw_regs.sys.power_control = 0;
    // Directions are all input by now, so this makes every pin read the outside level, which is
    // high.
    hw_ports_update();

    hw_regs.ports[LED_PORT].direction &= ~(1u << 8);  // pin 8 is an input
    flash_page_buffer_clear();

    hw_ports_update();
}

// Tells the host that pin levels, directions, functions or the reset may have changed.
static void pins_moment()
{
    // hw_ports_update comes here even if no level moved, so the host must compare for itself.
    if (void (*f)() = sim_host_hooks().pins_changed; f != nullptr)
        f();
}

void hw_ports_update()
{
    for (int p = 0; p < PORT_COUNT; ++p) {
        PortRegisters &r = hw_regs.ports[p];
        // The set word still holds the old latch from the last update, so clearing a high pin
        // leaves its bit in both words; inverting makes it go low. With mask 0, latch 0011, clear
        // 0110 and set 1010 give 1001: bit 1 inverts to 0, bit 2 is cleared, bit 3 is set, bit 0
        // stays.
        uint32_t l = hw_output_latch[p];
        // A bit in both set and clear ends up inverted.
        uint32_t next = (l & ~(r.clear & ~r.mask)) | (r.set & ~l & ~r.mask);
        r.clear = 0;
        hw_output_latch[p] = next;
        r.set = next;
        r.pin = (r.direction & next) | (~r.direction & hw_external_level[p]);
    }
    pins_moment();
}

uint32_t hw_port_levels(int port)
{
    const PortRegisters &r = hw_regs.ports[port];
    return (r.direction & r.set) | (~r.direction & hw_external_level[port]);
}

uint32_t hw_port_direction(int port) { return hw_regs.ports[port].direction; }

// One bit per 2-bit field of a pin-select word: set when the field is not 0.
static uint32_t selected_pins(uint32_t sel)
{
    // Merges each field into its low bit, then halves the gaps until the bits are adjacent. For
    // 0x81 (fields 0 and 3 in use) the steps give 0x41, 0x21, 0x09: bits 0 and 3.
    uint32_t x = (sel | (sel >> 1)) & 0x55555555u;
    x = (x | (x >> 1)) & 0x33333333u;
    x = (x | (x >> 2)) & 0x0F0F0F0Fu;
    x = (x | (x >> 4)) & 0x00FF00FFu;
    return (x | (x >> 8)) & 0x0000FFFFu;
}

uint32_t hw_port_functions(int port)
{
    // The display stream asks every tick; the pin-select words change a few times a run.
    auto &cache = model.functions[port];
    uint32_t low = hw_regs.pin_select[2 * port], high = hw_regs.pin_select[2 * port + 1];
    if (!cache.valid || cache.select[0] != low || cache.select[1] != high) {
        cache.valid = true;
        cache.select[0] = low;
        cache.select[1] = high;
        cache.functions = selected_pins(low) | selected_pins(high) << 16;
    }
    return cache.functions;
}

void hw_port_functions_refresh(int port)
{
    uint32_t functions = hw_port_functions(port);
    for (int pin = 0; pin < 32; ++pin) {
        if ((functions & (1u << pin)) == 0)
            continue;
        // Each word covers 16 pins. Port 1, pin 18 reads word 3, shifts by 4 and lands in entry
        // 50.
        uint32_t sel = hw_regs.pin_select[2 * port + pin / 16];
        pin_function_table[port * 32 + pin] = uint8_t((sel >> (2 * (pin % 16))) & 3);
    }
}

void hw_pin_toggle(int port, int index)
{
    if (port < 0 || port >= PORT_COUNT || index < 0 || index > 31)
        return;
    uint32_t m = 1u << (31 - index);
    PortRegisters &r = hw_regs.ports[port];
    if ((r.direction & m) != 0)
        return;
    // The external level is kept so that the next hw_ports_update computes the same value; the pin
    // register changes too, so the firmware sees it before then.
    hw_external_level[port] ^= m;
    r.pin = (r.pin & ~m) | (hw_external_level[port] & m);
    pins_moment();
}

void hw_tick_start()
{
    hw_regs.sys.peripheral_clock_select[0] |= 0x0C;  // timer 0 at core clock / 8 = 9 MHz
    hw_regs.sys.power_control |= 0x02;
    TickTimer &t = hw_regs.tick_timer;
    t.control = 2;
    t.prescaler = 0;
    t.match_control = 3;
    t.match0 = TICK_MATCH;
    t.interrupt_flags = 0xFF;
    hw_irq_install(1u << IRQ_LINE_TICK, 3, tick_interrupt_handler);
    // Counting starts last: hw_tick_raise tests this bit, so no tick arrives before the handler is
    // in place.
    t.control = 1;
}

void hw_irq_install(uint32_t line_mask, uint32_t priority, IrqHandler handler)
{
    // The lowest set bit picks the line for handler and priority, but the whole mask is enabled
    // below, so callers pass one bit. An empty mask installs nothing.
    int line = 0;
    while (line < 32 && (line_mask & (1u << line)) == 0)
        ++line;
    if (line == 32)
        return;
    hw_regs.vic.handlers[line] = handler;
    hw_regs.vic.priorities[line] = priority;
    hw_regs.vic.enable |= line_mask;
}

void hw_tick_raise()
{
    // The model raises the tick once per SIM_TICK whatever the match value.
    if ((hw_regs.tick_timer.control & 1) != 0 &&
        (hw_regs.vic.enable & (1u << IRQ_LINE_TICK)) != 0 &&
        hw_regs.vic.handlers[IRQ_LINE_TICK] != nullptr)
        hw_regs.vic.handlers[IRQ_LINE_TICK]();
}

void tick_interrupt_handler()
{
    hw_regs.tick_timer.interrupt_flags = 1;
    timer_tick();
    hw_regs.vic.acknowledge = 0;
}

void hw_watchdog_feed(uint8_t value)
{
    hw_regs.watchdog.feed = value;
    if (model.feed_step == 0) {
        model.feed_step = value == 0xAA ? 1 : 0;
        return;
    }
    // The sequence ends here whatever the second byte is. After 0xAA, 0xAA the next byte counts as
    // a first byte, so a following 0x55 reloads nothing.
    model.feed_step = 0;
    if (value == 0x55) {
        hw_regs.watchdog.timer_value = hw_regs.watchdog.time_constant;
        return;
    }
    // 0xAA followed by anything but 0x55: with the watchdog enabled in reset mode the chip
    // resets at once. Watchdog time-outs are not modelled: the timer never runs down.
    if ((hw_regs.watchdog.mode & 0x03) == 0x03) {
        // Only a flag: the calling code runs on until it returns, and the simulator then starts no
        // further pass.
        model.reset_pending = true;
        pins_moment();
    }
}

void hw_watchdog_retrigger()
{
    // Keeps the two feed bytes together; another feed between them would make the sequence
    // invalid.
    irq_disable();
    hw_watchdog_feed(0xAA);
    hw_watchdog_feed(0x55);
    irq_enable();
    PortRegisters &led = hw_regs.ports[LED_PORT];
    if ((led.set & 1) != 0)
        led.clear = 1;
    else
        led.set = 1;
}

void hw_reset_request()
{
    irq_disable();  // never balanced: the chip resets before anything else runs
    // Must precede the feeds, since a bad sequence resets only in mode 3. The valid pair brings
    // the sequence to its start, then 0xAA, 0 breaks it.
    hw_regs.watchdog.mode = 3;
    hw_watchdog_feed(0xAA);
    hw_watchdog_feed(0x55);
    hw_watchdog_feed(0xAA);
    hw_watchdog_feed(0);
}

bool hw_reset_pending() { return model.reset_pending; }

void hw_reset_acknowledge()
{
    // Lowers the flag alone; registers, including watchdog mode 3, keep their values.
    model.reset_pending = false;
    pins_moment();
}

void hw_uart_input(int channel, const uint8_t *data, uint16_t length)
{
    if (channel < 0 || channel >= UART_COUNT || data == nullptr)
        return;
    auto &u = model.uart[channel];
    for (uint16_t i = 0; i < length; ++i) {
        // Twenty bytes into an empty FIFO keep the first 16 and set the overrun mark, which stays
        // until hw_reset_state.
        if (u.count == UART_FIFO_SIZE) {
            u.overrun = true;
            return;
        }
        u.fifo[u.count++] = data[i];
    }
}

uint8_t hw_uart_pending(int channel, uint8_t *out)
{
    if (channel < 0 || channel >= UART_COUNT)
        return 0;
    // Copies without draining, so a second call returns the same bytes. The caller provides room
    // for UART_FIFO_SIZE bytes.
    for (uint8_t i = 0; i < model.uart[channel].count; ++i)
        out[i] = model.uart[channel].fifo[i];
    return model.uart[channel].count;
}

bool hw_uart_overrun(int channel)
{
    return channel >= 0 && channel < UART_COUNT && model.uart[channel].overrun;
}
