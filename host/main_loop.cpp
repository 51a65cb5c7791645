#include "host/main_loop.h"

#include "host/attach.h"
#include "host/capture.h"
#include "host/control.h"
#include "host/flashimg.h"
#include "host/netdev.h"
#include "host/nic.h"
#include "host/slirp_net.h"
#include "host/vde_net.h"
#include "host/pin_text.h"
#include "host/playback.h"
#include "host/port_script.h"
#include "host/port_view.h"
#include "host/startup.h"
#include "host/trace.h"
#include "host/window/model/window_state.h"
#include "sim/hw.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace {
std::FILE *display_log;

void on_ports()
{
    if (display_log != nullptr)
        for (int p = 0; p < 5; ++p)
            std::fprintf(display_log, "%s\n", port_row_text(p).c_str());
    control_ports_changed();
}

void on_address(const char *text)
{
    if (display_log != nullptr)
        std::fprintf(display_log, "address %s\n", text);
    control_address_changed(text);
    startup_address(text);
    netdev_device_announced(text);
}

// How far ahead a sleep may take in ticks that do unseen work (sim_idle_ticks_held): ten
// seconds, whose ticks run in well under a millisecond when the loop wakes.
constexpr uint64_t IDLE_LATE_TICKS = 200;

// In --fast, how many passes go by between two looks at the control socket.
constexpr uint64_t FAST_CONTROL_POLL_PASSES = 64;

// How long a paused loop without a window waits for a control request before it looks at
// the stop flag again (a signal also ends the wait).
constexpr auto PAUSED_POLL = std::chrono::milliseconds(500);

SimLocalTime host_local_time()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return SimLocalTime{uint16_t(tm.tm_year + 1900), uint8_t(tm.tm_mon + 1), uint8_t(tm.tm_mday),
                        uint8_t(tm.tm_hour), uint8_t(tm.tm_min), uint8_t(tm.tm_sec)};
}
}  // namespace

TimeControl time_control;

void time_pause()
{
    if (time_control.paused)
        return;
    time_control.paused = true;
    netdev_hold();
}

void time_resume()
{
    time_control.paused = false;
    time_control.step_left = 0;
    netdev_release();
}

void time_step(uint64_t ticks)
{
    if (!time_control.paused || ticks == 0)
        return;
    time_control.step_left = ticks;
    // The frames held meanwhile meet the first stepped tick, as they would a running device.
    netdev_release();
}

bool time_runs() { return !time_control.paused || time_control.step_left != 0; }

static void step_tick_done()
{
    if (time_control.step_left == 0 || --time_control.step_left != 0)
        return;
    netdev_hold();
    control_step_finished(true);
}

void main_loop_start(MainLoop &loop)
{
    display_log = loop.options.log_display ? loop.log : nullptr;
    playback_set_file(loop.options.play_file);
    script_set_file(loop.options.script_file);
    capture_use_simulated_time(loop.options.fast);
    capture_set_simulated_ticks(0);
    loop.local_time = host_local_time();
    loop.start = SimArgs{&loop.local_time, loop.board, 0};
    host_device_attach();
    trace_tick_begins(0);
    sim_control(SIM_START, &loop.start);
    // --trace: the file was made before the run; its first values are the started device's.
    trace_begin();
    // Where the window is created: the interface choice is read and selected; it is opened
    // when the firmware enables its controller, which a run without a window allows at once.
    nic_set_open_without_window(!loop.with_window);
    nic_set_configured(nic_load_setting());
    if (loop.options.net == NetChoice::user) {
        netdev_attach(slirp_backend(loop.options.user_net));
    } else if (loop.options.net == NetChoice::vde) {
        netdev_attach(vde_backend(loop.options.vde_url));
    } else {
        if (loop.options.net == NetChoice::pcap)
            nic_select_name(loop.options.nic);
        else
            nic_select(nic_configured());
        netdev_attach(nic_backend());
    }
    time_control = TimeControl{};
    if (loop.options.paused)
        time_pause();
}

LoopEnd main_loop_pass(MainLoop &loop)
{
    if (loop.with_window) {
        host_take_pin_toggle();
        host_check_activity();
        control_poll(std::chrono::milliseconds(0));
    }
    if (control_run.quit_requested)
        return LoopEnd::finished;
    if (!time_runs())
        return LoopEnd::running;
    bool first_pass = loop.ticks_done == 0;
    capture_set_simulated_ticks(loop.ticks_done);
    trace_tick_begins(loop.ticks_done + 1);
    script_step(0);
    SimArgs tick{loop.display.data(), nullptr, 0};
    int32_t result = sim_control(SIM_TICK, &tick);
    ++loop.ticks_done;
    control_run.ticks.store(loop.ticks_done);
    step_tick_done();
    // The device refreshes its pin function table only inside a tick, on this thread, so
    // the copy taken here is the table as that tick left it.
    pin_function_codes_take(pin_function_table);
    // (A quiet tick that a receive thread ran leaves nothing here; were it otherwise, its
    // stream would be shown with this one.)
    if (result != SIM_RESULT_NONE || loop.display[0] != 0) {
        if (loop.with_window)
            host_show_display_stream(loop.display.data());
        // The window has applied the stream already; applying it again changes nothing
        // and tells the log, the control socket and the start-up block.
        port_view_apply_stream(loop.display.data(), on_ports, on_address);
        if (display_log != nullptr)
            std::fflush(display_log);
        // Only what the stream used: the rest of the buffer is still zero.
        std::fill_n(loop.display.begin(), sim_display_used(loop.display.data()), uint8_t(0));
    }
    startup_tick(loop.ticks_done);
    // --script and --play start once the first tick has enabled the device's controller,
    // so that an entry or a record due at once is taken in rather than refused.
    if (first_pass && loop.options.script)
        script_step(1);
    if (first_pass && loop.options.play)
        playback_start();
    else
        capture_playback_step(0);
    if (result == SIM_RESULT_RESET || result == SIM_RESULT_WATCHDOG_RESET) {
        switch (loop.options.on_reset) {
        case OnReset::stop:
            return result == SIM_RESULT_RESET ? LoopEnd::device_reset : LoopEnd::watchdog_reset;
        case OnReset::restart:
            loop.local_time = host_local_time();
            sim_device_restart(&loop.start);
            break;
        case OnReset::ignore:
            sim_reset_dismiss();
            break;
        }
    }
    if (loop.options.ticks != 0 && loop.ticks_done >= loop.options.ticks)
        return LoopEnd::finished;
    if (control_run.quit_requested)
        return LoopEnd::finished;
    return LoopEnd::running;
}

int main_loop_finish(MainLoop &loop)
{
    if (time_control.step_left != 0)
        control_step_finished(false);
    // A run that ends paused ends with the time standing: what waited is dropped unseen.
    time_control = TimeControl{};
    netdev_release(false);
    std::string trace_error;
    if (trace_is_running() && !trace_stop(trace_error))
        std::fprintf(stderr, "qalmore-sim: trace %s\n", trace_error.c_str());
    sim_control(SIM_SAVE, nullptr);
    nic_save_setting();
    netdev_shutdown();
    nic_shutdown();
    // A save that failed, at the end or at a reset, is no normal end: the work is lost.
    return flashimg_save_failed() ? 4 : 0;
}

// The loop whose quiet ticks a receive thread may run (see netdev_hold_quiet).
MainLoop *quiet_loop = nullptr;

// One of the quiet ticks, run on a receive thread with the simulator lock held: what the
// main loop's pass does for a tick in which only time passes (nothing is displayed, no
// script or playback runs, and it is never the run's last tick).
static void quiet_tick_locked()
{
    MainLoop &loop = *quiet_loop;
    capture_set_simulated_ticks(loop.ticks_done);
    trace_tick_begins(loop.ticks_done + 1);
    SimArgs args{loop.display.data(), nullptr, 0};
    sim_control_held(SIM_TICK, &args);
    ++loop.ticks_done;
    control_run.ticks.store(loop.ticks_done);
}

// Idle without ticks: how many of the coming ticks (the first due at `first`) are sure to
// do nothing but count, or nothing seen outside, so that a paced loop may sleep over them.
// When it is not 0, frames are held from `first` on until netdev_release, or meet the
// device after a receive thread ran the quiet ticks that fell due: either way a frame that
// comes during the sleep meets a device whose due ticks have run.
static uint64_t quiet_ticks_ahead(MainLoop &loop, std::chrono::steady_clock::time_point first)
{
    // The port script and playback act at ticks of their own.
    if (loop.ticks_done == 0 || script_running() || playback_running())
        return 0;
    uint64_t limit = UINT64_MAX;
    if (loop.options.ticks != 0) {
        // The last tick ends the run at its own time.
        if (loop.ticks_done + 1 >= loop.options.ticks)
            return 0;
        limit = loop.options.ticks - loop.ticks_done - 1;
    }
    quiet_loop = &loop;
    // Ticks whose work nobody outside sees in its time may run late: the heartbeat's while
    // neither a client nor --log-display shows the ports as they change (a trace counts
    // simulated time), an idle TCP poll. At most IDLE_LATE_TICKS, so that a frame never
    // waits long for the ticks due before it.
    bool pins_watched = control_watches_ports() || display_log != nullptr;
    uint64_t quiet = netdev_hold_quiet(first, limit, std::chrono::milliseconds(TICK_PERIOD_MS),
                                       quiet_tick_locked, IDLE_LATE_TICKS, pins_watched);
    if (quiet == 0)
        netdev_release();
    return quiet;
}

int sim_main_loop(const RunOptions &options, const std::atomic<bool> &stop, std::FILE *log)
{
    static MainLoop loop;
    loop.options = options;
    loop.log = log;
    main_loop_start(loop);

    using clock = std::chrono::steady_clock;
    constexpr auto tick = std::chrono::milliseconds(TICK_PERIOD_MS);
    auto next = clock::now();  // the deadline of the tick that ran last
    while (!stop.load() && !control_run.quit_requested) {
        if (!time_runs()) {
            control_poll(PAUSED_POLL);
            // Pacing starts afresh after the pause: no burst of ticks to catch up.
            next = clock::now();
            continue;
        }
        if (!options.fast && time_control.step_left == 0) {
            // Paced by deadlines, so that simulated time keeps up with host time.
            next += tick;
            auto now = clock::now();
            if (next < now)
                next = now;
            if (uint64_t quiet = quiet_ticks_ahead(loop, next); quiet != 0) {
                // The ticks due at next, next + tick, ... only count or do unseen work: sleep
                // until the one after them, or until a frame or a request comes, and run
                // what fell due.
                auto wake = next + quiet * tick;
                for (now = clock::now(); now < wake && !stop.load(); now = clock::now()) {
                    if (control_wait(netdev_held_wake_fd(),
                                     std::chrono::ceil<std::chrono::milliseconds>(wake - now)))
                        break;
                }
                // The ticks a receive thread ran meanwhile, then those still due.
                auto first = next + netdev_quiet_end() * tick;
                uint64_t left = quiet - uint64_t((first - next) / tick);
                now = clock::now();
                uint64_t due = now < first ? 0 : 1 + uint64_t((now - first) / tick);
                due = std::min(due, left + 1);
                LoopEnd end = LoopEnd::running;
                for (uint64_t k = 0; k < due && end == LoopEnd::running; ++k)
                    end = main_loop_pass(loop);
                netdev_release();
                if (end != LoopEnd::running)
                    break;
                // `next` becomes the deadline of the last tick run.
                next = first + (int64_t(due) - 1) * tick;
                control_poll(std::chrono::milliseconds(0));
                continue;
            }
            if (!control_is_open()) {
                std::this_thread::sleep_until(next);
            } else {
                // Control requests are served while the loop waits for the next tick.
                for (; now < next && !stop.load() && !control_run.quit_requested;
                     now = clock::now())
                    control_poll(std::chrono::ceil<std::chrono::milliseconds>(next - now));
            }
        } else if (loop.ticks_done % FAST_CONTROL_POLL_PASSES == 0) {
            // --fast, or a step, which runs its ticks at the same rate.
            control_poll(std::chrono::milliseconds(0));
        }
        if (main_loop_pass(loop) != LoopEnd::running)
            break;
    }

    return main_loop_finish(loop);
}
