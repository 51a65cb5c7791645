// The host's main loop: starts the device, paces ticks, hands the display stream on, and
// saves the flash image when the run ends. The window runs the same passes from its own
// event loop.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>

#include "host/options.h"
#include "sim/sim_control.h"

// A tick result no part of this device produces: the watchdog reset the chip. The window
// shows its own dialog for it.
constexpr int32_t SIM_RESULT_WATCHDOG_RESET = int32_t(0x80000003u);

enum class LoopEnd {
    running,         // go on with the next pass
    finished,        // --ticks reached
    device_reset,    // the device reset itself and --on-reset stop ends the run
    watchdog_reset,  // as device_reset, after a watchdog time-out
};

struct MainLoop {
    RunOptions options;
    std::FILE *log = nullptr;  // display log (--log-display), or null
    bool with_window = false;  // the passes also serve the window
    SimLocalTime local_time{};
    char board[BOARD_TEXT_SIZE] = {};
    SimArgs start{};
    std::array<uint8_t, DISPLAY_STREAM_SIZE> display{};
    uint64_t ticks_done = 0;
    bool announced_paused = false;  // what the window title last said

    MainLoop() = default;
    MainLoop(const MainLoop &) = delete;
    MainLoop &operator=(const MainLoop &) = delete;
};

// Time control (the control socket's pause, resume and step; --paused). While paused no
// tick and no task runs and simulated time stands; frames wait (netdev_hold). Main thread.
struct TimeControl {
    bool paused = false;
    uint64_t step_left = 0;  // ticks of a step still to run; the step's reply waits for them
};
extern TimeControl time_control;
constexpr uint64_t TIME_STEP_MAX = 1000000;
void time_pause();
void time_resume();
// Only while paused: runs `ticks` ticks (at the rate of --fast, serving the control socket
// meanwhile), then pauses again and tells the control socket (control_step_finished).
void time_step(uint64_t ticks);
// Whether the loop has a tick to run now (not paused, or a step under way).
bool time_runs();

// Issues SIM_START and selects the configured network interface.
void main_loop_start(MainLoop &loop);
// One pass without the pause: the window's pin toggle and activity indicators, one tick,
// the display stream, and what a reset means for the run.
LoopEnd main_loop_pass(MainLoop &loop);
// Issues SIM_SAVE and saves the interface choice. Returns the exit status: 0, or 4 when a
// save of the flash image failed during the run.
int main_loop_finish(MainLoop &loop);

// The loop without a window: runs until `stop` is set, --ticks is reached or a reset with
// --on-reset stop. Returns the process exit status (see main_loop_finish). Display logging goes to `log` when
// --log-display is given.
int sim_main_loop(const RunOptions &options, const std::atomic<bool> &stop, std::FILE *log);
