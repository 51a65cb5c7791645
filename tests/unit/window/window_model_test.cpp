/*
 * Checks the host window's model without opening a window: which pin a pixel belongs to, what a
 * click or pointer move records, how a display stream changes the port views and address line, and
 * how long the activity indicators stay lit. A recorder installed as redraw handler collects the
 * areas the model asks to repaint, so tests can count requests as well as compare state. The model
 * is global, so the fixtures reset it around each test, and tests that need pins set the character
 * width first. The second fixture adds the simulated device and follows a click to the level
 * reported back.
 */
#include "sim_fixture.h"

#include "host/board.h"
#include "host/nic.h"
#include "host/pin_text.h"
#include "host/port_view.h"
#include "host/window/model/window_state.h"
#include "kernel/bytes.h"
#include "sim/hw.h"

#include <cstring>
#include <vector>

namespace {

// At namespace scope because record_redraw is a plain function that receives just the area.
// Entries stand in the order of the requests.
std::vector<RedrawArea> redraws;
void record_redraw(RedrawArea area) { redraws.push_back(area); }

class WindowModelTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        // reset() installs the recorder again, so the handler has to be removed after it, not
        // before.
        reset();
        host_set_redraw_handler(nullptr);
    }
    static void reset()
    {
        host_window_reset_state();
        port_view_reset_state();
        pin_text_reset_state();
        lan_rx_activity = 0;
        lan_tx_activity = 0;
        // Cleared after the state resets, so that a redraw requested by one of them would not
        // count in the test.
        redraws.clear();
        host_set_redraw_handler(record_redraw);
    }
};

constexpr int CW = 8;                              // a character width as a paint leaves it
// With CW at 8 the pins span x from 142 up to but not including 398, which is 32 columns of 8
// pixels. A bit's column is 31 minus the bit.
constexpr int FIRST_PIN_X = 70 + 9 * CW;           // column 0, bit 31
constexpr int PAST_LAST_PIN_X = 70 + 41 * CW;      // x' = 70 + 32 cw

TEST_F(WindowModelTest, hit_test_borders)
{
    host_window.char_width = CW;
    struct Case {
        int x, y;
        int inside;       // result in inside mode
        int port, column; // hover state after hover mode; -1: no pin; -2: unchanged
    };
    // Rows are 20 pixels high from y 280, so a hit is column (x - 142) / 8 and port (y - 280) /
    // 20. For x 397, y 379 that gives 255 / 8 = 31 and 99 / 20 = 4.
    const Case cases[] = {
        {FIRST_PIN_X, 280, 1, 0, 0},
        {FIRST_PIN_X - 1, 280, 0, -1, 0},
        {FIRST_PIN_X, 279, 0, -1, 0},
        {FIRST_PIN_X + CW - 1, 299, 1, 0, 0},
        {FIRST_PIN_X + CW, 300, 1, 1, 1},
        {PAST_LAST_PIN_X - 1, 379, 1, 4, 31},
        {FIRST_PIN_X + 3 * CW, 340, 1, 3, 3},
        // The closing borders are inside the area but match no pin.
        {FIRST_PIN_X, 380, 1, -2, 0},
        {PAST_LAST_PIN_X, 300, 1, -2, 0},
        {PAST_LAST_PIN_X + 1, 300, 0, -1, 0},
        {FIRST_PIN_X, 381, 0, -1, 0},
    };
    for (const Case &c : cases) {
        // Port 2 and column 17 are no expected hit in the table, so a state left alone can be told
        // from one that was set.
        host_window.hover_port = 2;
        host_window.hover_column = 17;
        EXPECT_EQ(port_hit_test(c.x, c.y, HitMode::inside), c.inside) << c.x << "," << c.y;
        // Hover mode returns 0 even on a pin; its result is the hover state.
        EXPECT_EQ(port_hit_test(c.x, c.y, HitMode::hover), 0);
        if (c.port == -2) {
            EXPECT_EQ(host_window.hover_port, 2) << c.x << "," << c.y;
            EXPECT_EQ(host_window.hover_column, 17);
        } else {
            EXPECT_EQ(host_window.hover_port, c.port) << c.x << "," << c.y;
            // Without a pin just hover_port is defined, as -1, so the column is not compared.
            if (c.port >= 0) {
                EXPECT_EQ(host_window.hover_column, c.column) << c.x << "," << c.y;
            }
        }
    }
}

// The width keeps its reset value here. With CW in force this point would be port 0, column 0.
TEST_F(WindowModelTest, hit_test_before_the_first_paint_finds_no_pin)
{
    EXPECT_EQ(port_hit_test(FIRST_PIN_X, 290, HitMode::click), 0);
    EXPECT_EQ(host_window.hover_port, -1);
}

TEST_F(WindowModelTest, click_on_a_pin_requests_a_toggle_and_elsewhere_not)
{
    host_window.char_width = CW;
    // x is 184 and y 325: (184 - 142) / 8 = 5 and (325 - 280) / 20 = 2. The click moves the hover
    // state to that pin too.
    host_left_button_down(FIRST_PIN_X + 5 * CW + 2, 325);
    EXPECT_TRUE(host_window.pin_toggle_requested);
    EXPECT_EQ(host_window.toggle_port, 2);
    EXPECT_EQ(host_window.toggle_column, 5);
    EXPECT_EQ(host_window.hover_port, 2);

    host_window.pin_toggle_requested = false;
    host_left_button_down(20, 20);
    EXPECT_FALSE(host_window.pin_toggle_requested);
    // y 380 is the closing border, inside the area but on no pin, so it must not request a toggle.
    host_left_button_down(FIRST_PIN_X, 380);
    EXPECT_FALSE(host_window.pin_toggle_requested);
}

TEST_F(WindowModelTest, pointer_over_the_same_pin_twice_redraws_once_and_leaving_clears)
{
    host_window.char_width = CW;
    host_mouse_move(FIRST_PIN_X + 1, 285);
    // x 143 and 144 both fall in column 0, so the second move changes nothing and asks for no
    // redraw.
    host_mouse_move(FIRST_PIN_X + 2, 290);
    ASSERT_EQ(redraws.size(), 1u);
    EXPECT_EQ(redraws[0], RedrawArea::port_area);
    EXPECT_EQ(host_description_line().substr(0, 22), "Port 0 Bit 31 Pin: 36 ");

    host_mouse_move(FIRST_PIN_X + CW, 290);
    EXPECT_EQ(redraws.size(), 2u);
    host_mouse_move(10, 100);
    EXPECT_EQ(redraws.size(), 3u);
    EXPECT_EQ(host_window.hover_port, -1);
    EXPECT_EQ(host_description_line(), std::string(99, ' '));
}

TEST_F(WindowModelTest, description_line_is_padded_to_99_characters)
{
    host_window.hover_port = 0;
    // Column 28 is bit 3. The expected text is 39 characters long, so the remaining 60 of the 99
    // must be spaces.
    host_window.hover_column = 31 - 3;
    std::string line = host_description_line();
    ASSERT_EQ(line.size(), 99u);
    EXPECT_EQ(line.substr(0, 39), "Port 0 Bit 3 Pin: 142 {P0.3/RXD0} Input");
    EXPECT_EQ(line.find_first_not_of(' ', 39), std::string::npos);
}

TEST_F(WindowModelTest, activity_lights_the_indicator_for_two_passes)
{
    // The counter drops by one per pass: 2 to 1 and 1 to 0 with the light on, then a third pass at
    // 0 turns it off. A redraw is due just when the light changes, and a further pass must not
    // take the counter below 0.
    lan_rx_activity = 2;
    host_check_activity();
    EXPECT_TRUE(host_window.rx_indicator_on);
    EXPECT_FALSE(host_window.tx_indicator_on);
    ASSERT_EQ(redraws.size(), 1u);
    EXPECT_EQ(redraws[0], RedrawArea::led_rect);
    host_check_activity();
    EXPECT_TRUE(host_window.rx_indicator_on);
    EXPECT_EQ(redraws.size(), 1u);
    host_check_activity();
    EXPECT_FALSE(host_window.rx_indicator_on);
    EXPECT_EQ(redraws.size(), 2u);
    host_check_activity();
    EXPECT_EQ(lan_rx_activity.load(), 0);
    EXPECT_EQ(redraws.size(), 2u);

    lan_tx_activity = 2;
    host_check_activity();
    EXPECT_TRUE(host_window.tx_indicator_on);
    EXPECT_EQ(lan_tx_activity.load(), 1);
}

// Builds a stream with one ports message: type, length, then for each of five ports three
// big-endian words for levels, directions and functions. Port 0 takes levels0, port 3 gets
// 0x33330000. The zero bytes behind it end the stream.
std::vector<uint8_t> ports_message(uint32_t levels0)
{
    std::vector<uint8_t> s(DISPLAY_STREAM_SIZE, 0);
    s[0] = DISPLAY_PORTS;
    s[1] = DISPLAY_PORTS_LENGTH;
    for (int p = 0; p < 5; ++p) {
        put_be32(&s[2 + 12 * p], p == 0 ? levels0 : 0x11110000u * p);
        put_be32(&s[2 + 12 * p + 4], 0x0000000Fu);
        put_be32(&s[2 + 12 * p + 8], 0x00000100u);
    }
    return s;
}

// Adds a message behind those present by stepping over type, length and payload until a zero type.
// With `zero` the length counts a closing NUL, which the zero-filled buffer already holds. The
// payload must fit the buffer and the one-byte length.
void append(std::vector<uint8_t> &s, uint8_t type, const std::string &payload, bool zero)
{
    size_t at = 0;
    while (s[at] != 0)
        at += 2 + s[at + 1];
    s[at] = type;
    s[at + 1] = uint8_t(payload.size() + (zero ? 1 : 0));
    std::memcpy(&s[at + 2], payload.data(), payload.size());
}

// The message is built afresh for the second call, so the test does not depend on what the first
// call leaves in the buffer.
TEST_F(WindowModelTest, display_stream_updates_the_port_views_and_redraws_once)
{
    std::vector<uint8_t> s = ports_message(0x80000001u);
    host_show_display_stream(s.data());
    EXPECT_EQ(port_views[0].levels, 0x80000001u);
    EXPECT_EQ(port_views[3].levels, 0x33330000u);
    EXPECT_EQ(port_views[4].directions, 0x0000000Fu);
    EXPECT_EQ(port_views[2].functions, 0x00000100u);
    ASSERT_EQ(redraws.size(), 1u);
    EXPECT_EQ(redraws[0], RedrawArea::port_area);

    // The same values again cause no redraw.
    s = ports_message(0x80000001u);
    host_show_display_stream(s.data());
    EXPECT_EQ(redraws.size(), 1u);
}

TEST_F(WindowModelTest, address_text_replaces_the_address_line)
{
    EXPECT_STREQ(host_window.address_text, "IP x.x.x.x : yy-yy-yy-yy-yy-yy");
    std::vector<uint8_t> s = ports_message(1);
    append(s, DISPLAY_ADDRESS_TEXT, "192.168.0.3 : 00-11-22-33-44-55 (Resolved)", true);
    host_show_display_stream(s.data());
    EXPECT_STREQ(host_window.address_text, "IP 192.168.0.3 : 00-11-22-33-44-55 (Resolved)");
    ASSERT_EQ(redraws.size(), 2u);
    EXPECT_EQ(redraws[1], RedrawArea::whole);

    // A text longer than the line holds is cut at 96 characters.
    std::vector<uint8_t> t(DISPLAY_STREAM_SIZE, 0);
    append(t, DISPLAY_ADDRESS_TEXT, std::string(200, '7'), false);
    // The payload carries no NUL, so its length byte of 200 is what bounds it. With the "IP "
    // prefix the line ends up 99 characters long.
    host_show_display_stream(t.data());
    EXPECT_EQ(std::string(host_window.address_text), "IP " + std::string(96, '7'));
}

TEST_F(WindowModelTest, unknown_message_ends_the_stream_and_clears_its_rest)
{
    std::vector<uint8_t> s(DISPLAY_STREAM_SIZE, 0);
    // Type 9 has no handler, so the valid address message behind it must not take effect either.
    append(s, 9, "xyz", false);
    append(s, DISPLAY_ADDRESS_TEXT, "10.0.0.1 : 00-00-00-00-00-01", true);
    host_show_display_stream(s.data());
    EXPECT_STREQ(host_window.address_text, "IP x.x.x.x : yy-yy-yy-yy-yy-yy");
    EXPECT_TRUE(redraws.empty());
    for (uint8_t b : s)
        ASSERT_EQ(b, 0);
}

TEST_F(WindowModelTest, a_ports_message_of_more_than_five_groups_updates_five_ports)
{
    std::vector<uint8_t> s(DISPLAY_STREAM_SIZE, 0);
    s[0] = DISPLAY_PORTS;
    // 21 groups of 12 bytes make 252; the groups after the fifth have no port view to go to.
    s[1] = 252;  // 21 groups
    std::memset(&s[2], 0xAB, 252);
    host_show_display_stream(s.data());
    for (int p = 0; p < 5; ++p)
        EXPECT_EQ(port_views[p].levels, 0xABABABABu);
}

TEST_F(WindowModelTest, commands_without_a_dialog)
{
    EXPECT_TRUE(host_window_command(CMD_UART1_HELLO));
    EXPECT_TRUE(host_window_command(CMD_USB_ENUMERATION));
    EXPECT_TRUE(redraws.empty());
    EXPECT_FALSE(host_window_command(CMD_EXIT));
    EXPECT_FALSE(host_window_command(CMD_INFO));
    EXPECT_FALSE(host_window_command(CMD_SELECT_NIC));
}

TEST_F(WindowModelTest, title_names_the_environment_and_the_board)
{
    char text[BOARD_TEXT_SIZE];
    board_description_text(text);
    EXPECT_EQ(host_window_title(),
              "Qalmore Environment - Qalmore Demo project [KEIL MCB2300 : 72.0MHz]");
}

// Clicks go to the device as SIM_PIN_TOGGLE in the next pass.
class WindowToggleTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        host_window_reset_state();
        port_view_reset_state();
        // Set after the reset, because clicks find no pin while the width has its reset value.
        host_window.char_width = CW;
        start();
        tick();
    }
    void TearDown() override
    {
        host_window_reset_state();
        port_view_reset_state();
        SimTest::TearDown();
    }
    void click(int port, int bit)
    {
        // Aims 5 pixels below the top of the port's row. Port 0, bit 3 gives x = 142 + 28 * 8 =
        // 366 and y = 285. Taking the toggle then hands the request on and clears it.
        host_left_button_down(FIRST_PIN_X + (31 - bit) * CW, 280 + 20 * port + 5);
        host_take_pin_toggle();
    }
};

TEST_F(WindowToggleTest, click_on_an_input_pin_toggles_it_in_the_next_ports_message)
{
    // The level is read before the click, so the test holds whichever level the pin starts with.
    bool was_high = (hw_port_levels(0) >> 3 & 1) != 0;
    click(0, 3);
    EXPECT_FALSE(host_window.pin_toggle_requested);
    ASSERT_EQ(tick(), SIM_RESULT_DISPLAY);
    host_show_display_stream(display.data());
    EXPECT_EQ((port_views[0].levels >> 3 & 1) != 0, !was_high);
}

TEST_F(WindowToggleTest, click_on_an_output_pin_changes_nothing)
{
    hw_regs.ports[0].direction |= 1u << 3;
    // This pass absorbs the direction change, so a result of SIM_RESULT_NONE after the click shows
    // that the click itself changed nothing.
    tick();
    uint32_t before = hw_port_levels(0);
    click(0, 3);
    EXPECT_EQ(tick(), SIM_RESULT_NONE);
    EXPECT_EQ(hw_port_levels(0), before);
}

}  // namespace
