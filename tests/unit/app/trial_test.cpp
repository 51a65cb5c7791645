// The trial of new network settings and the save modes, across device restarts with the
// flash image kept in the work directory.
#include <cstring>
#include <string>

#include "app/app_task.h"
#include "app/params.h"
#include "kernel/param.h"
#include "kernel/text.h"
#include "menu/menu.h"
#include "net/eth.h"
#include "sim/hw.h"
#include "sim_fixture.h"
#include "text_capture.h"

namespace {


// The address a fresh device is expected to have, and the one it returns to when a trial is
// dropped.
const uint8_t OLD_IP[4] = {192, 168, 0, 3};
const uint8_t NEW_IP[4] = {192, 168, 0, 77};

// Drives a whole simulated device. What was really stored shows only after restart(), because
// edits held in memory are lost there.
class TrialTest : public SimTest {
protected:
    // Starts the device and runs it past the application task's first run.
    void power_on()
    {
        start();
        // The application's first run comes two ticks after the start, so three ticks are past it.
        for (int i = 0; i < 3; ++i)
            tick();
        ASSERT_NE(app_state, APP_STATE_START);
        ASSERT_NE(eth_interface, 0);
    }
    // What the host does on a reset request: the device starts again from its image.
    void restart()
    {
        SimArgs args{&local_time, board, 0};
        sim_device_restart(&args);
        // Tests read app_state right after a restart, so the application must already have settled
        // on a trial or on normal running.
        for (int i = 0; i < 3; ++i)
            tick();
    }
    // Runs a menu line and returns what it printed. The driver table is full on a running
    // device, so the Ethernet interface's entry lends itself to the capture meanwhile.
    std::string run(uint8_t menu, const char *text)
    {
        QueueHandle saved = debug_handle;
        QueueHandle capture = eth_interface;
        // Driver handles count from one, so handle n is table entry n - 1. A zero handle would
        // index before the table, which is why power_on() insists on a nonzero one.
        DriverEntry lent = drv_table[capture - 1];
        drv_table[capture - 1].driver = text_capture_driver;
        debug_handle = capture;
        menu_state.session_state = MENU_SESSION_ACTIVE;
        menu_state.current_menu = menu;
        char line[MENU_LINE_SIZE];
        text_copy(line, text);
        captured_text.clear();
        // The length counts the terminating zero: "save" is passed as 5. The sizeof calls on char
        // arrays in the tests below give the same count.
        menu_execute_line(line, uint16_t(text_length(line) + 1));
        // Both are put back before the next tick, or the Ethernet interface would keep sending
        // into the text capture.
        debug_handle = saved;
        drv_table[capture - 1] = lent;
        return captured_text;
    }
    // Counts from one: the result is the number of the tick that reported the reset. Limit + 1
    // means that no reset came, so 3001 stands for 3000 quiet ticks.
    uint32_t ticks_to_reset(uint32_t limit)
    {
        for (uint32_t n = 1; n <= limit; ++n) {
            if (tick() == SIM_RESULT_RESET)
                return n;
        }
        return limit + 1;
    }
    // A new address saved as the web interface saves a network change: on trial.
    void save_new_address_on_trial()
    {
        std::memcpy(working_params->network.ip_address, NEW_IP, 4);
        ASSERT_EQ(app_save_parameters(2), 1);  // a network change: nothing stored yet
        // Mode 1 does store the changed address, but without validating it, so the next start puts
        // it on trial.
        ASSERT_EQ(app_save_parameters(1), 0);
        app_schedule_reset();
        // The reset is delayed by 40 ticks, two seconds at 20 ticks a second.
        ASSERT_EQ(ticks_to_reset(100), 40u);
        restart();
    }
};

// 120 seconds are 2400 ticks. restart() runs three ticks and the timer starts at the second, so
// one tick is already used and the reset comes at tick 2399 of the count.
TEST_F(TrialTest, an_unvalidated_address_is_dropped_after_120_seconds)
{
    power_on();
    save_new_address_on_trial();
    EXPECT_EQ(app_state, APP_STATE_TRIAL);
    EXPECT_TRUE(app_parameters_on_trial());
    EXPECT_EQ(std::memcmp(network_params.ip_address, NEW_IP, 4), 0);
    // The trial timer started at the first run, two ticks after the start.
    EXPECT_EQ(ticks_to_reset(3000), 2400u - 1u);
    restart();
    EXPECT_EQ(app_state, APP_STATE_RUNNING);
    EXPECT_EQ(std::memcmp(network_params.ip_address, OLD_IP, 4), 0);
    // The old address is a validated one, so no new trial starts and the device keeps running.
    EXPECT_EQ(ticks_to_reset(3000), 3001u);
}

TEST_F(TrialTest, a_validated_address_stays)
{
    power_on();
    save_new_address_on_trial();
    // Ten seconds into the trial, far from its end at 2400 ticks.
    for (int i = 0; i < 200; ++i)
        tick();
    // Two steps are needed here: the first validates the stored set, which the restart below
    // confirms, and the second ends the trial in the running device, which the quiet ticks
    // confirm.
    ASSERT_EQ(param_control(PARAM_VALIDATE), 0);
    app_end_trial();
    EXPECT_FALSE(app_parameters_on_trial());
    EXPECT_EQ(ticks_to_reset(3000), 3001u);
    restart();
    EXPECT_EQ(app_state, APP_STATE_RUNNING);
    EXPECT_EQ(std::memcmp(network_params.ip_address, NEW_IP, 4), 0);
}

// The menu command does both steps of the test above by itself.
TEST_F(TrialTest, the_menu_validate_ends_the_trial_too)
{
    power_on();
    save_new_address_on_trial();
    menu_state.session_state = MENU_SESSION_ACTIVE;
    menu_state.current_menu = MENU_LAN;
    char line[] = "validate";
    menu_execute_line(line, sizeof line);
    EXPECT_FALSE(app_parameters_on_trial());
    EXPECT_EQ(ticks_to_reset(3000), 3001u);
    restart();
    EXPECT_EQ(std::memcmp(network_params.ip_address, NEW_IP, 4), 0);
}

// Unlike the save in save_new_address_on_trial(), the menu's save leaves nothing to validate: the
// restart goes straight to normal running with the new address.
TEST_F(TrialTest, the_menu_save_stores_and_validates_at_once)
{
    power_on();
    menu_state.session_state = MENU_SESSION_ACTIVE;
    menu_state.current_menu = MENU_LAN;
    char address[] = "set_ip_add 192.168.0.77";
    menu_execute_line(address, sizeof address);
    char save[] = "save";
    menu_execute_line(save, sizeof save);
    EXPECT_EQ(std::memcmp(network_params.ip_address, OLD_IP, 4), 0);  // not before a restart
    restart();
    EXPECT_EQ(app_state, APP_STATE_RUNNING);
    EXPECT_EQ(std::memcmp(network_params.ip_address, NEW_IP, 4), 0);
}

TEST_F(TrialTest, parameter_commands_print_their_texts)
{
    power_on();
    // Gives the device a MAC address, so that the restore below has one to preserve.
    mem_copy(network_params.mac_address, "\x02\x00\x00\x00\x00\x09", 6);
    EXPECT_EQ(run(MENU_LAN, "save"), "\n\rConfiguration saved\n\r\r\n#");
    EXPECT_EQ(run(MENU_ADMIN, "save"), "\n\rConfiguration saved\n\r\r\n#");
    EXPECT_EQ(run(MENU_LAN, "validate"), "\n\rNew Parameters validated\n\r\r\n#");
    // Puts 10 in the first address byte, so the 192 found after the restore can only come from the
    // factory set.
    run(MENU_LAN, "set_ip_add 10.0.0.5");
    text_copy(working_params->user.device_name, "Edited");
    EXPECT_EQ(run(MENU_ADMIN, "restore"), "\n\rFactory parameters restored\n\r\r\n#");
    EXPECT_EQ(working_params->network.ip_address[0], 192);
    EXPECT_EQ(working_params->network.mac_address[5], 9);  // the MAC address survives
    EXPECT_STREQ(user_params->device_name, "Qalmore Number 1");
    // The I/O menu's save prints no message, just the prompt.
    EXPECT_EQ(run(MENU_IO, "save"), "\r\n#");
}

TEST_F(TrialTest, a_user_change_saved_with_mode_2_is_validated_without_a_trial)
{
    power_on();
    text_copy(working_params->user.device_name, "Renamed");
    // The result 0 means stored at once. A network change gets 1 from the same mode and needs a
    // second call.
    EXPECT_EQ(app_save_parameters(2), 0);
    EXPECT_STREQ(user_params->device_name, "Renamed");
    restart();
    EXPECT_EQ(app_state, APP_STATE_RUNNING);
    EXPECT_STREQ(user_params->device_name, "Renamed");
}

TEST_F(TrialTest, apply_reloads_the_stored_sets_and_drops_unsaved_edits)
{
    power_on();
    std::memcpy(working_params->network.ip_address, NEW_IP, 4);
    text_copy(working_params->user.device_name, "Unsaved");
    app_apply_parameters();
    EXPECT_EQ(std::memcmp(working_params->network.ip_address, OLD_IP, 4), 0);
    EXPECT_STREQ(working_params->user.device_name, "Qalmore Number 1");
}

TEST_F(TrialTest, apply_keeps_the_dhcp_address_in_force)
{
    power_on();
    // The flag is stored first because applying reloads the stored sets: an unsaved flag would be
    // lost and the address with it.
    working_params->user.service_flags |= SVC_DHCP;
    ASSERT_EQ(app_save_parameters(0), 0);
    const uint8_t leased[4] = {10, 0, 0, 9};
    // Stands in for a lease: the address goes into the set in force and is never stored.
    std::memcpy(network_params.ip_address, leased, 4);
    app_apply_parameters();
    EXPECT_EQ(std::memcmp(network_params.ip_address, leased, 4), 0);
}

TEST_F(TrialTest, io_save_keeps_the_port_settings_and_drops_other_edits)
{
    power_on();
    working_params->user.port_directions = 0x05;
    working_params->user.output_toggles = 0x0102;
    // An edit outside the port settings, there to show that this save leaves it out.
    text_copy(working_params->user.device_name, "Unsaved");
    menu_state.session_state = MENU_SESSION_ACTIVE;
    menu_state.current_menu = MENU_IO;
    char line[] = "save";
    menu_execute_line(line, sizeof line);
    restart();
    EXPECT_EQ(user_params->port_directions, 0x05);
    EXPECT_EQ(user_params->port_outputs, 0x00);
    EXPECT_EQ(user_params->output_toggles, 0x0102);
    EXPECT_STREQ(user_params->device_name, "Qalmore Number 1");
}

TEST_F(TrialTest, mac_on_a_device_without_one_is_stored_and_restarts_it)
{
    power_on();
    // The command below depends on this: the device must not have a MAC address yet.
    ASSERT_EQ(network_params.mac_address[0], 0);
    menu_state.session_state = MENU_SESSION_ACTIVE;
    char line[] = "MAC 02-11-22-33-44-55";
    menu_execute_line(line, sizeof line);
    EXPECT_TRUE(hw_reset_pending());
    restart();
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(network_params.mac_address, mac, 6), 0);
    menu_state.session_state = MENU_SESSION_ACTIVE;
    // Differs in the last byte, so the comparison below shows that an address once set is kept and
    // that no reset is asked for.
    char again[] = "MAC 02-11-22-33-44-66";
    menu_execute_line(again, sizeof again);
    EXPECT_FALSE(hw_reset_pending());
    EXPECT_EQ(std::memcmp(network_params.mac_address, mac, 6), 0);
}

}  // namespace
