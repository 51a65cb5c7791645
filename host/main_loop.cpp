#include "host/main_loop.h"

#include "host/nic.h"
#include "host/port_view.h"
#include "sim/sim_control.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace {
std::FILE *display_log;

void log_ports()
{
    for (int p = 0; p < 5; ++p)
        std::fprintf(display_log, "%s\n", port_row_text(p).c_str());
}

void log_address(const char *text) { std::fprintf(display_log, "address %s\n", text); }

SimLocalTime host_local_time()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return SimLocalTime{uint16_t(tm.tm_year + 1900), uint8_t(tm.tm_mon + 1), uint8_t(tm.tm_mday),
                        uint8_t(tm.tm_hour), uint8_t(tm.tm_min), uint8_t(tm.tm_sec)};
}
}  // namespace

int sim_main_loop(const RunOptions &options, const std::atomic<bool> &stop, std::FILE *log)
{
    display_log = options.log_display ? log : nullptr;

    SimLocalTime local_time = host_local_time();
    char board[BOARD_TEXT_SIZE] = {};
    SimArgs start{&local_time, board, 0};
    sim_control(SIM_START, &start);

    // Where the window would be created: the interface choice is read and selected; it is
    // opened when the firmware enables its controller. This program has no window yet, so
    // every run opens the interface as a headless one does.
    nic_set_open_without_window(true);
    nic_set_configured(nic_load_setting());
    if (options.nic.empty())
        nic_select(nic_configured());
    else
        nic_select_name(options.nic);

    static uint8_t display[DISPLAY_STREAM_SIZE];
    SimArgs tick{display, nullptr, 0};

    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    for (uint64_t done = 0; !stop.load() && (options.ticks == 0 || done < options.ticks); ++done) {
        if (!options.fast) {
            // Paced by deadlines, so that simulated time keeps up with host time.
            next += std::chrono::milliseconds(TICK_PERIOD_MS);
            auto now = clock::now();
            if (next < now)
                next = now;
            std::this_thread::sleep_until(next);
        }
        int32_t result = sim_control(SIM_TICK, &tick);
        if (result != SIM_RESULT_NONE) {
            if (display_log != nullptr) {
                port_view_apply_stream(display, log_ports, log_address);
                std::fflush(display_log);
            } else {
                port_view_apply_stream(display, nullptr, nullptr);
            }
            std::fill(std::begin(display), std::end(display), 0);
        }
        if (result == SIM_RESULT_RESET) {
            if (options.on_reset == OnReset::stop)
                break;
            if (options.on_reset == OnReset::restart) {
                local_time = host_local_time();
                sim_device_restart(&start);
            } else {
                sim_reset_dismiss();
            }
        }
    }

    sim_control(SIM_SAVE, nullptr);
    nic_save_setting();
    nic_shutdown();
    return 0;
}
