/*
 * Checks the small application services against the simulated hardware: two builders that write
 * the uptime and the serial number as text into a caller's buffer, and the port functions that
 * drive outputs, change a pin's direction and read inputs. Each test first puts known values into
 * the globals involved, such as kernel_ticks, the working parameters or the output latch, then
 * calls the service and compares the text or registers with worked results. The builders return a
 * pointer to the end of their text. The port functions take a pin as a digit character and not as
 * a number.
 */
#include "app/services.h"
#include "params_fixture.h"
#include "sim/hw.h"

namespace {

class ServicesTest : public ParamsTest {
protected:
    PortRegisters &led() { return hw_regs.ports[LED_PORT]; }
};

struct UptimeCase {
    uint32_t seconds;
    const char *text;
};

TEST_F(ServicesTest, uptime_text_counts_days_hours_minutes_and_seconds)
{
    const UptimeCase cases[] = {
        {0, "0 Days 0:00:00"},
        {3725, "0 Days 1:02:05"},
        {86400 + 3600 + 60 + 1, "1 Days 1:01:01"},
        {86399, "0 Days 23:59:59"},
        {10 * 86400 + 13 * 3600 + 9 * 60 + 50, "10 Days 13:09:50"},
    };
    for (const UptimeCase &c : cases) {
        // There are 20 ticks to a second, so 3725 seconds become 74519 ticks, and dividing by 20
        // with the rest dropped gives 3725 again: 1:02:05.
        kernel_ticks = c.seconds * 20 + 19;  // part of a second does not count
        char text[32];
        char *end = uptime_text(text);
        EXPECT_STREQ(text, c.text) << c.seconds;
        // The end is the terminating zero itself, so a caller can go on writing there.
        EXPECT_EQ(end, text + std::strlen(c.text));
        EXPECT_EQ(*end, 0);
    }
}

struct SerialCase {
    uint8_t mac[6];
    const char *text;
};

TEST_F(ServicesTest, serial_number_text_is_made_of_the_mac_address)
{
    // The last four bytes form the first number and the first two bytes the second, both with the
    // high byte first and padded to two digits. 02 00 00 00 00 07 gives 7, written 07, and 0x0200
    // = 512.
    const SerialCase cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "573785173-17"},
        {{0, 0, 0, 0, 0, 0}, "00-00"},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x07}, "07-512"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "4294967295-65535"},
    };
    for (const SerialCase &c : cases) {
        mem_copy(working_params->network.mac_address, c.mac, 6);
        char text[32];
        char *end = serial_number_text(text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(end, text + std::strlen(c.text));
    }
}

TEST_F(ServicesTest, write_outputs_drives_the_pattern_and_never_bit_5)
{
    led().direction = 0xFF;
    // Both starting values are needed: bit 5 must keep a 0 as well as a 1, and the other bits must
    // be cleared as well as set. With 0xFF before, the pattern 0x5A leaves 0x7A.
    for (uint8_t before : {uint8_t(0x00), uint8_t(0xFF)}) {
        for (uint8_t pattern : {uint8_t(0x00), uint8_t(0x04), uint8_t(0x20), uint8_t(0xFF), uint8_t(0x5A)}) {
            hw_output_latch[LED_PORT] = before;
            io_write_outputs(pattern);
            uint32_t latch = hw_output_latch[LED_PORT];
            EXPECT_EQ(latch & 0xDF, pattern & 0xDFu) << int(before) << " " << int(pattern);
            EXPECT_EQ(latch & 0x20, before & 0x20u) << int(before) << " " << int(pattern);
            EXPECT_EQ(led().pin & 0xFF, latch & 0xFF);  // the port was updated at once
        }
    }
}

TEST_F(ServicesTest, set_direction_changes_one_bit_and_records_the_directions)
{
    led().direction = 0x0F;
    EXPECT_EQ(io_set_direction('1', 'i'), 0);  // bit 1, as "set_ddr 2 i" asks
    EXPECT_EQ(led().direction, 0x0Du);
    EXPECT_EQ(working_params->user.port_directions, 0x0D);
    EXPECT_EQ(io_set_direction('6', 'o'), 0);
    EXPECT_EQ(led().direction, 0x4Du);
    // 'd' clears the direction bit just as 'i' does: 0x4D without bit 0 is 0x4C.
    EXPECT_EQ(io_set_direction('0', 'd'), 0);
    EXPECT_EQ(led().direction, 0x4Cu);
    EXPECT_EQ(working_params->user.port_directions, 0x4C);

    // The record now differs from the register on purpose, so a write by the next call would show.
    working_params->user.port_directions = 0x77;
    EXPECT_EQ(io_set_direction('2', 'a'), 0);  // accepted, nothing changes
    EXPECT_EQ(led().direction, 0x4Cu);
    EXPECT_EQ(working_params->user.port_directions, 0x77);
    EXPECT_EQ(io_set_direction('2', 'x'), -1);
    EXPECT_EQ(led().direction, 0x4Cu);
    // A bit beyond 8 is not touched, the record is still written.
    EXPECT_EQ(io_set_direction(char(48 + 20), 'o'), 0);
    // The character 68 means bit 20, outside the eight pins handled here.
    EXPECT_EQ(led().direction, 0x4Cu);
}

TEST_F(ServicesTest, the_menu_ports_read_as_low_outputs)
{
    for (char port = '1'; port <= '8'; ++port) {
        EXPECT_EQ(io_read_input(port), 0);
        EXPECT_FALSE(io_is_input(port));
    }
}

}  // namespace
