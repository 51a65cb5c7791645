// The simulator's control interface: the one entry point through which the host drives the
// device, and the display-message stream that tells the host what to redraw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

using SimCommand = uint32_t;

constexpr SimCommand SIM_START = 0;
constexpr SimCommand SIM_TICK = 1;
constexpr SimCommand SIM_UART0_INPUT = 2;
constexpr SimCommand SIM_UART1_INPUT = 3;
constexpr SimCommand SIM_UART2_INPUT = 4;
constexpr SimCommand SIM_FRAME_INPUT = 5;
constexpr SimCommand SIM_SAVE = 6;
constexpr SimCommand SIM_PIN_TOGGLE = 8;
constexpr SimCommand SIM_UART0_HELLO = 50;
constexpr SimCommand SIM_UART1_HELLO = 51;
constexpr SimCommand SIM_UART2_HELLO = 52;

constexpr int32_t SIM_RESULT_NONE = 0;
constexpr int32_t SIM_RESULT_DISPLAY = 1;
// The chip reset itself (invalid watchdog feed). The display stream of that tick is built
// as usual; the host decides what a reset means for the run.
constexpr int32_t SIM_RESULT_RESET = int32_t(0x80000002u);

constexpr uint32_t TICK_PERIOD_MS = 50;
constexpr int SIM_PASSES_PER_TICK = 10;
constexpr int SIM_PASSES_PER_FRAME = 5;

constexpr uint32_t DISPLAY_STREAM_SIZE = 10000;
constexpr uint8_t DISPLAY_PORTS = 7;
constexpr uint8_t DISPLAY_ADDRESS_TEXT = 14;
constexpr uint8_t DISPLAY_PORTS_LENGTH = 60;
constexpr uint32_t BOARD_TEXT_SIZE = 128;

// SIM_FRAME_INPUT (the bridge's FrameInput): `param` points at a uint16_t frame length,
// `data` at the frame from its destination address on, and `result` becomes 1 when the
// controller took the frame into a receive buffer.
struct SimArgs {
    void *param;     // the command's small input
    void *data;      // bytes, or a second input
    int32_t result;  // set by some commands
};

// The host's local time handed to SIM_START.
struct SimLocalTime {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
};

// Runs one command under the simulator lock; the call runs to its end before another starts.
int32_t sim_control(SimCommand command, SimArgs *args);
// As sim_control, but gives up when the lock is not had within `wait`; returns false then.
bool sim_control_try(SimCommand command, SimArgs *args, std::chrono::milliseconds wait,
                     int32_t *result);

// Runs `fn(ctx)` under the simulator lock, between commands: host-side requests that read
// or poke device state (the control socket) never race a tick or a frame.
void sim_run_locked(void (*fn)(void *ctx), void *ctx);

// A run of commands under one hold of the simulator lock (a back end handing over every
// frame it has queued): acquire gives up after `wait`; sim_control_held may be issued only
// between a successful acquire and the release.
bool sim_control_acquire(std::chrono::milliseconds wait);
int32_t sim_control_held(SimCommand command, SimArgs *args);
void sim_control_release();

// What the device needs from the host side. The host registers them before SIM_START, so
// that the chip model knows nothing above it; an entry left null does nothing.
struct SimHostHooks {
    // SIM_START: keeps the host's local time and writes the board text into `text` (null
    // when the caller asked for none).
    void (*board_start)(const SimLocalTime *time, char *text);
    void (*flash_load)();  // SIM_START: the flash array from the image
    bool (*flash_save)();  // SIM_SAVE and the device restart: the array into the image
    // The firmware has enabled the Ethernet controller: frames can flow.
    void (*eth_started)();
    // Every frame the controller transmits (its own length, before padding), and every
    // frame it takes into a receive buffer.
    void (*eth_sent)(const uint8_t *frame, uint16_t length);
    void (*eth_received)(const uint8_t *frame, uint16_t length);
    // A task's run in a pass, a pass or a tick interrupt has ended: the frames eth_sent
    // gave during it may go out together now (one system call for a task's frames).
    void (*eth_flush)();
    // Pin levels, directions or functions, or the chip's reset, may have changed: after
    // each port update and pin toggle, at a reset request and when a reset is let pass.
    void (*pins_changed)();
};
void sim_set_host_hooks(const SimHostHooks &hooks);
const SimHostHooks &sim_host_hooks();

// Set by the host for the duration of each send of a frame; passes are skipped meanwhile.
extern std::atomic<bool> nic_sending;

// Asks for an address-text message in the next display stream.
void sim_display_address_changed();

// A read-only look at the device, under the simulator lock: how many of the coming ticks
// are sure to do nothing but count (no task runs in them, no timer expires, no display
// message is due), so that the host may sleep over them and run them later. 0 when the
// next tick may do more; UINT32_MAX when no timer runs at all.
uint32_t sim_quiet_ticks();
// The same between sim_control_acquire and sim_control_release.
uint32_t sim_quiet_ticks_held();
// Like sim_quiet_ticks_held, but the ticks whose work nothing outside the device sees in
// its time count as well: the heartbeat's (a watchdog feed and the LED's pin, unless the
// host shows the pins as they change) and the TCP poll's while no connection needs it. The
// host may run them late, in order, before anything else meets the device.
uint32_t sim_idle_ticks_held(bool pins_watched);

bool sim_is_initialised();
// Set while a command runs the tick interrupt or scheduler passes.
bool sim_is_busy();

// Appends a message to a display stream: walks to the first zero type byte and writes
// there. Returns false when the message does not fit.
bool sim_display_append(uint8_t *stream, uint8_t type, const uint8_t *payload, uint8_t length);
// Bytes the stream's messages take before its closing zero: zeroing that many empties it.
uint32_t sim_display_used(const uint8_t *stream);

// The modelled device reset, under the simulator lock: saves the flash image, brings every
// module back to power-on and issues SIM_START again with `start_args`.
void sim_device_restart(SimArgs *start_args);
// The host lets a reset pass: the device keeps running, as the chip model alone would.
void sim_reset_dismiss();

void sim_reset_state();
