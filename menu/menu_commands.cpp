// What each menu command does and prints. Commands edit the working parameter set; only
// the service switches act at once, everything else waits for a save and a restart.
#include "menu/menu_commands.h"

#include "app/app_task.h"
#include "app/login_delay.h"
#include "app/params.h"
#include "app/services.h"
#include "kernel/heap.h"
#include "kernel/param.h"
#include "kernel/text.h"
#include "menu/menu.h"
#include "net/addr_text.h"
#include "net/arp.h"
#include "net/eth.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "sim/hw.h"

namespace {
// Room for AUTO, the longest name: four letters and the NUL.
constexpr uint8_t LAN_SPEED_NAME_SIZE = 5;
// The index links both LAN speed functions: 0 stands for NET_LAN_10M, 1 for NET_LAN_100M and 2 for
// neither flag, so a reordered list would set and show the wrong speed.
const char lan_speed_names[3][LAN_SPEED_NAME_SIZE] = {"10", "100", "AUTO"};

const char *const INVALID_SWITCH = "\r\nInvalid switch\r\n";
const char *const BAD_COMMAND = "\r\n??\r\n#";
const char *const INVALID_PORT = "Invalid port\r\n";
const char *const MAC_LOCKED = "MAC may not be modified!!\r\n";
const char *const CONFIGURATION_SAVED = "\n\rConfiguration saved\n\r";

constexpr uint8_t ARP_ENTRIES_LISTED = 8;  // entry 0 always reads as zeros
constexpr uint8_t PING_TTL = 128;
constexpr uint8_t PING_PARAM = 0xFF;  // marks our own pings in ARP and ICMP results
}  // namespace

static void print(const char *text) { debug_print(text); }

static void print_ip(const uint8_t *ip)
{
    char text[16];
    ip_bin_to_text(ip, text);
    print(text);
}

static void print_mac(const uint8_t *mac)
{
    // Six groups of two digits, five dashes and the NUL: 12 + 5 + 1 = 18.
    char text[18];
    mac_bin_to_text(mac, text);
    print(text);
}

static void print_decimal(uint32_t value)
{
    // The largest value, 4294967295, takes ten digits and the NUL.
    char text[11];
    text_format_decimal(value, 0, text);
    print(text);
}

// Takes the port as a character and sees only the first one typed, so "12" passes as port 1 here;
// write_port has to cope with what follows.
static bool valid_port(char port) { return port >= '1' && port <= '4'; }

// ---- system class: reset, memory, ports, up-time ----

static void show_memory()
{
    print("\n\rSystem memory use:\n\r");
    print("==================\n\r");
    print("Free heap = ");
    debug_print_hex(heap_free_bytes() & 0xFFFFu, FMT_HEX_PREFIX | 2);
    print(" from ");
    debug_print_hex(heap_size() & 0xFFFFu, FMT_HEX_PREFIX | 2);
    print("\n\rUnused stack = ");
    debug_print_hex(heap_unused_stack() & 0xFFFFu, FMT_HEX_PREFIX | 2);
    print("\n\r");
}

// "set_ddr N D": port N becomes input (i, d) or output (o); a alone changes nothing.
static void set_direction(char *arguments)
{
    uint32_t port = text_parse_hex(arguments);
    const char *second = arguments;
    while (*second != 0 && *second != ' ')
        ++second;
    while (*second == ' ')
        ++second;
    if (*second == 0) {
        print(BAD_COMMAND);
        return;
    }
    if (io_set_direction(char(port - 1 + 48), *second) == -1)
        print(BAD_COMMAND);
}

static void get_direction(const char *arguments)
{
    if (!valid_port(arguments[0])) {
        print("Bad port number\r\n");
        return;
    }
    print("\r\nPort direction: ");
    print(io_is_input(arguments[0]) ? "INPUT\r\n" : "OUTPUT\r\n");
}

static void read_port(const char *arguments)
{
    if (!valid_port(arguments[0])) {
        print(INVALID_PORT);
        return;
    }
    print("Port state: ");
    print(io_read_input(arguments[0]) != 0 ? "1\r\n" : "0\r\n");
}

static void write_port(const char *arguments)
{
    if (!valid_port(arguments[0])) {
        print(INVALID_PORT);
        return;
    }
    if (io_is_input(arguments[0])) {
        print("Port is input\r\n");
        return;
    }
    // The outputs are written as one pattern, so the present state of all four ports is read first
    // and only one bit is changed; bit 0 is port 1. With ports 1 and 3 high the pattern is 0101,
    // and setting port 2 makes it 0111.
    uint8_t pattern = 0;
    for (char k = '1'; k <= '4'; ++k) {
        if (io_read_input(k) == 1)
            pattern = uint8_t(pattern | (1u << (k - '1')));
    }
    uint32_t port = text_parse_hex(arguments);
    uint32_t value = text_parse_hex(arguments + 1);
    // The port number is read as hexadecimal up to the first character below '0', so it
    // can be larger than the port check let through ("1x"); such bits lie outside the port.
    if (port >= 1 && port <= 8) {
        uint8_t bit = uint8_t(1u << (port - 1));
        pattern = value == 1 ? uint8_t(pattern | bit) : uint8_t(pattern & ~bit);
    }
    io_write_outputs(pattern);
}

// The numbers are the ones the menu tables carry for MENU_CLASS_SYSTEM. Those without a case here,
// such as 3, do nothing and print nothing.
void menu_system_command(uint8_t action, char *arguments)
{
    switch (action) {
    case 0:
        hw_reset_request();
        break;
    case 1:
        show_memory();
        break;
    case 2:
        set_direction(arguments);
        break;
    case 4:
        read_port(arguments);
        break;
    case 5:
        write_port(arguments);
        break;
    case 10: {
        char text[32];
        uptime_text(text);
        print("\r\nThe device has been operating for ");
        print(text);
        break;
    }
    case 11:
        get_direction(arguments);
        break;
    case 12:
        io_save_defaults();
        break;
    default:
        break;
    }
}

// ---- session class ----

void menu_session_command(uint8_t action, char *)
{
    // Leaving is only marked here, by the state; a second quit before the session ends finds the
    // state changed and prints nothing more.
    if (action == 0 && menu_state.session_state == MENU_SESSION_ACTIVE) {
        print("\n\rBye Bye\n\r");
        menu_state.session_state = MENU_SESSION_QUITTING;
    }
}

// ---- parameter class ----

static void save_parameters()
{
    app_save_parameters(0);
    print(CONFIGURATION_SAVED);
}

void menu_parameter_command(uint8_t action, char *)
{
    switch (action) {
    case 2:
        // Unlike the edits in the other menus, the factory set is saved in the same step, so no
        // save command is needed.
        app_factory_defaults();
        app_save_parameters(0);
        print("\n\rFactory parameters restored\n\r");
        break;
    case 5:
        // A validated set no longer needs its trial: without ending it the trial timer
        // would reset the device two minutes later for nothing.
        if (param_control(PARAM_VALIDATE) == 0 && app_parameters_on_trial())
            app_end_trial();
        print("\n\rNew Parameters validated\n\r");
        break;
    case 6:
        save_parameters();
        break;
    case 7:
        // Both the network and the user half are copied back, so unsaved edits from the LAN and
        // the administration menu are dropped alike.
        working_params->network = network_params;
        working_params->user = *user_params;
        print("\n\rOriginal parameters restored\n\r");
        break;
    default:
        break;
    }
}

// ---- LAN class ----

static void ping_send()
{
    // A ping may take two calls. With the address still unresolved, icmp_ping returns -1; when ARP
    // later reports success with PING_PARAM, menu_ping_message calls this again and the request
    // goes out to the same ping_target.
    if (icmp_ping(menu_state.ping_target, PING_TTL, 'm', PING_PARAM) == -1)
        print("ARP resolution started\n\r");
}

void menu_ping_message(uint8_t source, const uint8_t *content, uint16_t length)
{
    if (length < 2)
        return;
    if (source == 'A') {
        if (content[0] == ARP_RESOLVED) {
            print("\n\rARP resolved\n\r");
            // The tag tells who waited: PING_PARAM retries the ping, a tag below 0x80 makes the
            // menu connection send its buffered data again, with no new data added. Tags from 0x80
            // to 0xFE get the text alone.
            if (content[1] == PING_PARAM)
                ping_send();
            else if (content[1] < 0x80)
                tcp_buffered_send(menu_state.menu_socket, nullptr, 0, TCP_BUF_REPEAT);
        } else if (content[0] == ARP_RESOLUTION_FAILED) {
            print("\n\rARP resolution failed\n\r");
        }
        return;
    }
    if (source == 'i' && content[0] == ICMP_PING_RESULT) {
        if (content[1] == PING_PARAM) {
            print("PING response from ");
            print_ip(menu_state.ping_target);
            print("\r\n");
        } else {
            print("Unknown PING response\r\n");
        }
    }
}

static void show_network_config(const NetworkParameters &p)
{
    print("\r\nIP address = ");
    print_ip(p.ip_address);
    print("\r\nMAC address = ");
    print_mac(p.mac_address);
    print("\r\nSubnet mask = ");
    print_ip(p.subnet_mask);
    print("\r\nDefault gateway = ");
    print_ip(p.default_gateway);
    print("\r\n");
    print("LAN speed ");
    // The 10M flag is tested first and wins if both are set; AUTO is the case with neither.
    if ((p.flags & NET_LAN_10M) != 0)
        print(lan_speed_names[0]);
    else if ((p.flags & NET_LAN_100M) != 0)
        print(lan_speed_names[1]);
    else
        print(lan_speed_names[2]);
    print("\r\n");
    print("DHCP_SERVER");
    print(" - ");
    // The DHCP switch is a user flag, not part of NetworkParameters, so this line shows the
    // working set whichever p was passed.
    print((working_params->user.service_flags & SVC_DHCP) != 0 ? "enabled\r\n" : "disabled\r\n");
}

static void set_lan_speed(const char *arguments)
{
    uint8_t choice = 0;
    // The count is tested before the name is read, so an unknown speed stops at 3 without reading
    // past the list.
    while (choice < 3 && text_differs(arguments, lan_speed_names[choice]) != 0)
        ++choice;
    if (choice == 3) {
        print("Incorrect LAN speed\r\n");
        return;
    }
    uint16_t &flags = working_params->network.flags;
    // Both flags are cleared first so that at most one is set afterwards; AUTO needs no more than
    // this.
    flags = uint16_t(flags & ~(NET_LAN_10M | NET_LAN_100M));
    if (choice == 0)
        flags |= NET_LAN_10M;
    else if (choice == 1)
        flags |= NET_LAN_100M;
}

static bool is_zero(const uint8_t *bytes, uint8_t count)
{
    for (uint8_t i = 0; i < count; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

static void show_arp_table()
{
    print("\r\nARP Table contents:");
    // n counts resolved entries, not table slots, so numbers past the last one give zeros and are
    // skipped. With 0 always empty, at most seven hosts are listed.
    for (uint8_t n = 0; n < ARP_ENTRIES_LISTED; ++n) {
        const uint8_t *ip = arp_get_entry(n, 1);
        if (is_zero(ip, 4))
            continue;
        print("\r\nIP address: ");
        print_ip(ip);
        print(" MAC address: ");
        print_mac(arp_get_entry(n, 0));
    }
    print("\r\nEnd\r\n");
}

static void show_statistics()
{
    print("\r\nEthernet Statistics\r\n");
    for (uint8_t i = 0; i < ETH_STAT_COUNT; ++i) {
        print("\r\n");
        print(eth_statistic_names[i]);
        print(" = ");
        print_decimal(eth_get_statistic(i));
    }
    print("\r\nFailed logins = ");
    print_decimal(login_delay_failures());
    print("\r\n");
}

// The MAC address can be set once, on a device that has none yet.
static void set_mac(char *arguments)
{
    // The lock looks at the address in use, not at the working copy. It is tested first, so a
    // device that has an address never parses the text; a malformed one leaves the working copy
    // alone and prints the same message.
    if (!is_zero(network_params.mac_address, 6) ||
        mac_text_to_bin(arguments, working_params->network.mac_address) == nullptr) {
        print(MAC_LOCKED);
        return;
    }
    // The save has to come before the reset, since the new address is so far in the working copy
    // only.
    save_parameters();
    hw_reset_request();
}

// A malformed address changes nothing: the parser stores the groups it read before the
// fault, which would leave half of a typo in the working copy for the next save.
static void set_address(char *arguments, uint8_t *field)
{
    uint8_t address[4];
    if (ip_text_to_bin(arguments, address) != nullptr)
        mem_copy(field, address, 4);
}

void menu_lan_command(uint8_t action, char *arguments)
{
    switch (action) {
    case 0:
        // Without an argument the parser stores nothing, and the target already in menu_state is
        // pinged again.
        ip_text_to_bin(arguments, menu_state.ping_target);
        ping_send();
        break;
    case 1:
        set_address(arguments, working_params->network.ip_address);
        break;
    case 2:
        set_address(arguments, working_params->network.subnet_mask);
        break;
    case 3:
        set_address(arguments, working_params->network.default_gateway);
        break;
    case 4:
        show_statistics();
        break;
    case 5:
        show_network_config(working_params->network);
        break;
    case 6:
        set_lan_speed(arguments);
        break;
    case 7:
        show_arp_table();
        break;
    case 8:
        // Resolutions still under way are dropped without a message, so a ping waiting for one
        // hears nothing more.
        arp_flush();
        break;
    case 9:
        set_mac(arguments);
        break;
    case 10:
        show_network_config(network_params);
        break;
    case 11:
        eth_reset_statistics();
        break;
    default:
        break;
    }
}

// ---- show class ----

void menu_show_command(uint8_t action, char *)
{
    if (action == 2)
        menu_print_device_info();
}

// ---- switch class ----

// "enable" or "disable", exactly, sets or clears `flag` in the working set.
static bool switch_flag(const char *arguments, uint8_t flag)
{
    // Bound by reference, so the working set changes at once; a false result means it is untouched
    // and the caller skips the service update.
    uint8_t &flags = working_params->user.service_flags;
    if (text_differs(arguments, "enable") == 0) {
        flags |= flag;
        return true;
    }
    if (text_differs(arguments, "disable") == 0) {
        flags = uint8_t(flags & ~flag);
        return true;
    }
    print(INVALID_SWITCH);
    return false;
}

void menu_switch_command(uint8_t action, char *arguments)
{
    switch (action) {
    case 0:
        if (switch_flag(arguments, SVC_TELNET))
            service_telnet_update();
        break;
    case 1:
        // The result is not needed: no service is updated here, and the flag waits for a save and
        // a restart.
        switch_flag(arguments, SVC_DHCP);
        break;
    case 2:
        if (switch_flag(arguments, SVC_FTP))
            service_ftp_update(60);
        break;
    case 3:
        if (switch_flag(arguments, SVC_WEB))
            service_web_update();
        break;
    case 5:
        if (switch_flag(arguments, SVC_WEB_AUTH))
            service_web_update();
        break;
    default:
        break;
    }
}
