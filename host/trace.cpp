#include "host/trace.h"

#include "host/port_view.h"
#include "sim/hw.h"
#include "sim/sim_control.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
constexpr int LED_COUNT = 8;  // P2.0 to P2.7
// Written out this often (in ticks) while a run goes on, so that a reader sees the trace
// grow and a killed run leaves most of it.
constexpr uint64_t TRACE_FLUSH_TICKS = 20;

// What the wires showed last; one bit per pin.
struct WireState {
    uint32_t levels[PORT_COUNT];
    uint32_t directions[PORT_COUNT];
    uint32_t functions[PORT_COUNT];
    uint8_t leds;  // bit k: LED k lit
    bool reset;
};

struct Trace {
    std::FILE *file = nullptr;
    std::string path;
    bool begun = false;      // header written: changes are written from now on
    int write_errno = 0;     // the first write error, 0 = none
    WireState shown{};
    uint64_t stamped_tick = 0;  // the tick the step below counts in
    uint32_t step = 0;          // changes stamped in that tick so far
    uint64_t last_time = UINT64_MAX;  // of the last "#" line written
};
Trace trace;
std::atomic<bool> running{false};     // read by the hook on any thread that runs the device
std::atomic<uint64_t> tick_now{0};    // the tick the main loop runs or last ran

// VCD identifiers: printable characters from '!' to '~', as a number in base 94.
std::string wire_id(uint32_t index)
{
    std::string id;
    do {
        id += char('!' + index % 94);
        index /= 94;
    } while (index != 0);
    return id;
}

// Identifiers in a fixed order: per port its levels, then its directions, then its
// functions (pins from 0 up, absent pins left out); then the LEDs; then the reset.
enum class Kind { level, direction, function };
uint32_t pin_count_before(int port)
{
    uint32_t n = 0;
    for (int p = 0; p < port; ++p)
        n += 32 - uint32_t(__builtin_popcount(PIN_ABSENT_MASK[p]));
    return n;
}
uint32_t pin_index(int port, int bit)
{
    uint32_t below = PIN_ABSENT_MASK[port] & ((uint32_t(1) << bit) - 1);
    return uint32_t(bit) - uint32_t(__builtin_popcount(below));
}
uint32_t pins_total() { return pin_count_before(PORT_COUNT); }
uint32_t pin_wire(int port, int bit, Kind kind)
{
    uint32_t in_port = 32 - uint32_t(__builtin_popcount(PIN_ABSENT_MASK[port]));
    return 3 * pin_count_before(port) + uint32_t(kind) * in_port + pin_index(port, bit);
}
uint32_t led_wire(int k) { return 3 * pins_total() + uint32_t(k); }
uint32_t reset_wire() { return 3 * pins_total() + LED_COUNT; }

bool pin_exists(int port, int bit) { return (PIN_ABSENT_MASK[port] >> bit & 1) == 0; }

WireState sample()
{
    WireState s{};
    for (int p = 0; p < PORT_COUNT; ++p) {
        s.levels[p] = hw_port_levels(p);
        s.directions[p] = hw_port_direction(p);
        s.functions[p] = hw_port_functions(p);
    }
    // Lit as the window draws them: an output of the pin's own, driven high.
    uint32_t lit = s.directions[LED_PORT] & ~s.functions[LED_PORT] & s.levels[LED_PORT];
    s.leds = uint8_t(lit & ((1u << LED_COUNT) - 1));
    s.reset = hw_reset_pending();
    return s;
}

void put(const std::string &text)
{
    if (std::fputs(text.c_str(), trace.file) < 0 && trace.write_errno == 0)
        trace.write_errno = errno != 0 ? errno : EIO;
}

void put_value(bool value, uint32_t wire)
{
    put(std::string(1, value ? '1' : '0') + wire_id(wire) + "\n");
}

// The wires that differ between `from` and `to` (all of them with `all`), in wire order.
void put_changes(const WireState &from, const WireState &to, bool all)
{
    for (int p = 0; p < PORT_COUNT; ++p) {
        const uint32_t now[3] = {to.levels[p], to.directions[p], to.functions[p]};
        const uint32_t before[3] = {from.levels[p], from.directions[p], from.functions[p]};
        for (int k = 0; k < 3; ++k) {
            uint32_t changed = all ? ~0u : now[k] ^ before[k];
            for (int bit = 0; bit < 32; ++bit)
                if ((changed >> bit & 1) != 0 && pin_exists(p, bit))
                    put_value(now[k] >> bit & 1, pin_wire(p, bit, Kind(k)));
        }
    }
    for (int k = 0; k < LED_COUNT; ++k)
        if (all || ((to.leds ^ from.leds) >> k & 1) != 0)
            put_value(to.leds >> k & 1, led_wire(k));
    if (all || to.reset != from.reset)
        put_value(to.reset, reset_wire());
}

bool differ(const WireState &a, const WireState &b)
{
    for (int p = 0; p < PORT_COUNT; ++p)
        if (a.levels[p] != b.levels[p] || a.directions[p] != b.directions[p] ||
            a.functions[p] != b.functions[p])
            return true;
    return a.leds != b.leds || a.reset != b.reset;
}

// The time of a change now: its tick's first step, then one step per change.
uint64_t change_time()
{
    uint64_t tick = tick_now.load();
    if (tick != trace.stamped_tick) {
        trace.stamped_tick = tick;
        trace.step = 0;
    }
    uint64_t step = trace.step < TRACE_STEPS_PER_TICK ? trace.step : TRACE_STEPS_PER_TICK - 1;
    ++trace.step;
    return tick * TRACE_STEPS_PER_TICK + step;
}

void put_time(uint64_t time)
{
    if (time == trace.last_time)
        return;
    trace.last_time = time;
    put("#" + std::to_string(time) + "\n");
}

void put_header()
{
    put("$comment\n  qalmore-sim pin trace. Each port's pins: P<port>.<pin> its level, "
        "P<port>.<pin>.dir 1 for an output, P<port>.<pin>.fn 1 when given to a peripheral "
        "function. LED<k>: the board's LED on P2.<k>, lit. reset: the chip in reset. Time "
        "in simulated milliseconds; tick k begins at k*50, its changes in the steps after.\n"
        "$end\n$timescale 1 ms $end\n");
    static const char *suffix[3] = {"", ".dir", ".fn"};
    for (int p = 0; p < PORT_COUNT; ++p) {
        put("$scope module P" + std::to_string(p) + " $end\n");
        for (int k = 0; k < 3; ++k)
            for (int bit = 0; bit < 32; ++bit)
                if (pin_exists(p, bit))
                    put("$var wire 1 " + wire_id(pin_wire(p, bit, Kind(k))) + " P" +
                        std::to_string(p) + "." + std::to_string(bit) + suffix[k] + " $end\n");
        put("$upscope $end\n");
    }
    put("$scope module LED $end\n");
    for (int k = 0; k < LED_COUNT; ++k)
        put("$var wire 1 " + wire_id(led_wire(k)) + " LED" + std::to_string(k) + " $end\n");
    put("$upscope $end\n$scope module device $end\n");
    put("$var wire 1 " + wire_id(reset_wire()) + " reset $end\n");
    put("$upscope $end\n$enddefinitions $end\n");
}

void begin_locked(void *)
{
    trace.shown = sample();
    trace.last_time = UINT64_MAX;
    put_header();
    put_time(change_time());
    put("$dumpvars\n");
    put_changes(trace.shown, trace.shown, true);
    put("$end\n");
    trace.begun = true;
    running.store(true);
}

void stop_locked(void *) { running.store(false); }

std::string reason(int error_number) { return std::strerror(error_number); }
}  // namespace

bool trace_open(const std::string &path, std::string &error)
{
    if (trace.file != nullptr) {
        error = "a trace into '" + trace.path + "' runs already; stop it first";
        return false;
    }
    if (path.empty()) {
        error = "no file named";
        return false;
    }
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        error = reason(errno);
        return false;
    }
    trace = Trace{};
    trace.file = f;
    trace.path = path;
    return true;
}

void trace_begin()
{
    if (trace.file == nullptr || trace.begun)
        return;
    sim_run_locked(begin_locked, nullptr);
    std::fflush(trace.file);
}

bool trace_start(const std::string &path, std::string &error)
{
    if (!trace_open(path, error))
        return false;
    trace_begin();
    if (trace.write_errno != 0) {
        error = reason(trace.write_errno);
        std::string ignored;
        trace_stop(ignored);
        return false;
    }
    return true;
}

bool trace_stop(std::string &error)
{
    if (trace.file == nullptr) {
        error = "no trace runs";
        return false;
    }
    sim_run_locked(stop_locked, nullptr);
    if (std::fflush(trace.file) != 0 && trace.write_errno == 0)
        trace.write_errno = errno;
    if (std::fclose(trace.file) != 0 && trace.write_errno == 0)
        trace.write_errno = errno;
    trace.file = nullptr;
    bool ok = trace.write_errno == 0;
    if (!ok)
        error = "'" + trace.path + "' could not be written completely: " +
                reason(trace.write_errno);
    trace.begun = false;
    return ok;
}

bool trace_is_running() { return trace.file != nullptr; }

const std::string &trace_path() { return trace.path; }

void trace_tick_begins(uint64_t tick)
{
    tick_now.store(tick);
    if (trace.file != nullptr && tick % TRACE_FLUSH_TICKS == 0)
        std::fflush(trace.file);
}

void trace_pins_changed()
{
    if (!running.load(std::memory_order_relaxed))
        return;
    WireState now = sample();
    if (!differ(now, trace.shown))
        return;
    put_time(change_time());
    put_changes(trace.shown, now, false);
    trace.shown = now;
}

void trace_reset_state()
{
    std::string ignored;
    if (trace.file != nullptr)
        trace_stop(ignored);
    trace = Trace{};
    tick_now.store(0);
}
