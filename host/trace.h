// The pin trace (--trace FILE, and the control socket's trace requests): a Value Change
// Dump of every pin of the five ports (its level, and whether it is an output or given to
// a peripheral function), the board's eight LEDs and the chip's reset, for GTKWave and
// sigrok-cli.
//
// Time stamps are simulated time in 1 ms steps: tick k begins at k * 50 ms, and the
// changes within it (its passes, then the frames and pin toggles before the next tick)
// take the following steps in order, the 50th and later sharing the last. A --fast run
// therefore repeats its trace byte for byte, and a day of simulated time is 86.4 million
// steps: sigrok-cli reads it as a 1 kHz capture.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t TRACE_STEPS_PER_TICK = 50;

// Creates or truncates the file, writes the header and the state of every wire at the
// present moment (the device must have been started). False with a reason in `error`
// when the file cannot be written, or a trace runs already. Main thread, outside
// simulator commands.
bool trace_start(const std::string &path, std::string &error);
// trace_start in two halves, for --trace: the file is made before the run (so that a path
// that cannot be written ends it at once) and the trace begins once the device started.
bool trace_open(const std::string &path, std::string &error);
void trace_begin();
// Writes what is left and closes the file. False with a reason when the file could not
// be written completely (a full disk); no trace runs afterwards either way.
bool trace_stop(std::string &error);
bool trace_is_running();
const std::string &trace_path();

// The main loop, before it issues tick `tick` (1 for the first): the moment later changes
// are stamped from.
void trace_tick_begins(uint64_t tick);

// The device's pins_changed hook: compares every wire with its last value and writes the
// changes. Called with the simulator lock held.
void trace_pins_changed();

void trace_reset_state();
