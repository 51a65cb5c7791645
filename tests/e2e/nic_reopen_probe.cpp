// qalmore-nic-probe: the NIC bridge on a real interface, for the lab.
//
//   qalmore-nic-probe reopen NIC WORKDIR ROUNDS
//     Drives the device through repeated resets. After each reset the controller start-up,
//     inside SIM_TICK, stops the running receive thread and opens the interface again;
//     with a flood arriving on the interface that thread is busy delivering frames the
//     whole time. A deadlock shows as a probe that never finishes. Prints
//     "rounds R opens O delivered D accepted A".
//
//   qalmore-nic-probe send NIC WORKDIR COUNT
//     Sends COUNT broadcast frames through the bridge, each carrying "qalmore-sent-N", and
//     watches for a while whether any comes back in. Prints "sent S delivered D".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/attach.h"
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

namespace {
void start_device(const std::string &nic, SimArgs &start)
{
    host_device_attach();
    sim_control(SIM_START, &start);
    nic_set_open_without_window(true);
    nic_select_name(nic);
    netdev_attach(nic_backend());
}

// The task "Eth" starts the controller, and with it the bridge, in the first ticks.
bool wait_for_open(uint64_t opens_before)
{
    for (int t = 0; t < 20 && nic_counters().opens == opens_before; ++t)
        tick();
    return nic_counters().opens != opens_before && nic_is_opened();
}

int reopen(const std::string &nic, SimArgs &start, int rounds)
{
    start_device(nic, start);
    int done = 0;
    for (; done < rounds; ++done) {
        if (!wait_for_open(nic_counters().opens)) {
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
    return 0;
}

int send(const std::string &nic, SimArgs &start, int count)
{
    start_device(nic, start);
    if (!wait_for_open(0)) {
        std::fprintf(stderr, "qalmore-nic-probe: the interface was not opened\n");
        return 1;
    }
    uint64_t before = nic_counters().frames_delivered;
    for (int i = 0; i < count; ++i) {
        uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0x5E, 0x10, 0, 0x03,
                             0x88, 0xB5};
        std::snprintf(reinterpret_cast<char *>(frame + 14), 46, "qalmore-sent-%d", i);
        nic_send_frame(sizeof frame, frame);
    }
    // A frame that came back would be delivered within a few milliseconds.
    for (int t = 0; t < 50; ++t) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    NicCounters c = nic_counters();
    std::printf("sent %llu delivered %llu\n", static_cast<unsigned long long>(c.frames_sent),
                static_cast<unsigned long long>(c.frames_delivered - before));
    return 0;
}
}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: qalmore-nic-probe reopen|send NIC WORKDIR N\n");
        return 2;
    }
    std::string mode = argv[1];
    std::string nic = argv[2];
    host_set_workdir(argv[3]);
    int n = std::atoi(argv[4]);

    SimLocalTime time{2024, 1, 1, 0, 0, 0};
    char board[BOARD_TEXT_SIZE] = {};
    SimArgs start{&time, board, 0};
    int status = 2;
    if (mode == "reopen")
        status = reopen(nic, start, n);
    else if (mode == "send")
        status = send(nic, start, n);
    nic_shutdown();
    return status;
}
