// Shared test fixture: every firmware test starts from a powered-on, freshly reset device.
#pragma once

#include <gtest/gtest.h>

#include "sim/firmware.h"

class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override { firmware_reset_state(); }
    void TearDown() override { firmware_reset_state(); }
};
