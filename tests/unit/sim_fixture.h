// Fixture for tests that drive the whole device through sim_control, in a fresh work
// directory so that no flash image of another run is read.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/attach.h"
#include "host/workdir.h"
#include "sim/firmware.h"
#include "sim/sim_control.h"

class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qalmore-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        workdir = pattern;
        host_set_workdir(workdir);
        host_device_attach();
        firmware_reset_state();
    }
    void TearDown() override
    {
        firmware_reset_state();
        std::filesystem::remove_all(workdir);
        host_set_workdir(".");
    }
    void start()
    {
        SimArgs args{&local_time, board, 0};
        sim_control(SIM_START, &args);
    }
    // One tick with a fresh zeroed display buffer; the stream stays in `display`.
    int32_t tick()
    {
        display.assign(DISPLAY_STREAM_SIZE, 0);
        SimArgs args{display.data(), nullptr, 0};
        return sim_control(SIM_TICK, &args);
    }
    bool display_all_zero() const
    {
        for (uint8_t b : display)
            if (b != 0)
                return false;
        return true;
    }

    std::string workdir;
    SimLocalTime local_time{2026, 12, 22, 10, 0, 0};
    char board[BOARD_TEXT_SIZE] = {};
    std::vector<uint8_t> display;
};
