/*
 * Tests three independent host modules: the text view of the port pins, the board description and
 * the command-line parser. The port tests share the view's stored register values, so the fixture
 * clears them before each test. The other tests keep their data local and compare returned text,
 * flags and option fields.
 */
#include "host/board.h"
#include "host/options.h"
#include "host/port_view.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class PortViewTest : public ::testing::Test {
protected:
    // The view's values outlive a test. Without this reset, the default rows and the first
    // "changed" result would depend on which test ran before.
    void SetUp() override { port_view_reset_state(); }
};

TEST_F(PortViewTest, rows_start_as_low_inputs_with_absent_pins_dashed)
{
    EXPECT_EQ(port_row_text(0), "P0.31..0 vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv");
    EXPECT_EQ(port_row_text(1), "P1.31..0 vvvvvvvvvvvvvvvvvv---vvv---v--vv");
    EXPECT_EQ(port_row_text(2), "P2.31..0 ------------------vvvvvvvvvvvvvv");
    EXPECT_EQ(port_row_text(3), "P3.31..0 -----vvvv---------------vvvvvvvv");
    EXPECT_EQ(port_row_text(4), "P4.31..0 vvvv--vv--------vvvvvvvvvvvvvvvv");
}

TEST_F(PortViewTest, each_character_rule)
{
    // bit 3: function low, bit 2: function high, bit 1: output high, bit 0: output low,
    // bit 4: input high, bit 5: input low.
    port_view_update(0x00000016, 0x00000003, 0x0000000C, 0);
    // The row starts with a nine-character label, then bit 31 comes first, so offset 9 + 26 leaves
    // bits 5 to 0. Bit 4 is set in the first value only and gives '^'; bit 1 is set in the first
    // two and gives '1'.
    std::string row = port_row_text(0);
    EXPECT_EQ(row.substr(9 + 26), "v^pP10");
    // Absent bits show '-' whatever the reported values say.
    port_view_update(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 2);
    EXPECT_EQ(port_row_text(2), "P2.31..0 ------------------PPPPPPPPPPPPPP");
}

TEST_F(PortViewTest, an_update_with_the_stored_values_changes_nothing)
{
    EXPECT_TRUE(port_view_update(1, 2, 3, 4));
    EXPECT_FALSE(port_view_update(1, 2, 3, 4));
    // One differing value out of the three is enough to count as a change.
    EXPECT_TRUE(port_view_update(1, 2, 0, 4));
}

TEST(Board, description_text)
{
    char text[BOARD_TEXT_SIZE];
    board_description_text(text);
    EXPECT_STREQ(text, "Qalmore Demo project [KEIL MCB2300 : 72.0MHz]");
    EXPECT_EQ(std::strlen(text), 45u);
    EXPECT_STREQ(board_text(), text);
}

struct OptionCase {
    std::vector<const char *> args;
    bool ok;
    const char *error_part;
};

TEST(Options, parse_and_usage_errors)
{
    const OptionCase cases[] = {
        {{"--headless", "--fast", "--ticks", "200", "--log-display"}, true, ""},
        {{"--ticks=5", "--workdir=/tmp", "--on-reset", "stop"}, true, ""},
        {{"--ticks", "0"}, false, "--ticks"},
        {{"--ticks", "-3"}, false, "--ticks"},
        {{"--ticks", "12x"}, false, "--ticks"},
        {{"--ticks"}, false, "needs a value"},
        {{"--on-reset", "reboot"}, false, "restart, stop or ignore"},
        {{"--bogus"}, false, "unknown option '--bogus'"},
        {{"--fast=1"}, false, "takes no value"},
    };
    for (const OptionCase &c : cases) {
        std::vector<const char *> argv = {"qalmore-sim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions o;
        std::string error;
        EXPECT_EQ(options_parse(int(argv.size()), argv.data(), o, error), c.ok) << c.args[0];
        // Successful cases carry an empty error_part, which find() locates at position 0, so this
        // check holds for them whatever error contains.
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
    RunOptions o;
    std::string error;
    const char *argv[] = {"qalmore-sim", "--ticks=5", "--on-reset", "ignore", "--workdir", "d"};
    // The count of 6 includes the program name in argv[0]. The assertion stops the test before
    // fields of a failed parse are compared.
    ASSERT_TRUE(options_parse(6, argv, o, error));
    EXPECT_EQ(o.ticks, 5u);
    EXPECT_EQ(o.on_reset, OnReset::ignore);
    EXPECT_EQ(o.workdir, "d");
}

}  // namespace
