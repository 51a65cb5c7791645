// How fast the device runs when nothing happens on the network: SIM_TICK in fast mode with
// every task idle, and bare scheduler passes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/workdir.h"
#include "kernel/task.h"
#include "sim/firmware.h"
#include "sim/sim_control.h"

namespace {

// A started device in an empty work directory, warmed up past the start-up ticks.
struct Device {
    Device()
    {
        char pattern[] = "/tmp/qalmore-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        dir = pattern;
        host_set_workdir(dir);
        firmware_reset_state();
        SimArgs start{&time, board, 0};
        sim_control(SIM_START, &start);
        for (int i = 0; i < 100; ++i)
            tick();
    }
    ~Device()
    {
        firmware_reset_state();
        std::filesystem::remove_all(dir);
    }
    int32_t tick()
    {
        SimArgs args{display.data(), nullptr, 0};
        int32_t r = sim_control(SIM_TICK, &args);
        if (r != SIM_RESULT_NONE)  // as the main loop clears it
            std::fill_n(display.begin(), sim_display_used(display.data()), uint8_t(0));
        return r;
    }
    std::string dir;
    SimLocalTime time{2026, 1, 1, 0, 0, 0};
    char board[BOARD_TEXT_SIZE] = {};
    std::vector<uint8_t> display = std::vector<uint8_t>(DISPLAY_STREAM_SIZE, 0);
};

void BM_SimTickIdle(benchmark::State &state)
{
    Device device;
    for (auto _ : state)
        benchmark::DoNotOptimize(device.tick());
    state.SetItemsProcessed(state.iterations());
    state.counters["ticks_per_s"] = benchmark::Counter(double(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimTickIdle);

void BM_SchedulerPassIdle(benchmark::State &state)
{
    Device device;
    for (auto _ : state)
        task_scheduler_pass();
    state.counters["passes_per_s"] = benchmark::Counter(double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SchedulerPassIdle);

}  // namespace

BENCHMARK_MAIN();
