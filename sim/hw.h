// Device hardware model: the register file of the peripherals the firmware uses besides
// Ethernet and flash (ports, pin select, tick timer, interrupt controller, watchdog, clock
// and power registers), the device start-up and the moments at which registers act.
// Registers are plain variables that the firmware reads and writes directly; the model
// gives them their behaviour after every scheduler pass (ports), once per tick (the tick
// interrupt) and when the host changes an input pin.
#pragma once

#include <cstdint>

constexpr int PORT_COUNT = 5;
constexpr int LED_PORT = 2;
constexpr int PIN_SELECT_COUNT = 11;

constexpr int IRQ_LINE_TICK = 4;
constexpr int IRQ_LINE_ETHERNET = 21;
constexpr uint32_t TICK_MATCH = 450000;  // 50 ms at the 9 MHz timer clock

struct PortRegisters {
    uint32_t direction;  // bit set = output
    uint32_t mask;       // bit set = protected from set/clear writes
    uint32_t pin;        // levels the firmware reads
    uint32_t set;        // bits to drive high; reads back the output latch after an update
    uint32_t clear;      // bits to drive low; reads 0 after an update
};

struct TickTimer {
    uint32_t interrupt_flags;  // write 1 clears the match flag
    uint32_t control;          // bit 0 counting, bit 1 reset
    uint32_t prescaler;
    uint32_t match_control;
    uint32_t match0;
};

using IrqHandler = void (*)();

struct InterruptController {
    uint32_t enable;           // one bit per line
    IrqHandler handlers[32];
    uint32_t priorities[32];   // stored only; nothing in the model reads them
    uint32_t acknowledge;      // a handler writes 0 when it has finished
};

struct WatchdogRegisters {
    uint32_t mode;
    uint32_t time_constant;
    uint32_t feed;
    uint32_t timer_value;
};

// Clock generator, flash accelerator and power registers: stored, not interpreted, except
// that the tick timer's clock selection documents the 9 MHz behind TICK_MATCH.
struct SystemRegisters {
    uint32_t pll_control;
    uint32_t pll_config;
    uint32_t pll_status;
    uint32_t pll_feed;
    uint32_t clock_source_select;
    uint32_t cpu_clock_divider;
    uint32_t usb_clock_divider;
    uint32_t system_control;
    uint32_t mam_control;
    uint32_t mam_timing;
    uint32_t peripheral_clock_select[2];
    uint32_t power_control;
};

struct HwRegisters {
    PortRegisters ports[PORT_COUNT];
    uint32_t pin_select[PIN_SELECT_COUNT];
    TickTimer tick_timer;
    InterruptController vic;
    WatchdogRegisters watchdog;
    SystemRegisters sys;
};

extern HwRegisters hw_regs;

// Host-side model state beside the registers.
extern uint32_t hw_output_latch[PORT_COUNT];    // what each port drives on its outputs
extern uint32_t hw_external_level[PORT_COUNT];  // what the outside world applies
extern uint8_t pin_function_table[PORT_COUNT * 32];  // function code per pin, for the window

// Called by SIM_START: flash array and image, register start values, firmware start-up.
void hw_device_init();
// The firmware's own hardware start-up (clock, flash accelerator, pins, default handlers).
void hw_startup();
// Folds set/clear writes into the output latches and recomputes every port's pin levels.
void hw_ports_update();
uint32_t hw_port_levels(int port);
uint32_t hw_port_direction(int port);
uint32_t hw_port_functions(int port);
// Refreshes the port's entries of pin_function_table from its pin-select fields.
void hw_port_functions_refresh(int port);
// Inverts the external level of an input pin; index counts from the top (0 = pin 31).
void hw_pin_toggle(int port, int index);

void hw_tick_start();
void hw_irq_install(uint32_t line_mask, uint32_t priority, IrqHandler handler);
// Calls the tick handler if the timer counts and its line is enabled; once per SIM_TICK.
void hw_tick_raise();
void tick_interrupt_handler();

// A write to the watchdog feed register; an invalid feed sequence with the watchdog in
// reset mode resets the chip.
void hw_watchdog_feed(uint8_t value);
void hw_watchdog_retrigger();
// The firmware's reset: an invalid feed sequence that resets the chip at once.
void hw_reset_request();
// True once the chip has reset itself; the simulator reports it to the host.
bool hw_reset_pending();
void hw_reset_acknowledge();

constexpr int UART_COUNT = 3;
constexpr uint8_t UART_FIFO_SIZE = 16;

// Bytes arriving on a UART's receive line. They wait in its receive FIFO; this device
// installs no UART receiver, so nothing reads them, and bytes beyond a full FIFO are lost
// (the overrun). Line status and interrupts are not modelled.
void hw_uart_input(int channel, const uint8_t *data, uint16_t length);
// What waits in the channel's receive FIFO, and whether bytes were lost.
uint8_t hw_uart_pending(int channel, uint8_t *out);
bool hw_uart_overrun(int channel);

// The RAM word the kernel reads as its random seed; nothing writes it.
uint16_t hw_seed_source();

void hw_reset_state();
