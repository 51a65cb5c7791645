/*
 * Drives the simulated chip through its global register block hw_regs and checks how ports, pin
 * select, watchdog, interrupt controller and tick timer react. Most port tests write registers the
 * way firmware would, call hw_ports_update, and then compare the output latch and pin levels,
 * because a register write alone moves no pin. The remaining tests call the firmware's own
 * wdog_task, or start the timer and request a reset through hw_ functions. Everything lives in
 * globals, so the set-up before each test has to put the device back into its starting state.
 */
#include "firmware_fixture.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "sim/hw.h"

namespace {

class HwTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so hw_device_init has the last word on the registers the
        // tests read.
        FirmwareTest::SetUp();
        hw_device_init();
    }
    // Returned by reference: a write through led() lands in hw_regs itself, where hw_ports_update
    // finds it.
    PortRegisters &led() { return hw_regs.ports[LED_PORT]; }
};

TEST_F(HwTest, after_start_every_input_pin_reads_high)
{
    for (int p = 0; p < PORT_COUNT; ++p) {
        EXPECT_EQ(hw_regs.ports[p].pin, 0xFFFFFFFFu) << p;
        EXPECT_EQ(hw_port_direction(p), 0u) << p;
        EXPECT_EQ(hw_port_levels(p), 0xFFFFFFFFu) << p;
    }
    EXPECT_EQ(hw_regs.watchdog.time_constant, 0xFFu);
    EXPECT_EQ(hw_regs.vic.priorities[7], 15u);
    EXPECT_NE(hw_regs.vic.handlers[0], nullptr);
    EXPECT_NE(hw_regs.vic.handlers[30], nullptr);
}

TEST_F(HwTest, toggling_an_input_pin_changes_it_at_once_and_twice_restores_it)
{
    // The pin index counts from the most significant bit, so bit b is passed as 31 - b. Index 27
    // clears bit 4 and leaves 0xFFFFFFEF.
    hw_pin_toggle(1, 31 - 4);  // P1.4
    EXPECT_EQ(hw_regs.ports[1].pin, 0xFFFFFFEFu);
    EXPECT_EQ(hw_port_levels(1), 0xFFFFFFEFu);
    hw_pin_toggle(1, 31 - 4);
    EXPECT_EQ(hw_regs.ports[1].pin, 0xFFFFFFFFu);
}

TEST_F(HwTest, toggling_an_output_pin_changes_nothing)
{
    led().direction = 0x01;
    hw_ports_update();
    uint32_t before = led().pin;
    hw_pin_toggle(LED_PORT, 31);
    EXPECT_EQ(led().pin, before);
    // The outside level must stay high too, or the ignored toggle would show up once the pin
    // became an input.
    EXPECT_EQ(hw_external_level[LED_PORT], 0xFFFFFFFFu);
}

struct UpdateCase {
    const char *what;
    uint32_t latch, set, clear, mask;
    uint32_t latch_after;
};

TEST_F(HwTest, port_update_rules)
{
    // A bit in both set and clear inverts. In the second row bit 0 is in both and falls from 1 to
    // 0, while bit 1 is only set and stays high: 0x03 becomes 0x02.
    const UpdateCase cases[] = {
        {"set drives high", 0x00, 0x01, 0x00, 0x00, 0x01},
        {"clear drives low", 0x03, 0x03, 0x01, 0x00, 0x02},
        {"set and clear together invert (low)", 0x00, 0x01, 0x01, 0x00, 0x01},
        {"set and clear together invert (high)", 0x01, 0x01, 0x01, 0x00, 0x00},
        {"mask protects a bit from set", 0x00, 0x03, 0x00, 0x01, 0x02},
        {"mask protects a bit from clear", 0x03, 0x03, 0x03, 0x02, 0x02},
    };
    for (const UpdateCase &c : cases) {
        hw_output_latch[LED_PORT] = c.latch;
        led().direction = 0xFF;
        led().set = c.set;
        led().clear = c.clear;
        led().mask = c.mask;
        hw_ports_update();
        EXPECT_EQ(hw_output_latch[LED_PORT], c.latch_after) << c.what;
        // With set equal to the latch and clear at zero, another update without new writes leaves
        // the outputs alone instead of inverting them again.
        EXPECT_EQ(led().set, c.latch_after) << c.what << ": set reads back the latch";
        EXPECT_EQ(led().clear, 0u) << c.what;
        EXPECT_EQ(led().pin, 0xFFFFFF00u | c.latch_after) << c.what << ": inputs show the outside";
    }
}

TEST_F(HwTest, a_set_write_shows_in_pin_only_after_the_update)
{
    led().direction = 0x01;
    hw_ports_update();
    EXPECT_EQ(led().pin & 1, 0u);
    led().set = 0x01;
    EXPECT_EQ(led().pin & 1, 0u);
    hw_ports_update();
    EXPECT_EQ(led().pin & 1, 1u);
}

TEST_F(HwTest, port_functions_come_from_the_pin_select_pair)
{
    // Each pin has a two-bit code, so 0x5 gives pins 0 and 1 code 1. The result has one bit for
    // each pin whose code is not zero, while pin_function_table holds the code itself.
    hw_regs.pin_select[0] = 0x00000005;
    EXPECT_EQ(hw_port_functions(0), 0x00000003u);
    hw_regs.pin_select[1] = 0x80000000;  // pin 31 of port 0, code 2
    EXPECT_EQ(hw_port_functions(0), 0x80000003u);
    hw_port_functions_refresh(0);
    EXPECT_EQ(pin_function_table[0], 1);
    EXPECT_EQ(pin_function_table[1], 1);
    EXPECT_EQ(pin_function_table[31], 2);
    // Pins that went back to plain I/O keep their former entry.
    hw_regs.pin_select[1] = 0;
    hw_port_functions_refresh(0);
    EXPECT_EQ(pin_function_table[31], 2);
}

// The functions are kept between calls: every change of either word of the pair shows at
// the next call, on every port and for every field value.
TEST_F(HwTest, port_functions_follow_every_pin_select_change)
{
    uint32_t x = 99;
    for (int round = 0; round < 200; ++round) {
        int port = round % PORT_COUNT;
        x = x * 1103515245u + 12345u;
        uint32_t word = x ^ (x << 7);
        // The first PORT_COUNT rounds write the low word of every port, the next ones the high
        // word, and so on in turn.
        int half = (round / PORT_COUNT) % 2;
        hw_regs.pin_select[2 * port + half] = word;
        // Worked out afresh from both words, so a kept result that missed a change in either one
        // fails here.
        uint32_t expected = 0;
        for (int pin = 0; pin < 32; ++pin) {
            uint32_t sel = hw_regs.pin_select[2 * port + pin / 16];
            if (((sel >> (2 * (pin % 16))) & 3) != 0)
                expected |= 1u << pin;
        }
        ASSERT_EQ(hw_port_functions(port), expected) << "round " << round;
    }
}

TEST_F(HwTest, three_runs_of_wdog_leave_the_heartbeat_inverted)
{
    led().direction = 0x01;
    hw_ports_update();
    uint32_t before = hw_port_levels(LED_PORT) & 1;
    heap_init(heap_config_table, heap_area);
    for (int i = 0; i < 3; ++i) {
        wdog_task(nullptr);
        hw_ports_update();
    }
    EXPECT_EQ(hw_port_levels(LED_PORT) & 1, before ^ 1);
    // Back at zero, so every interrupt lock taken during the three runs was released.
    EXPECT_EQ(irq_nesting_level(), 0);
}

TEST_F(HwTest, the_tick_is_raised_only_after_the_timer_started)
{
    hw_tick_raise();
    EXPECT_EQ(kernel_ticks, 0u);
    hw_tick_start();
    EXPECT_EQ(hw_regs.tick_timer.match0, TICK_MATCH);
    EXPECT_EQ(hw_regs.vic.enable, 1u << IRQ_LINE_TICK);
    // Only this second raise counts; the one before the start is not made up for.
    hw_tick_raise();
    EXPECT_EQ(kernel_ticks, 1u);
    EXPECT_EQ(hw_regs.tick_timer.interrupt_flags, 1u);
}

TEST_F(HwTest, a_reset_request_resets_the_chip_and_a_good_feed_does_not)
{
    hw_regs.watchdog.mode = 3;
    // The feed is checked before the request, because the request leaves a reset pending.
    hw_watchdog_retrigger();
    EXPECT_FALSE(hw_reset_pending());
    hw_reset_request();
    EXPECT_TRUE(hw_reset_pending());
    EXPECT_EQ(irq_nesting_level(), 1);  // the firmware never comes back to balance it
}

}  // namespace
