// Each command's output and failure texts, fed as lines to the engine with the session's
// output captured from the debug handle.
#include <cstring>
#include <string>

#include "app/params_fixture.h"
#include "app/services.h"
#include "menu/menu.h"
#include "net/arp.h"
#include "sim/hw.h"

namespace {

// Feeds single lines to the menu engine in an active session and compares all that was printed,
// including the # prompt at the end.
class MenuCommandTest : public ParamsTest {
protected:
    void SetUp() override
    {
        ParamsTest::SetUp();
        menu_state.session_state = MENU_SESSION_ACTIVE;
    }
    // Runs one line in `menu` and returns what it printed.
    std::string run(uint8_t menu, const char *line)
    {
        // The menu is chosen for each line because the same word can differ by menu: show_config
        // prints addresses in the LAN menu and device data in the admin menu.
        menu_state.current_menu = menu;
        char buffer[MENU_LINE_SIZE];
        // The engine gets a writable copy. strncpy adds no terminator when the line fills the
        // space, so the last byte is set separately, and a longer line is cut.
        std::strncpy(buffer, line, sizeof buffer - 1);
        buffer[sizeof buffer - 1] = 0;
        captured_text.clear();
        // The length passed on includes the terminator, so "quit" counts as 5.
        menu_execute_line(buffer, uint16_t(std::strlen(buffer) + 1));
        return captured_text;
    }
    PortRegisters &led() { return hw_regs.ports[LED_PORT]; }
};

TEST_F(MenuCommandTest, show_config_lists_the_working_set)
{
    // The address contains a zero byte, so it is copied by length and not as text.
    mem_copy(working_params->network.mac_address, "\x00\x11\x22\xaa\xbb\xcc", 6);
    EXPECT_EQ(run(MENU_LAN, "show_config"),
              "\r\nIP address = 192.168.0.3\r\nMAC address = 00-11-22-aa-bb-cc"
              "\r\nSubnet mask = 255.255.254.0\r\nDefault gateway = 192.168.0.1\r\n"
              "LAN speed AUTO\r\nDHCP_SERVER - disabled\r\n\r\n#");
}

TEST_F(MenuCommandTest, a_malformed_address_changes_nothing_and_says_nothing)
{
    // Too few parts, a part of four digits and no argument at all. The only answer is the prompt,
    // so the show_config afterwards is what proves that the addresses were kept.
    const char *commands[] = {"set_ip_add 10.1", "set_ip_mask 255.0", "set_ip_gway 1234.1.1.1",
                              "set_ip_add"};
    for (const char *command : commands)
        EXPECT_EQ(run(MENU_LAN, command), "\r\n#") << command;
    EXPECT_EQ(run(MENU_LAN, "show_config"),
              "\r\nIP address = 192.168.0.3\r\nMAC address = 00-00-00-00-00-00"
              "\r\nSubnet mask = 255.255.254.0\r\nDefault gateway = 192.168.0.1\r\n"
              "LAN speed AUTO\r\nDHCP_SERVER - disabled\r\n\r\n#");
}

TEST_F(MenuCommandTest, set_ip_add_changes_the_working_set_only)
{
    EXPECT_EQ(run(MENU_LAN, "set_ip_add 10.1.2.3"), "\r\n#");
    EXPECT_EQ(run(MENU_LAN, "set_ip_mask 255.0.0.0"), "\r\n#");
    EXPECT_EQ(run(MENU_LAN, "set_ip_gway 10.0.0.1"), "\r\n#");
    working_params->user.service_flags |= SVC_DHCP;
    EXPECT_EQ(run(MENU_LAN, "show_config"),
              "\r\nIP address = 10.1.2.3\r\nMAC address = 00-00-00-00-00-00"
              "\r\nSubnet mask = 255.0.0.0\r\nDefault gateway = 10.0.0.1\r\n"
              "LAN speed AUTO\r\nDHCP_SERVER - enabled\r\n\r\n#");
    // The set in force is untouched; its DHCP line still follows the working set.
    EXPECT_EQ(run(MENU_LAN, "show_config_o"),
              "\r\nIP address = 192.168.0.3\r\nMAC address = 00-00-00-00-00-00"
              "\r\nSubnet mask = 255.255.254.0\r\nDefault gateway = 192.168.0.1\r\n"
              "LAN speed AUTO\r\nDHCP_SERVER - enabled\r\n\r\n#");
}

struct SpeedCase {
    const char *line;
    const char *output;
    uint16_t flags_after;  // LAN speed bits
};

TEST_F(MenuCommandTest, set_eth_speed_takes_exactly_10_100_or_auto)
{
    // The word must match in full: a trailing blank, lower case or a missing argument is refused.
    // AUTO is stored as neither speed bit set.
    const SpeedCase cases[] = {
        {"set_eth_speed 100", "\r\n#", NET_LAN_100M},
        {"set_eth_speed 10", "\r\n#", NET_LAN_10M},
        {"set_eth_speed AUTO", "\r\n#", 0},
        {"set_eth_speed 100 ", "Incorrect LAN speed\r\n\r\n#", NET_LAN_100M},
        {"set_eth_speed auto", "Incorrect LAN speed\r\n\r\n#", NET_LAN_100M},
        {"set_eth_speed", "Incorrect LAN speed\r\n\r\n#", NET_LAN_100M},
    };
    const char *shown[] = {"100", "10", "AUTO"};
    int i = 0;
    for (const SpeedCase &c : cases) {
        // The AUTO case has just cleared both speed bits. Setting 100M again lets the refused
        // lines show that they keep the old speed; with the bits at 0, a refusal that cleared them
        // would pass unnoticed.
        if (i == 3)
            working_params->network.flags = uint16_t((working_params->network.flags & ~3) | NET_LAN_100M);
        EXPECT_EQ(run(MENU_LAN, c.line), c.output) << c.line;
        EXPECT_EQ(working_params->network.flags & (NET_LAN_10M | NET_LAN_100M), c.flags_after) << c.line;
        EXPECT_EQ(working_params->network.flags & ~3, 0x001C) << c.line;  // other flags kept
        if (i < 3) {
            std::string config = run(MENU_LAN, "show_config");
            EXPECT_NE(config.find(std::string("LAN speed ") + shown[i] + "\r\n"), std::string::npos);
        }
        ++i;
    }
}

TEST_F(MenuCommandTest, switches_take_exactly_enable_or_disable)
{
    struct Case {
        uint8_t menu;
        const char *line;
        const char *output;
        uint8_t flags_after;
    };
    // The cases build on one another and must keep their order. From 0x5D, set_web disable clears
    // 0x08 (0x55) and enable restores it, set_web_auth adds 0x20 (0x7D), set_ftp disable clears
    // 0x04 (0x79) and set_dhcp adds 0x02 (0x7B). A refused line repeats the value before it.
    const Case cases[] = {
        {MENU_ADMIN, "set_web on", "\r\nInvalid switch\r\n\r\n#", 0x5D},
        {MENU_ADMIN, "set_web disable", "\r\n#", 0x55},
        {MENU_ADMIN, "set_web enable", "\r\n#", 0x5D},
        {MENU_ADMIN, "set_web enable ", "\r\nInvalid switch\r\n\r\n#", 0x5D},
        {MENU_ADMIN, "set_web_auth enable", "\r\n#", 0x7D},
        {MENU_ADMIN, "set_ftp disable", "\r\n#", 0x79},
        {MENU_LAN, "set_dhcp enable", "\r\n#", 0x7B},
        {MENU_LAN, "set_dhcp Disable", "\r\nInvalid switch\r\n\r\n#", 0x7B},
        {MENU_LAN, "set_web disable", "\r\n??\r\n#", 0x7B},  // not a LAN command
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(c.menu, c.line), c.output) << c.line;
        EXPECT_EQ(working_params->user.service_flags, c.flags_after) << c.line;
    }
}

TEST_F(MenuCommandTest, device_information)
{
    // The serial number is derived from this address: the last four bytes, 0x22334455, are
    // 573785173, and the first two, 0x0011, are the 17 after the dash.
    mem_copy(working_params->network.mac_address, "\x00\x11\x22\x33\x44\x55", 6);
    EXPECT_EQ(run(MENU_ADMIN, "show_config"),
              "\n\rSerial number: 573785173-17\n\rSoftware version V1.3.005\n\r"
              "Device identification: Qalmore Number 1\r\n#");
}

TEST_F(MenuCommandTest, device_name_without_terminator_stays_inside_its_field)
{
    // Fills all 20 bytes of the name and leaves no room for a terminator. Printing has to stop at
    // the field size, or it would run on into whatever follows in the structure.
    std::memset(working_params->user.device_name, 'x', sizeof working_params->user.device_name);
    std::string out = run(MENU_ADMIN, "show_config");
    EXPECT_NE(out.find("Device identification: " + std::string(20, 'x') + "\r\n#"), std::string::npos);
}

TEST_F(MenuCommandTest, reject_puts_back_the_sets_in_force)
{
    run(MENU_ADMIN, "set_web disable");
    run(MENU_LAN, "set_ip_add 10.9.9.9");
    // One reject restores both sets, so the address changed in the LAN menu goes back as well,
    // although the command is given in the admin menu.
    EXPECT_EQ(run(MENU_ADMIN, "reject"), "\n\rOriginal parameters restored\n\r\r\n#");
    EXPECT_EQ(std::memcmp(&working_params->network, &network_params, sizeof network_params), 0);
    EXPECT_EQ(std::memcmp(&working_params->user, user_params, sizeof *user_params), 0);
}

TEST_F(MenuCommandTest, ipstat_prints_the_18_counters)
{
    std::string out = run(MENU_STATS, "ipstat");
    std::string expected = "\r\nEthernet Statistics\r\n";
    const char *names[] = {"Total Rx frames", "Rx overruns", "Rx ARP", "Rx ICMP", "Rx UDP",
                           "Rx TCP", "Rx checksum errors", "Rx other protocols",
                           "Foreign Rx ARP", "Foreign Rx ICMP", "Foreign Rx UDP",
                           "Foreign Rx TCP", "Total Tx frames", "ARP sent", "ICMP sent",
                           "UDP sent", "TCP sent", "Other events"};
    for (const char *name : names)
        expected += std::string("\r\n") + name + " = 0";
    expected += "\r\nFailed logins = 0";  // Telnet and FTP together
    expected += "\r\n\r\n#";
    EXPECT_EQ(out, expected);
}

TEST_F(MenuCommandTest, up_time_and_memory)
{
    // Twenty ticks make a second: one day, one hour, one minute and one second are 90061 seconds
    // or 1801220 ticks. Minutes and seconds are padded to two digits, the hours are not.
    kernel_ticks = (86400 + 3600 + 60 + 1) * 20;
    EXPECT_EQ(run(MENU_STATS, "up_time"),
              "\r\nThe device has been operating for 1 Days 1:01:01\r\n#");
    char expected[160];
    // Put together at run time, because the free heap depends on what the fixture's set-up has
    // allocated.
    std::snprintf(expected, sizeof expected,
                  "\n\rSystem memory use:\n\r==================\n\rFree heap = 0x%04x from "
                  "0x%04x\n\rUnused stack = 0x0000\n\r\r\n#",
                  unsigned(heap_free_bytes()), unsigned(heap_size()));
    EXPECT_EQ(run(MENU_STATS, "memory"), expected);
    EXPECT_EQ(run(MENU_STATS, "r_ipstat"), "\r\n#");
}

TEST_F(MenuCommandTest, port_commands)
{
    struct Case {
        const char *line;
        const char *output;
    };
    const Case cases[] = {
        {"get_ddr 1", "\r\nPort direction: OUTPUT\r\n\r\n#"},
        {"get_ddr 5", "Bad port number\r\n\r\n#"},
        {"get_ddr", "Bad port number\r\n\r\n#"},
        {"read_port 4", "Port state: 0\r\n\r\n#"},
        {"read_port 0", "Invalid port\r\n\r\n#"},
        {"write_port 5 1", "Invalid port\r\n\r\n#"},
        {"set_ddr 3", "\r\n??\r\n#\r\n#"},
        {"set_ddr 3 x", "\r\n??\r\n#\r\n#"},
        {"set_ddr 3 a", "\r\n#"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(MENU_IO, c.line), c.output) << c.line;
}

TEST_F(MenuCommandTest, write_port_drives_one_bit_and_clears_the_others)
{
    led().direction = 0xFF;
    // Starting from all ones makes the clearing visible. Port 3 is bit 2, so 0xFF becomes 0x04
    // plus the kept 0x20, which is 0x24.
    hw_output_latch[LED_PORT] = 0xFF;
    EXPECT_EQ(run(MENU_IO, "write_port 3 1"), "\r\n#");
    EXPECT_EQ(hw_output_latch[LED_PORT] & 0xFF, 0x24u);  // bit 2 high, bit 5 untouched
    EXPECT_EQ(run(MENU_IO, "write_port 3 0"), "\r\n#");
    EXPECT_EQ(hw_output_latch[LED_PORT] & 0xFF, 0x20u);
    // "1x" reads as the hexadecimal 0x11: no bit of the port.
    EXPECT_EQ(run(MENU_IO, "write_port 1x 1"), "\r\n#");
    EXPECT_EQ(hw_output_latch[LED_PORT] & 0xFF, 0x20u);
}

TEST_F(MenuCommandTest, set_ddr_sets_the_direction_register)
{
    led().direction = 0x0F;
    // Port 2 is bit 1, and input is a 0: 0x0F becomes 0x0D. The second command sets the bit again,
    // and shows that several blanks and the single letter o are accepted.
    EXPECT_EQ(run(MENU_IO, "set_ddr 2 in"), "\r\n#");
    EXPECT_EQ(led().direction, 0x0Du);
    EXPECT_EQ(run(MENU_IO, "set_ddr 2   o"), "\r\n#");
    EXPECT_EQ(led().direction, 0x0Fu);
    // The working set holds the directions too, and agrees with the register after both commands.
    EXPECT_EQ(working_params->user.port_directions, 0x0F);
}

TEST_F(MenuCommandTest, arp_table_is_empty_before_anything_is_resolved)
{
    EXPECT_EQ(run(MENU_LAN, "arp -a"), "\r\nARP Table contents:\r\nEnd\r\n\r\n#");
    EXPECT_EQ(run(MENU_LAN, "arp -d"), "\r\n#");
}

TEST_F(MenuCommandTest, mac_is_refused_while_a_mac_is_in_force_or_malformed)
{
    // A single byte other than zero, even the last, counts as an address in force.
    network_params.mac_address[5] = 1;
    EXPECT_EQ(run(MENU_MAIN, "MAC 02-11-22-33-44-55"), "MAC may not be modified!!\r\n\r\n#");
    EXPECT_EQ(working_params->network.mac_address[0], 0);
    // With the address in force all zero again, the next refusal can only come from the short
    // argument. Both cases print the same text.
    network_params.mac_address[5] = 0;
    EXPECT_EQ(run(MENU_STATS, "MAC 02-11-22"), "MAC may not be modified!!\r\n\r\n#");
    // Neither refused command may leave a reset request behind.
    EXPECT_FALSE(hw_reset_pending());
}

TEST_F(MenuCommandTest, quit_says_goodbye_once)
{
    EXPECT_EQ(run(MENU_IO, "quit"), "\n\rBye Bye\n\r\r\n#");
    EXPECT_EQ(menu_state.session_state, MENU_SESSION_QUITTING);
    // The first quit has moved the session on to MENU_SESSION_QUITTING, so the farewell is not
    // printed again.
    EXPECT_EQ(run(MENU_IO, "quit"), "\r\n#");
}

TEST_F(MenuCommandTest, reset_requests_a_device_reset)
{
    // The command only leaves a request pending, so the line still finishes with its prompt.
    EXPECT_EQ(run(MENU_ADMIN, "reset"), "\r\n#");
    EXPECT_TRUE(hw_reset_pending());
}

}  // namespace
