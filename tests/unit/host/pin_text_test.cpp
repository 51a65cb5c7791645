/*
 * Checks the texts shown for the pins of the five 32-bit ports: a row with one character per bit,
 * the package pin with its functions, the function name for a code, and a full description line.
 * The tests feed port states through port_view_update and function codes through
 * pin_function_codes_take, then compare the texts made from them. Both are kept between calls as
 * shared state, so the fixture resets them around each test.
 */
#include "host/pin_text.h"
#include "host/port_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

// Resets before and after each test, so neither an earlier test nor a later one, here or elsewhere
// in the same program, sees leftover port states or codes.
class PinTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_view_reset_state();
        pin_text_reset_state();
    }
    void TearDown() override
    {
        port_view_reset_state();
        pin_text_reset_state();
    }
    // Gives one pin a function code, as the device's table would.
    static void set_code(int port, int bit, uint8_t code)
    {
        // The table has one code per bit, at port * 32 + bit; bit 2 of port 1 is entry 34. It is
        // handed over whole, so every other pin gets code 0.
        uint8_t table[5 * 32] = {};
        table[port * 32 + bit] = code;
        pin_function_codes_take(table);
    }
};

// The bits without a pin, listed as the package has them.
const std::vector<std::set<int>> ABSENT_BITS = {
    {},
    {2, 3, 5, 6, 7, 11, 12, 13},
    {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
    {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 27, 28, 29, 30, 31},
    {16, 17, 18, 19, 20, 21, 22, 23, 26, 27},
};

// All ones would mean a high pin with a function, shown as P. An absent bit must give a dash even
// then, so its check comes before all others.
TEST_F(PinTextTest, absent_bits_show_a_dash_and_have_the_text_NA_whatever_is_reported)
{
    for (int port = 0; port < 5; ++port) {
        port_view_update(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, port);
        std::string row = port_row_text(port);
        // 9 characters of header and 32 of pins.
        ASSERT_EQ(row.size(), 41u);
        for (int bit = 0; bit < 32; ++bit) {
            bool absent = ABSENT_BITS[port].count(bit) != 0;
            EXPECT_EQ((PIN_ABSENT_MASK[port] >> bit) & 1, absent ? 1u : 0u);
            // The row runs from bit 31 down to bit 0, so bit 31 is at index 9 and bit 0 at index
            // 40.
            EXPECT_EQ(row[9 + 31 - bit], absent ? '-' : 'P') << port << "." << bit;
            EXPECT_EQ(std::strcmp(pin_text(port, bit), "NA") == 0, absent) << port << "." << bit;
        }
    }
}

TEST_F(PinTextTest, row_character_rules_in_their_order)
{
    struct Case {
        bool function, output, high;
        char shown;
    };
    // A function shows P or p, an output 1 or 0, an input ^ or v, for high and low. The function
    // is looked at first, then the direction.
    const Case cases[] = {
        {true, false, true, 'P'}, {true, false, false, 'p'},
        {true, true, true, 'P'},  {true, true, false, 'p'},  // a function wins over output
        {false, true, true, '1'}, {false, true, false, '0'},
        {false, false, true, '^'}, {false, false, false, 'v'},
    };
    for (const Case &c : cases) {
        // Bit 31 of port 0 is pin P0.31, the first character after the header.
        uint32_t bit = 1u << 31;
        // The masks are level, output and function, followed by the port number. Only the tested
        // bit is ever set.
        port_view_update(c.high ? bit : 0, c.output ? bit : 0, c.function ? bit : 0, 0);
        std::string row = port_row_text(0);
        EXPECT_EQ(row.substr(0, 9), "P0.31..0 ");
        EXPECT_EQ(row[9], c.shown) << c.function << c.output << c.high;
    }
    port_view_update(0, 0, 0, 3);
    EXPECT_EQ(port_row_text(3).substr(0, 9), "P3.31..0 ");
}

TEST_F(PinTextTest, pin_texts_name_the_package_pin_and_the_functions)
{
    EXPECT_STREQ(pin_text(0, 0), "66 {P0.0/RD1/TXD3/SDA1}");
    EXPECT_STREQ(pin_text(0, 31), "36 {P0.31/U2D+}");
    EXPECT_STREQ(pin_text(1, 0), "136 {P1.0/ENET_TXD0}");
    EXPECT_STREQ(pin_text(2, 13), "71 {P2.13/EINT3/MCIDAT3/I2STX_SDA}");
    EXPECT_STREQ(pin_text(3, 26), "38 {P3.26/MAT0.1/PWM1.3}");
    EXPECT_STREQ(pin_text(4, 30), "130 {P4.30/CS0}");
    EXPECT_STREQ(pin_text(4, 31), "130 {P4.31/CS1}");
    // Every present pin's text names its own port and bit.
    for (int port = 0; port < 5; ++port)
        for (int bit = 0; bit < 32; ++bit)
            if (std::strcmp(pin_text(port, bit), "NA") != 0) {
                // The slash added in the search below closes the number; without it the text of
                // P1.10 would also pass for P1.1.
                std::string own = "{P" + std::to_string(port) + "." + std::to_string(bit);
                EXPECT_NE(std::string(pin_text(port, bit)).find(own + "/"), std::string::npos)
                    << pin_text(port, bit);
            }
}

// Code 0 gives Q for every pin, and a code without a function gives INVALID, also for bits that
// have no pin. The table holds one row per exception as well as ordinary pins.
TEST_F(PinTextTest, function_names_per_code_with_the_exceptions)
{
    struct Case {
        int port, bit;
        const char *names[4];
    };
    const Case cases[] = {
        {0, 0, {"Q", "RD1", "TXD3", "SDA1"}},
        {0, 2, {"Q", "TXD0", "INVALID", "INVALID"}},
        {0, 12, {"Q", "INVALID", "MISO1", "AD0.6"}},
        {0, 14, {"Q", "U2CONNECT", "INVALID", "SSEL1"}},
        {0, 30, {"Q", "U1D-", "PCK2", "INVALID"}},
        {0, 31, {"Q", "U2D+", "INVALID", "INVALID"}},
        {1, 18, {"Q", "U1UP_LED", "PWM1.1", "CAP1.0"}},
        {1, 19, {"Q", "INVALID", "INVALID", "CAP1.1"}},
        {1, 20, {"Q", "INVALID", "PWM1.2", "SCK0"}},
        {1, 21, {"Q", "INVALID", "PWM1.3", "SSEL0"}},
        {1, 22, {"Q", "INVALID", "INVALID", "MAT1.0"}},
        {1, 23, {"Q", "INVALID", "PWM1.4", "MISO0"}},
        {1, 24, {"Q", "INVALID", "PWM1.5", "MOSI0"}},
        {1, 25, {"Q", "INVALID", "INVALID", "MAT1.1"}},
        {1, 26, {"Q", "INVALID", "PWM1.6", "CAP0.0"}},
        {1, 27, {"Q", "INVALID", "INVALID", "CAP0.1"}},
        {1, 28, {"Q", "INVALID", "PCAP1.0", "MAT0.0"}},
        {1, 29, {"Q", "INVALID", "PCAP1.1", "MAT0.1"}},
        {1, 30, {"Q", "INVALID", "VBUS", "AD0.4"}},
        {1, 31, {"Q", "INVALID", "SCK1", "AD0.5"}},
        {2, 0, {"Q", "PWM1.1", "TXD1", "TRACECLK"}},
        {2, 10, {"Q", "EINT0", "INVALID", "INVALID"}},
        {3, 0, {"Q", "D0", "INVALID", "INVALID"}},
        {3, 23, {"Q", "INVALID", "CAP0.0", "PCAP1.0"}},
        {3, 26, {"Q", "INVALID", "MAT0.1", "PWM1.3"}},
        {4, 24, {"Q", "A24", "OE", "INVALID"}},
        {4, 25, {"Q", "A25", "WE", "INVALID"}},
        {4, 28, {"Q", "INVALID", "MAT2.0", "TXD3"}},
        {4, 29, {"Q", "INVALID", "MAT2.1", "RXD3"}},
        {4, 30, {"Q", "CS0", "INVALID", "INVALID"}},
        {1, 2, {"Q", "INVALID", "INVALID", "INVALID"}},  // no pin
        {2, 31, {"Q", "INVALID", "INVALID", "INVALID"}},
    };
    for (const Case &c : cases)
        for (unsigned code = 0; code < 4; ++code)
            EXPECT_STREQ(pin_function_name(c.port, c.bit, code), c.names[code])
                << "P" << c.port << "." << c.bit << " code " << code;
    // Codes above 3 are outside the four functions of a pin.
    EXPECT_STREQ(pin_function_name(0, 0, 4), "??");
}

TEST_F(PinTextTest, description_examples)
{
    // The leftmost character of the port 2 row is bit 31, which has no pin.
    EXPECT_EQ(pin_description_text(2, 0), "Port 2 Bit 31 Pin: NA");
    // The second argument is the column in the row, counted from the left, so bit 2 is column 31 -
    // 2 = 29.
    EXPECT_EQ(pin_description_text(1, 31 - 2), "Port 1 Bit 2 Pin: NA");

    EXPECT_EQ(pin_description_text(0, 31 - 3), "Port 0 Bit 3 Pin: 142 {P0.3/RXD0} Input");
    port_view_update(0, 1u << 3, 0, 0);
    EXPECT_EQ(pin_description_text(0, 31 - 3), "Port 0 Bit 3 Pin: 142 {P0.3/RXD0} Output");
    // With the function mask set, the line ends in the name for the pin's code instead of Input or
    // Output. Code 1 of P0.3 is RXD0.
    port_view_update(0, 0, 1u << 3, 0);
    set_code(0, 3, 1);
    EXPECT_EQ(pin_description_text(0, 31 - 3), "Port 0 Bit 3 Pin: 142 {P0.3/RXD0} RXD0");
}

TEST_F(PinTextTest, description_of_an_assigned_pin_names_its_current_function)
{
    struct Case {
        uint8_t code;
        const char *line;
    };
    const Case cases[] = {
        {0, "Port 0 Bit 12 Pin: 29 {P0.12/MISO1/AD0.6} Q"},
        {1, "Port 0 Bit 12 Pin: 29 {P0.12/MISO1/AD0.6} INVALID"},
        {2, "Port 0 Bit 12 Pin: 29 {P0.12/MISO1/AD0.6} MISO1"},
        {3, "Port 0 Bit 12 Pin: 29 {P0.12/MISO1/AD0.6} AD0.6"},
        {7, "Port 0 Bit 12 Pin: 29 {P0.12/MISO1/AD0.6} ??"},
    };
    // Set once for all the cases, as set_code changes only the codes and leaves the port state
    // alone.
    port_view_update(0, 0, 1u << 12, 0);
    for (const Case &c : cases) {
        set_code(0, 12, c.code);
        EXPECT_EQ(pin_description_text(0, 31 - 12), c.line);
    }
    // An absent bit says nothing more, whatever the port reports.
    port_view_update(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 4);
    EXPECT_EQ(pin_description_text(4, 31 - 20), "Port 4 Bit 20 Pin: NA");
}

}  // namespace
