// sim_control: start, tick, frame input, save and pin toggle, and the display stream.
#include "sim/sim_control.h"

#include "kernel/heap.h"
#include "kernel/task.h"
#include "sim/emac.h"
#include "sim/firmware.h"
#include "sim/hw.h"
#include "kernel/bytes.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {
// The port state last handed to the display stream. It starts as zeros, so the high input levels
// set at device start count as a change and the first stream carries the ports.
struct PortSnapshot {
    uint32_t direction;
    uint32_t levels;
    uint32_t functions;
};

struct SimState {
    // Until SIM_START has finished, incoming frames are dropped.
    bool initialised;
    bool busy;
    bool address_text_pending;
    PortSnapshot snapshots[PORT_COUNT];
};
SimState sim;

// One lock for the whole of every sim_control call: the device is single-threaded code.
std::timed_mutex sim_lock;
// Kept outside SimState, so sim_reset_state leaves the host's hooks registered.
SimHostHooks host_hooks;

// An uncontended lock is taken without the timed wait's clock reads.
bool take_lock(std::chrono::milliseconds wait)
{
    return sim_lock.try_lock() || sim_lock.try_lock_for(wait);
}

void flash_save()
{
    if (host_hooks.flash_save != nullptr)
        host_hooks.flash_save();
}
}  // namespace

std::atomic<bool> nic_sending{false};

void sim_set_host_hooks(const SimHostHooks &hooks) { host_hooks = hooks; }
const SimHostHooks &sim_host_hooks() { return host_hooks; }

void sim_reset_state() { sim = SimState{}; }

bool sim_is_initialised() { return sim.initialised; }
bool sim_is_busy() { return sim.busy; }

void sim_display_address_changed() { sim.address_text_pending = true; }

static void flush_frames()
{
    if (host_hooks.eth_flush != nullptr)
        host_hooks.eth_flush();
}

// The end of a tick interrupt or a pass: the host may send the frames it made together.
static void end_busy()
{
    // Cleared before the flush, so the hook called from here already sees sim_is_busy() as false.
    sim.busy = false;
    flush_frames();
}

static void run_passes(int count)
{
    // A command issued from inside a tick or a pass must not start nested passes.
    if (sim.busy)
        return;
    // A task's frames go out as its run ends: a reply waits for no other task.
    task_run_ended = flush_frames;
    for (int i = 0; i < count; ++i) {
        // The chip resets at once: no pass runs after the request.
        if (hw_reset_pending())
            break;
        sim.busy = true;
        bool idle = false;
        // A pass skipped during a send still uses up one of `count`, but it does not count as
        // idle, so the loop goes on and checks again.
        if (!nic_sending.load()) {
            idle = !task_scheduler_pass();
            // Folds in the outputs the tasks wrote, so the next pass reads matching pin levels.
            hw_ports_update();
        }
        end_busy();
        // Nothing ran, so the remaining passes would find the same tasks idle.
        if (idle)
            break;
    }
}

uint32_t sim_display_used(const uint8_t *stream)
{
    uint32_t at = 0;
    // Each message is a type byte, a length byte and the payload: a ports message at 0 moves `at`
    // to 62. The inner test keeps the length read inside the buffer, and the return clamps a walk
    // that runs past the end.
    while (at < DISPLAY_STREAM_SIZE && stream[at] != 0)
        at += 2u + (at + 1 < DISPLAY_STREAM_SIZE ? stream[at + 1] : 0);
    return at < DISPLAY_STREAM_SIZE ? at : DISPLAY_STREAM_SIZE;
}

bool sim_display_append(uint8_t *stream, uint8_t type, const uint8_t *payload, uint8_t length)
{
    uint32_t at = sim_display_used(stream);
    // Room for the message and the zero type byte that ends the stream.
    if (at + 2u + length + 1u > DISPLAY_STREAM_SIZE)
        return false;
    // No closing zero is written, so the bytes after the messages must already be zero. The type
    // must not be 0 either, or the walk would stop in front of this message.
    stream[at] = type;
    stream[at + 1] = length;
    std::memcpy(stream + at + 2, payload, length);
    return true;
}

static int32_t build_display_stream(uint8_t *stream)
{
    bool changed = false;
    for (int p = 0; p < PORT_COUNT; ++p) {
        PortSnapshot now{hw_port_direction(p), hw_port_levels(p), hw_port_functions(p)};
        PortSnapshot &s = sim.snapshots[p];
        if (now.direction != s.direction || now.levels != s.levels ||
            now.functions != s.functions) {
            s = now;
            hw_port_functions_refresh(p);
            changed = true;
        }
    }
    bool appended = false;
    if (changed) {
        uint8_t payload[DISPLAY_PORTS_LENGTH];
        for (int p = 0; p < PORT_COUNT; ++p) {
            put_be32(payload + 12 * p, sim.snapshots[p].levels);
            put_be32(payload + 12 * p + 4, sim.snapshots[p].direction);
            put_be32(payload + 12 * p + 8, sim.snapshots[p].functions);
        }
        appended |= sim_display_append(stream, DISPLAY_PORTS, payload, sizeof payload);
    }
    if (sim.address_text_pending) {
        char text[64];
        uint8_t length = firmware_address_text(text);
        appended |= sim_display_append(stream, DISPLAY_ADDRESS_TEXT,
                                       reinterpret_cast<uint8_t *>(text), length);
    }
    sim.address_text_pending = false;
    return appended ? SIM_RESULT_DISPLAY : SIM_RESULT_NONE;
}

// With `idle`, the ticks in which only timers expire whose work nothing outside the device
// sees in its time count too (firmware_expiry_unseen).
static uint32_t quiet_ticks(bool idle = false, bool pins_watched = true)
{
    if (!sim.initialised || sim.busy || hw_reset_pending() || sim.address_text_pending)
        return 0;
    // A port that changed since the last display stream is reported by the next tick.
    for (int p = 0; p < PORT_COUNT; ++p) {
        const PortSnapshot &s = sim.snapshots[p];
        if (hw_port_direction(p) != s.direction || hw_port_levels(p) != s.levels ||
            hw_port_functions(p) != s.functions)
            return 0;
    }
    if (task_table == nullptr)
        return UINT32_MAX;
    for (const TaskEntry *t = task_table; t->name != nullptr; ++t)
        if ((t->state & (TASK_STATE_RUN | TASK_STATE_SCHEDULED)) != 0 || t->timer_event != 0)
            return 0;
    // A timer expires in the tick at which kernel_ticks reaches its expiry; the ticks
    // before it only count. A stopped task's timer still moves on at its expiry, so it
    // counts too (the ticks run anyway; this only says how long the host may wait).
    uint32_t quiet = UINT32_MAX;
    if (timer_table != nullptr)
        for (const TaskTimer *t = timer_table; t->task != nullptr; ++t)
            if (t->running != 0) {
                if (idle && firmware_expiry_unseen(t, pins_watched))
                    continue;
                uint32_t ahead = t->expiry - kernel_ticks;
                if (ahead == 0)
                    return 0;
                quiet = std::min(quiet, ahead - 1);
            }
    return quiet;
}

uint32_t sim_quiet_ticks()
{
    std::lock_guard<std::timed_mutex> hold(sim_lock);
    return quiet_ticks();
}

uint32_t sim_quiet_ticks_held() { return quiet_ticks(); }

uint32_t sim_idle_ticks_held(bool pins_watched) { return quiet_ticks(true, pins_watched); }

static int32_t do_start(SimArgs *args)
{
    if (host_hooks.board_start != nullptr)
        host_hooks.board_start(
            args != nullptr ? static_cast<const SimLocalTime *>(args->param) : nullptr,
            args != nullptr ? static_cast<char *>(args->data) : nullptr);
    // Puts the flash content and registers in place before the heap and tasks are built. It also
    // resets the interrupt handlers, so it cannot come after code that installs them.
    hw_device_init();
    hw_ports_update();
    heap_init(heap_config_table, heap_area);
    task_table_build(task_config_table, task_start_lists, 1);
    sim.initialised = true;
    return 0;
}

// The interrupt comes first, so the passes that follow already see this tick's timer work.
static int32_t do_tick(SimArgs *args)
{
    // A reset requested while a frame was handled ends the run before this tick's work.
    if (!hw_reset_pending()) {
        sim.busy = true;
        hw_tick_raise();
        end_busy();
        run_passes(SIM_PASSES_PER_TICK);
    }
    int32_t result = SIM_RESULT_NONE;
    // Without a stream buffer the snapshots and the address flag stay untouched, so the changes
    // appear in the next tick that brings one.
    if (args != nullptr && args->param != nullptr)
        result = build_display_stream(static_cast<uint8_t *>(args->param));
    // Takes precedence over the display result, although the stream may hold messages. It is
    // returned on every tick until the reset is acknowledged or the device restarts.
    if (hw_reset_pending())
        result = SIM_RESULT_RESET;
    return result;
}

static int32_t do_frame_input(SimArgs *args)
{
    // `result` is left as it was on this path, so a caller that reads it should set it beforehand.
    if (!sim.initialised || args == nullptr || args->param == nullptr || args->data == nullptr)
        return 0;
    uint16_t length = *static_cast<const uint16_t *>(args->param);
    if (hw_reset_pending()) {
        args->result = 0;  // a chip in reset takes nothing in
        return 0;
    }
    args->result = sim_eth_receive(static_cast<const uint8_t *>(args->data), length);
    // Lets the firmware handle the frame and answer now instead of at the next tick. The passes
    // run even if the controller did not take the frame.
    run_passes(SIM_PASSES_PER_FRAME);
    return 0;
}

static int32_t do_pin_toggle(SimArgs *args)
{
    if (args == nullptr || args->param == nullptr || args->data == nullptr)
        return 0;
    // `param` points at the port number and `data` at the index, one byte each; hw_pin_toggle
    // ignores values out of range.
    hw_pin_toggle(*static_cast<const uint8_t *>(args->param),
                  *static_cast<const uint8_t *>(args->data));
    return 0;
}

static int32_t do_uart_input(int channel, SimArgs *args)
{
    if (args != nullptr && args->param != nullptr && args->data != nullptr)
        hw_uart_input(channel, static_cast<const uint8_t *>(args->data),
                      *static_cast<const uint16_t *>(args->param));
    return 0;
}

static int32_t do_uart_hello(int channel)
{
    static const char hello[] = "Hello, World!!";
    // Sends 14 bytes without the terminating zero. A second hello fits only 2 more into the
    // 16-byte FIFO and sets the overrun flag.
    hw_uart_input(channel, reinterpret_cast<const uint8_t *>(hello), sizeof hello - 1);
    return 0;
}

static int32_t dispatch(SimCommand command, SimArgs *args)
{
    switch (command) {
    case SIM_START:
        return do_start(args);
    case SIM_TICK:
        return do_tick(args);
    case SIM_FRAME_INPUT:
        return do_frame_input(args);
    case SIM_SAVE:
        flash_save();
        return 0;
    case SIM_PIN_TOGGLE:
        return do_pin_toggle(args);
    case SIM_UART0_INPUT:
    case SIM_UART1_INPUT:
    case SIM_UART2_INPUT:
        // Relies on the three codes being consecutive: SIM_UART2_INPUT, 4, gives channel 2.
        return do_uart_input(int(command - SIM_UART0_INPUT), args);
    case SIM_UART0_HELLO:
    case SIM_UART1_HELLO:
    case SIM_UART2_HELLO:
        return do_uart_hello(int(command - SIM_UART0_HELLO));
    default:
        return 0;
    }
}

// The lock is not recursive, so code that already runs under it, such as a host hook, must not
// call this.
int32_t sim_control(SimCommand command, SimArgs *args)
{
    std::lock_guard<std::timed_mutex> hold(sim_lock);
    return dispatch(command, args);
}

void sim_run_locked(void (*fn)(void *ctx), void *ctx)
{
    std::lock_guard<std::timed_mutex> hold(sim_lock);
    fn(ctx);
}

bool sim_control_try(SimCommand command, SimArgs *args, std::chrono::milliseconds wait,
                     int32_t *result)
{
    if (!take_lock(wait))
        return false;
    // take_lock already holds the mutex; adopting it only arranges the unlock on return.
    std::lock_guard<std::timed_mutex> hold(sim_lock, std::adopt_lock);
    int32_t r = dispatch(command, args);
    if (result != nullptr)
        *result = r;
    return true;
}

// After a true return, the same thread must call sim_control_release, as the mutex requires.
bool sim_control_acquire(std::chrono::milliseconds wait) { return take_lock(wait); }
int32_t sim_control_held(SimCommand command, SimArgs *args) { return dispatch(command, args); }
void sim_control_release() { sim_lock.unlock(); }

void sim_device_restart(SimArgs *start_args)
{
    std::lock_guard<std::timed_mutex> hold(sim_lock);
    // Must come first: the start below erases the flash array and reloads it through the host's
    // hook, so unsaved changes would be lost.
    flash_save();
    firmware_reset_state();
    // Called directly because the lock is already held here; sim_control would try to take it
    // again.
    do_start(start_args);
}

void sim_reset_dismiss()
{
    std::lock_guard<std::timed_mutex> hold(sim_lock);
    hw_reset_acknowledge();
}
