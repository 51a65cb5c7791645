// Fixture for the application modules: a started kernel, the parameter records in place with
// their factory values, and the debug output captured.
#pragma once

#include "text_capture.h"

#include <cstring>
#include <string>

#include "app/params.h"
#include "firmware_fixture.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "kernel/text.h"


class ParamsTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        heap_init(heap_config_table, heap_area);
        const uint8_t none[] = {0};
        task_table_build(task_config_table, none, 1);
        app_params_allocate();
        app_network_defaults(&network_params);
        network_params.flags |= NET_LOADED;
        app_user_defaults(user_params);
        working_params->network = network_params;
        working_params->user = *user_params;
        debug_handle = drv_take_entry(text_capture_driver, 9);
        captured_text.clear();
    }
};
