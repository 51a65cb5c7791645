// Line input, matching and dispatch of the engine, without a connection.
#include <cstring>
#include <string>

#include "app/params_fixture.h"
#include "menu/menu.h"

namespace {

// Feeds bytes straight into `menu_input` through `type` and checks what comes back: the return
// value, the text gathered in `captured_text`, and the changes in `menu_state` and
// `working_params`. Input only runs in an active session, so the set-up puts the state there
// before each test. Unfinished text stays in `menu_state.line` between calls until a carriage
// return ends it, so a test may build one line from several `type` calls. Output piles up too,
// hence the clearing of `captured_text` before a comparison.
class MenuInputTest : public ParamsTest {
protected:
    void SetUp() override
    {
        ParamsTest::SetUp();
        menu_state.session_state = MENU_SESSION_ACTIVE;
    }
    // Passes the length explicitly, so NULs inside the text reach the input code. The result is 0
    // while no line was completed and 1 once one ran; it is not a count, as two lines in one
    // segment also give 1.
    int type(const std::string &text)
    {
        return menu_input(reinterpret_cast<const uint8_t *>(text.data()), uint16_t(text.size()));
    }
};

TEST_F(MenuInputTest, matching_needs_the_whole_word)
{
    struct Case {
        const char *line;
        const char *command;
        const char *arguments;  // null: no match
    };
    // Blanks after the word are skipped, but a tab or the byte 0xB0 ends the word and stays in the
    // arguments. An underscore or a letter continues the word, so "up_time" is no match for "up".
    // Case matters.
    const Case cases[] = {
        {"show_config", "show_config", ""},
        {"show_config_o", "show_config", nullptr},
        {"show_config_o", "show_config_o", ""},
        {"ping   1.2.3.4", "ping", "1.2.3.4"},
        {"ping\t1.2.3.4", "ping", "\t1.2.3.4"},
        {"arp -a", "arp -a", ""},
        {"arp -ab", "arp -a", nullptr},
        {"help", "help", ""},
        {"Help", "help", nullptr},
        {"HELP", "help", nullptr},
        {"hel", "help", nullptr},
        {"up\xb0", "up", "\xb0"},
        {"up_time", "up", nullptr},
    };
    for (const Case &c : cases) {
        char line[MENU_LINE_SIZE];
        std::strcpy(line, c.line);
        char *arguments = menu_match(line, c.command);
        if (c.arguments == nullptr) {
            EXPECT_EQ(arguments, nullptr) << c.line << " / " << c.command;
        } else {
            ASSERT_NE(arguments, nullptr) << c.line << " / " << c.command;
            EXPECT_STREQ(arguments, c.arguments) << c.line;
        }
    }
}

TEST_F(MenuInputTest, unknown_commands_and_empty_lines_get_question_marks)
{
    // The leading blank in " help" is not skipped, so that line matches no command.
    for (const char *line : {"\r", "HELP\r", "Help\r", "nothing\r", " help\r"}) {
        captured_text.clear();
        EXPECT_EQ(type(line), 1) << line;
        EXPECT_EQ(captured_text, "\r\n??\r\n#") << line;
    }
}

TEST_F(MenuInputTest, backspace_erases_the_last_character)
{
    menu_state.current_menu = MENU_STATS;
    EXPECT_EQ(type("u"), 0);
    EXPECT_EQ(type("pX"), 0);
    captured_text.clear();
    EXPECT_EQ(type("\b"), 0);
    // The blank overwrites the character on the screen and the backspace returns the cursor to its
    // place.
    EXPECT_EQ(captured_text, " \b");
    captured_text.clear();
    EXPECT_EQ(type("_time\r"), 1);
    // `rfind` from position 0 tests the prefix only, since the time that follows varies.
    EXPECT_EQ(captured_text.rfind("\r\nThe device has been operating for ", 0), 0u);
}

TEST_F(MenuInputTest, backspace_on_an_empty_line_does_nothing)
{
    EXPECT_EQ(type("\b\b"), 0);
    EXPECT_TRUE(captured_text.empty());
    EXPECT_EQ(menu_state.line_length, 0);
}

TEST_F(MenuInputTest, abc_backspace_d_runs_abd)
{
    type("abc\bd");
    EXPECT_EQ(menu_state.line_length, 3);
    // Compared by length, because the terminator is only written when the line ends.
    EXPECT_EQ(std::string(menu_state.line, 3), "abd");
}

TEST_F(MenuInputTest, line_feeds_and_nuls_are_ignored_and_two_lines_in_one_segment_both_run)
{
    menu_state.current_menu = MENU_LAN;
    captured_text.clear();
    const char segment[] = "set_ip_add 10.1.2.3\r\n\0set_ip_mask 255.0.0.0\r\n";
    // `sizeof` minus 1 drops the literal's own terminator but keeps the NUL in the middle, where a
    // plain C string would stop.
    EXPECT_EQ(type(std::string(segment, sizeof segment - 1)), 1);
    EXPECT_EQ(captured_text, "\r\n#\r\n#");
    EXPECT_EQ(working_params->network.ip_address[0], 10);
    EXPECT_EQ(working_params->network.subnet_mask[1], 0);
}

// Once 39 characters are held, each further one goes to the buffer's last position, where
// the terminator replaces it when the line ends: the line keeps its first 39 characters.
TEST_F(MenuInputTest, a_line_holds_39_characters)
{
    std::string long_line(39, 'a');
    type(long_line);
    EXPECT_EQ(menu_state.line_length, 39);
    type("bcd");
    EXPECT_EQ(menu_state.line_length, 39);
    EXPECT_EQ(std::string(menu_state.line, 39), long_line);
    // 'b', 'c' and 'd' were written in turn to index 39, so the last one remains.
    EXPECT_EQ(menu_state.line[39], 'd');
    type(std::string(500, 'z'));  // never beyond the buffer
    EXPECT_EQ(menu_state.line_length, 39);
    captured_text.clear();
    type("\r");
    EXPECT_EQ(menu_state.line_length, 0);
    EXPECT_EQ(captured_text, "\r\n??\r\n#");
}

TEST_F(MenuInputTest, characters_beyond_the_39th_do_not_reach_the_command)
{
    menu_state.current_menu = MENU_LAN;
    std::string speed = "set_eth_speed";
    // 13 characters and 24 blanks make 37, so '1' and '0' land at indexes 37 and 38. The second
    // '0' goes to index 39, where the terminator replaces it.
    speed += std::string(37 - speed.size(), ' ') + "100\r";  // "100" cut to "10"
    type(speed);
    EXPECT_EQ(working_params->network.flags & 3, NET_LAN_10M);
}

TEST_F(MenuInputTest, the_hidden_mac_command_is_found_in_every_menu)
{
    network_params.mac_address[0] = 2;  // a MAC in force: refused, but matched
    for (uint8_t menu = 0; menu < MENU_COUNT; ++menu) {
        menu_state.current_menu = menu;
        captured_text.clear();
        type("MAC 02-00-00-00-00-01\r");
        EXPECT_EQ(captured_text, "MAC may not be modified!!\r\n\r\n#") << int(menu);
    }
    captured_text.clear();
    // Lower case matches nothing, here in the last menu the loop selected.
    type("mac 02-00-00-00-00-01\r");
    EXPECT_EQ(captured_text, "\r\n??\r\n#");
}

TEST_F(MenuInputTest, nothing_runs_before_the_session_is_active)
{
    for (uint16_t state : {MENU_SESSION_IDLE, MENU_SESSION_ACCEPTED, MENU_SESSION_NEGOTIATING}) {
        menu_state.session_state = state;
        captured_text.clear();
        EXPECT_EQ(type("help\r"), 0);
        EXPECT_TRUE(captured_text.empty());
    }
}

TEST_F(MenuInputTest, navigation_changes_the_current_menu)
{
    struct Case {
        uint8_t from;
        const char *line;
        uint8_t to;
    };
    // The digits navigate from the main menu only: "1" typed in the LAN menu leaves it current.
    const Case cases[] = {
        {MENU_MAIN, "1\r", MENU_LAN},   {MENU_MAIN, "2\r", MENU_SERIAL},
        {MENU_MAIN, "3\r", MENU_IO},    {MENU_MAIN, "4\r", MENU_ADMIN},
        {MENU_MAIN, "5\r", MENU_STATS}, {MENU_STATS, "up\r", MENU_MAIN},
        {MENU_SERIAL, "help\r", MENU_SERIAL}, {MENU_LAN, "1\r", MENU_LAN},
    };
    for (const Case &c : cases) {
        // Set directly, so no case depends on where the previous one ended.
        menu_state.current_menu = c.from;
        type(c.line);
        EXPECT_EQ(menu_state.current_menu, c.to) << c.line;
    }
}

}  // namespace
