// qalmore-nic-probe: drives the device through repeated resets while the NIC bridge is
// bridged to a real interface. After each reset the controller start-up, inside SIM_TICK,
// stops the running receive thread and opens the interface again; with a flood arriving
// on the interface that thread is busy delivering frames the whole time. A deadlock shows
// as a probe that never finishes.
//
//   qalmore-nic-probe NIC WORKDIR ROUNDS
//
// Prints one line: "rounds R opens O delivered D accepted A".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/nic.h"
#include "host/workdir.h"
#include "sim/sim_control.h"

namespace {
uint8_t display[DISPLAY_STREAM_SIZE];

void tick()
{
    SimArgs args{display, nullptr, 0};
    if (sim_control(SIM_TICK, &args) != SIM_RESULT_NONE)
        std::fill(std::begin(display), std::end(display), 0);
}
}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: qalmore-nic-probe NIC WORKDIR ROUNDS\n");
        return 2;
    }
    std::string nic = argv[1];
    host_set_workdir(argv[2]);
    int rounds = std::atoi(argv[3]);

    SimLocalTime time{2024, 1, 1, 0, 0, 0};
    char board[BOARD_TEXT_SIZE] = {};
    SimArgs start{&time, board, 0};
    sim_control(SIM_START, &start);
    nic_set_open_without_window(true);
    nic_select_name(nic);

    int done = 0;
    for (; done < rounds; ++done) {
        uint64_t opens = nic_counters().opens;
        // The task "Eth" starts the controller in the first ticks after a start.
        for (int t = 0; t < 20 && nic_counters().opens == opens; ++t)
            tick();
        if (nic_counters().opens == opens) {
            std::fprintf(stderr, "qalmore-nic-probe: round %d: the interface was not opened\n",
                         done);
            return 1;
        }
        // Let the receive thread deliver for a while, between ticks as the main loop does.
        for (int t = 0; t < 20; ++t) {
            tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sim_device_restart(&start);
    }
    NicCounters c = nic_counters();
    std::printf("rounds %d opens %llu delivered %llu accepted %llu\n", done,
                static_cast<unsigned long long>(c.opens),
                static_cast<unsigned long long>(c.frames_delivered),
                static_cast<unsigned long long>(c.frames_accepted));
    nic_shutdown();
    return 0;
}
