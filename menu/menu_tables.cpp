// The six menus and the hidden command, with their exact texts and layout.
#include "menu/menu.h"

namespace {
// Each row holds the typed name, the help text, the class and a number. For the classes handled in
// menu_commands.cpp the number is the action its handler switches on, so the two must be changed
// together: set_eth_speed with MENU_CLASS_LAN and 6 ends in set_lan_speed.
const MenuEntry main_entries[] = {
    {"1", "Configure LAN interface", MENU_CLASS_NAVIGATE, 4},
    {"2", "Configure serial interface", MENU_CLASS_NAVIGATE, 5},
    {"3", "Go to I/O menu", MENU_CLASS_NAVIGATE, 6},
    {"4", "Go to administration menu", MENU_CLASS_NAVIGATE, 7},
    {"5", "Go to overview/statistics menu", MENU_CLASS_NAVIGATE, 9},
    {"help", "Display menu specific help", MENU_CLASS_NAVIGATE, 0},
    {"quit", "Leave command mode", MENU_CLASS_SESSION, 0},
};

// The class follows the handler, not the menu: set_dhcp changes a service flag and save writes
// parameters. show_config prints the working copy, show_config_o the parameters in use, so the two
// can differ while edits are unsaved.
const MenuEntry lan_entries[] = {
    {"up", "go to main menu", MENU_CLASS_NAVIGATE, 12},
    {"set_dhcp", "<enable/disable> DHCP", MENU_CLASS_SWITCH, 1},
    {"set_ip_add", "Set IP address", MENU_CLASS_LAN, 1},
    {"set_ip_mask", "Set IP subnet mask", MENU_CLASS_LAN, 2},
    {"set_ip_gway", "Set default gateway", MENU_CLASS_LAN, 3},
    {"set_eth_speed", "Set LAN speed (10/100/AUTO)", MENU_CLASS_LAN, 6},
    {"show_config", "Show network configuration", MENU_CLASS_LAN, 5},
    {"show_config_o", "Show original network configuration", MENU_CLASS_LAN, 10},
    {"save", "Save configuration to FLASH", MENU_CLASS_PARAMETERS, 6},
    {"validate", "Validate temporary config. in FLASH", MENU_CLASS_PARAMETERS, 5},
    {"ping", "Ping test IP address", MENU_CLASS_LAN, 0},
    {"arp -a", "Request ARP table", MENU_CLASS_LAN, 7},
    {"arp -d", "Delete ARP table", MENU_CLASS_LAN, 8},
    {"help", "Display menu specific help", MENU_CLASS_NAVIGATE, 0},
    {"quit", "Leave command mode", MENU_CLASS_SESSION, 0},
};

// No settings here, only the three rows that the other submenus share.
const MenuEntry serial_entries[] = {
    {"up", "go to main menu", MENU_CLASS_NAVIGATE, 12},
    {"help", "Display menu specific help", MENU_CLASS_NAVIGATE, 0},
    {"quit", "Leave command mode", MENU_CLASS_SESSION, 0},
};

// save is action 12 of the system class here, io_save_defaults, and not the parameter save of the
// LAN and administration menus.
const MenuEntry io_entries[] = {
    {"up", "go to main menu", MENU_CLASS_NAVIGATE, 12},
    {"set_ddr", "Set port type [1..4] [<i>|<o>", MENU_CLASS_SYSTEM, 2},
    {"get_ddr", "Get data direction [1..4]", MENU_CLASS_SYSTEM, 11},
    {"read_port", "Read port input [1..4]", MENU_CLASS_SYSTEM, 4},
    {"write_port", "Set port output [1..4] [0/1]", MENU_CLASS_SYSTEM, 5},
    {"save", "Save port setting as default", MENU_CLASS_SYSTEM, 12},
    {"help", "Display menu specific help", MENU_CLASS_NAVIGATE, 0},
    {"quit", "Leave command mode", MENU_CLASS_SESSION, 0},
};

// Three rows act on the whole set: save stores the working copy, reject copies the parameters in
// use back over it, and restore loads the factory set and stores it without a save.
const MenuEntry admin_entries[] = {
    {"up", "go to main menu", MENU_CLASS_NAVIGATE, 12},
    {"set_ftp", "<enable/disable> FTP server", MENU_CLASS_SWITCH, 2},
    {"set_telnet", "<enable/disable> Telnet service", MENU_CLASS_SWITCH, 0},
    {"set_web", "<enable/disable> WEB server", MENU_CLASS_SWITCH, 3},
    {"set_web_auth", "<enable/disable> WEB server authentication", MENU_CLASS_SWITCH, 5},
    {"show_config", "Show configuration", MENU_CLASS_SHOW, 2},
    {"save", "Save configuration to FLASH", MENU_CLASS_PARAMETERS, 6},
    {"reject", "Reset non-saved changes", MENU_CLASS_PARAMETERS, 7},
    {"restore", "Restore factory settings", MENU_CLASS_PARAMETERS, 2},
    {"reset", "Reset device", MENU_CLASS_SYSTEM, 0},
    {"help", "Display menu specific help", MENU_CLASS_NAVIGATE, 0},
    {"quit", "Leave command mode", MENU_CLASS_SESSION, 0},
};

const MenuEntry stats_entries[] = {
    {"up", "go to main menu", MENU_CLASS_NAVIGATE, 12},
    {"ipstat", "Show Ethernet statistics", MENU_CLASS_LAN, 4},
    {"r_ipstat", "Reset Ethernet statistics", MENU_CLASS_LAN, 11},
    {"up_time", "Show operating time", MENU_CLASS_SYSTEM, 10},
    {"memory", "Show memory use", MENU_CLASS_SYSTEM, 1},
    {"help", "Display menu specific help", MENU_CLASS_NAVIGATE, 0},
    {"quit", "Leave command mode", MENU_CLASS_SESSION, 0},
};

// Taking the array by reference lets the compiler deduce N, and a plain pointer is refused. The
// result is a byte, so a table may hold up to 255 rows.
template <typename T, unsigned N>
constexpr uint8_t count_of(const T (&)[N])
{
    return uint8_t(N);
}
}  // namespace

// After the main menu the rows follow its choices 1 to 5. A new command needs only a row in its
// table, as the count is deduced; for io_entries it is 8.
const MenuDescriptor menu_descriptors[MENU_COUNT] = {
    {main_entries, 15, count_of(main_entries), "     Main menu"},
    {lan_entries, 20, count_of(lan_entries), " LAN configuration"},
    {serial_entries, 22, count_of(serial_entries), "   Serial config."},
    {io_entries, 15, count_of(io_entries), " Input/Output menu"},
    {admin_entries, 17, count_of(admin_entries), "   Admin. menu"},
    {stats_entries, 17, count_of(stats_entries), "   Stats. menu"},
};

// Kept out of the descriptors and without a help text; it leads to set_mac.
const MenuEntry menu_hidden_entries[1] = {
    {"MAC", nullptr, MENU_CLASS_LAN, 9},
};
