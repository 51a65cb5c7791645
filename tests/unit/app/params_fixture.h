// Fixture for the application modules: a started kernel, the parameter records in place with
// their factory values, and the debug output captured.
#pragma once

#include <cstring>
#include <string>

#include "app/params.h"
#include "firmware_fixture.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "kernel/text.h"

inline std::string app_captured;

inline uint16_t app_capture_driver(uint8_t, void *data, uint16_t length, uint8_t call, uint8_t)
{
    if (call != DRV_CALL_WRITE)
        return 0;
    app_captured.append(static_cast<const char *>(data), length);
    return length;
}

inline void factory_user_parameters(UserParameters &u)
{
    u = UserParameters{};
    u.version = 7;
    u.reserved2 = 120;
    u.serial_settings = 0x2020;
    u.telnet_port = 23;
    u.service_flags = 0x5D;
    u.serial_speed = 7;
    mem_copy(u.login_name, "ADMIN&  ", 8);
    mem_copy(u.login_password, "kBrovan&", 8);
    text_copy(u.device_name, "Qalmore Number 1");
    u.value_h = 80;
    u.value_l = 20;
    u.port_directions = 0x0F;
    u.port_outputs = 0x0F;
    text_copy(u.smtp_user, "User name");
    text_copy(u.smtp_password, "Keel mint");
}

class ParamsTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        heap_init(heap_config_table, heap_area);
        const uint8_t none[] = {0};
        task_table_build(task_config_table, none, 1);
        user_params = static_cast<UserParameters *>(heap_alloc(sizeof(UserParameters)));
        working_params = static_cast<WorkingParameters *>(heap_alloc(sizeof(WorkingParameters)));
        network_params = NetworkParameters{0x001C, {0, 0, 0, 0, 0, 0}, {192, 168, 0, 3},
                                           {255, 255, 254, 0}, {192, 168, 0, 1}, {192, 168, 0, 1}};
        factory_user_parameters(*user_params);
        working_params->network = network_params;
        working_params->user = *user_params;
        debug_handle = drv_take_entry(app_capture_driver, 9);
        app_captured.clear();
    }
};
