// The menu as a Telnet client sees it: negotiation, login, banner, the listings byte for
// byte, paused listings, the end of a session, and the commands that need the network.
#include <random>
#include <string>

#include "app/ftp.h"
#include "app/services.h"
#include "app/telnet.h"
#include "kernel/heap.h"
#include "net/arp.h"
#include "net/ip.h"
#include "tcp_peer.h"

namespace {

using namespace tcp_peer;

const std::string DO_ECHO = "\xff\xfd\x01";
const std::string WILL_ECHO = "\xff\xfb\x01";

const std::string BANNER = "\n\rSerial number: 03-512\n\rSoftware version V1.3.005\n\r"
                           "Device identification: Qalmore Number 1";

std::string listing(const char *title, std::initializer_list<std::pair<const char *, const char *>> rows,
                    size_t width)
{
    std::string s = std::string("\n\n\r") + title + "\n\r===================\n\r";
    for (const auto &[command, help] : rows) {
        std::string c = command;
        s += c + std::string(c.size() < width ? width - c.size() : 1, ' ') + help + "\n\r";
    }
    return s;
}

const std::string MAIN_MENU = listing("     Main menu",
                                      {{"1", "Configure LAN interface"},
                                       {"2", "Configure serial interface"},
                                       {"3", "Go to I/O menu"},
                                       {"4", "Go to administration menu"},
                                       {"5", "Go to overview/statistics menu"},
                                       {"help", "Display menu specific help"},
                                       {"quit", "Leave command mode"}},
                                      15);

class MenuSessionTest : public TcpPeerTest {
protected:
    bool with_menu() const override { return true; }
    void SetUp() override
    {
        TcpPeerTest::SetUp();
        // The application task wakes the maintenance task once; it starts the Telnet service.
        task_state_change('m', TASK_STATE_SCHEDULED);
        passes();
        ASSERT_GE(menu_state.menu_socket, 0);
    }
    // Connects and answers the echo offer; returns what the device sent after the offer.
    std::string open(Peer &peer)
    {
        EXPECT_TRUE(connect(peer));
        collect(peer);
        EXPECT_EQ(peer.received, WILL_ECHO);
        size_t mark = peer.received.size();
        type(peer, DO_ECHO);
        drain(peer);
        return peer.received.substr(mark);
    }
    // Types a line (character by character, as a terminal in character mode does) and
    // returns everything the device sent back, echo included.
    std::string line(Peer &peer, const std::string &text)
    {
        size_t mark = peer.received.size();
        for (char c : text) {
            type(peer, std::string(1, c));
            drain(peer);
        }
        type(peer, std::string("\r\n", 2));
        drain(peer);
        return peer.received.substr(mark);
    }
    // Logs in with the factory name and password.
    void login(Peer &peer)
    {
        EXPECT_EQ(open(peer), "\r\nLogin: ");
        line(peer, "ADMIN");
        line(peer, "kBrovan");
        ASSERT_EQ(menu_state.session_state, MENU_SESSION_ACTIVE);
    }
    void no_login() { user_params->service_flags &= uint8_t(~SVC_MENU_LOGIN); }
    Peer peer;
};

TEST_F(MenuSessionTest, without_login_the_banner_and_the_main_menu_follow_the_negotiation)
{
    no_login();
    EXPECT_EQ(open(peer), BANNER + MAIN_MENU);
    EXPECT_EQ(menu_state.session_state, MENU_SESSION_ACTIVE);
    EXPECT_EQ(MAIN_MENU.substr(MAIN_MENU.find("1 "), 38), "1              Configure LAN interface");
}

TEST_F(MenuSessionTest, the_login_asks_for_name_and_password_and_masks_the_password)
{
    EXPECT_EQ(open(peer), "\r\nLogin: ");
    EXPECT_EQ(line(peer, "ADMIN"), "ADMIN\r\n\r\nPassword: ");
    std::string answer = line(peer, "kBrovan");
    EXPECT_EQ(answer.find("kBrovan"), std::string::npos);
    EXPECT_EQ(answer, "*******" "\r\n" + BANNER + MAIN_MENU);
}

// A client that sends ahead: the name, the password and more in one segment. The password
// is masked from its first character on, one '*' each, as if typed one by one.
TEST_F(MenuSessionTest, a_login_in_one_segment_masks_the_password_character_by_character)
{
    EXPECT_EQ(open(peer), "\r\nLogin: ");
    size_t mark = peer.received.size();
    type(peer, "ADMIN\r\nkBrovan\r\n");
    drain(peer);
    std::string answer = peer.received.substr(mark);
    EXPECT_EQ(answer.find("kBrovan"), std::string::npos);
    EXPECT_EQ(answer, "ADMIN\r\n\r\nPassword: " "*******" "\r\n" + BANNER + MAIN_MENU);
    EXPECT_EQ(menu_state.session_state, MENU_SESSION_ACTIVE);
}

TEST_F(MenuSessionTest, a_wrong_login_closes_the_connection)
{
    struct Case {
        const char *name, *password;
    };
    const Case cases[] = {{"ADMIN", "kbrovan"}, {"admin", "kBrovan"}, {"ADMIN", ""},
                          {"ADMIN&", "kBrovan"}, {"ADMIN", "kBrovan&"}, {"", ""},
                          {"ADMINX", "kBrovan"}};
    uint16_t port = 41000;
    int delay = 1;  // seconds, doubling with each failure from the same address
    for (const Case &c : cases) {
        Peer p;
        p.port = port++;
        EXPECT_EQ(open(p), "\r\nLogin: ");
        line(p, c.name);
        std::string answer = line(p, c.password);
        // The answer waits out the login delay; what is typed meanwhile is not taken.
        EXPECT_EQ(answer.find("Login incorrect"), std::string::npos);
        answer += line(p, "ADMIN");
        int waited = 0;
        while (answer.find("Login incorrect") == std::string::npos && waited < 60) {
            advance(TCP_POLL_PERIOD);
            ++waited;
            size_t mark = p.received.size();
            drain(p);
            answer += p.received.substr(mark);
        }
        EXPECT_EQ(waited, delay) << c.name << "/" << c.password;
        delay = delay < 32 ? delay * 2 : 32;
        EXPECT_NE(answer.find("\r\nLogin incorrect\r\n"), std::string::npos) << c.name << "/" << c.password;
        EXPECT_EQ(answer.find("Serial number"), std::string::npos);
        EXPECT_TRUE(p.fin) << c.name << "/" << c.password;
        EXPECT_EQ(debug_handle, NETWORK_ROUTE);
        // Nothing typed now runs.
        send(p, FIN | ACK);
        drain(p);
        advance(20 * 6);
        EXPECT_EQ(debug_handle, NETWORK_ROUTE);  // never the message route
    }
}

// A failed FTP login waits for its answer on a timer: the Telnet session is served
// meanwhile, is told of the failure, and counts it in the statistics.
TEST_F(MenuSessionTest, a_failed_ftp_login_waits_while_the_telnet_session_is_served)
{
    login(peer);
    ftp_start(60, 0);
    Peer ftp;
    ftp.port = 43000;
    ftp.device_port = FTP_CONTROL_PORT;
    ASSERT_TRUE(connect(ftp));
    drain(ftp);
    type(ftp, "USER ADMIN\r\n");
    drain(ftp);
    size_t mark = ftp.received.size();
    type(ftp, "PASS guess\r\n");
    drain(ftp);
    EXPECT_EQ(ftp.received.substr(mark), "");
    // Within the second the answer waits, the menu answers at once.
    std::string told = line(peer, "5");
    EXPECT_NE(told.find("FTP login failed from 192.168.0.10"), std::string::npos) << told;
    std::string stats = line(peer, "ipstat");
    EXPECT_NE(stats.find("\r\nFailed logins = 1\r\n"), std::string::npos) << stats;
    EXPECT_EQ(ftp.received.substr(mark), "");
    advance(TCP_POLL_PERIOD);
    drain(ftp);
    EXPECT_EQ(ftp.received.substr(mark), "530 Log BAD.\r\n");
    // A minute without failures from the address: the next one waits a second again.
    for (int second = 0; second < 61; ++second) {
        advance(TCP_POLL_PERIOD);
        ack(ftp);
    }
    type(ftp, "USER ADMIN\r\n");
    drain(ftp);
    mark = ftp.received.size();
    type(ftp, "PASS guess\r\n");
    drain(ftp);
    EXPECT_EQ(ftp.received.substr(mark), "");
    advance(TCP_POLL_PERIOD);
    drain(ftp);
    EXPECT_EQ(ftp.received.substr(mark), "530 Log BAD.\r\n");
}

TEST_F(MenuSessionTest, an_eight_character_password_needs_no_end_mark)
{
    app_login_field(user_params->login_password, "12345678");
    EXPECT_EQ(open(peer), "\r\nLogin: ");
    line(peer, "ADMIN");
    line(peer, "12345678");
    EXPECT_EQ(menu_state.session_state, MENU_SESSION_ACTIVE);
}

TEST_F(MenuSessionTest, every_menu_is_listed_byte_for_byte)
{
    no_login();
    open(peer);
    struct Case {
        const char *go;
        std::string text;
    };
    const Case cases[] = {
        {"1", listing(" LAN configuration",
                      {{"up", "go to main menu"},
                       {"set_dhcp", "<enable/disable> DHCP"},
                       {"set_ip_add", "Set IP address"},
                       {"set_ip_mask", "Set IP subnet mask"},
                       {"set_ip_gway", "Set default gateway"},
                       {"set_eth_speed", "Set LAN speed (10/100/AUTO)"},
                       {"show_config", "Show network configuration"},
                       {"show_config_o", "Show original network configuration"},
                       {"save", "Save configuration to FLASH"},
                       {"validate", "Validate temporary config. in FLASH"},
                       {"ping", "Ping test IP address"},
                       {"arp -a", "Request ARP table"},
                       {"arp -d", "Delete ARP table"},
                       {"help", "Display menu specific help"},
                       {"quit", "Leave command mode"}},
                      20)},
        {"up", MAIN_MENU},
        {"2", listing("   Serial config.",
                      {{"up", "go to main menu"},
                       {"help", "Display menu specific help"},
                       {"quit", "Leave command mode"}},
                      22)},
        {"up", MAIN_MENU},
        {"3", listing(" Input/Output menu",
                      {{"up", "go to main menu"},
                       {"set_ddr", "Set port type [1..4] [<i>|<o>"},
                       {"get_ddr", "Get data direction [1..4]"},
                       {"read_port", "Read port input [1..4]"},
                       {"write_port", "Set port output [1..4] [0/1]"},
                       {"save", "Save port setting as default"},
                       {"help", "Display menu specific help"},
                       {"quit", "Leave command mode"}},
                      15)},
        {"up", MAIN_MENU},
        {"4", listing("   Admin. menu",
                      {{"up", "go to main menu"},
                       {"set_ftp", "<enable/disable> FTP server"},
                       {"set_telnet", "<enable/disable> Telnet service"},
                       {"set_web", "<enable/disable> WEB server"},
                       {"set_web_auth", "<enable/disable> WEB server authentication"},
                       {"show_config", "Show configuration"},
                       {"save", "Save configuration to FLASH"},
                       {"reject", "Reset non-saved changes"},
                       {"restore", "Restore factory settings"},
                       {"reset", "Reset device"},
                       {"help", "Display menu specific help"},
                       {"quit", "Leave command mode"}},
                      17)},
        {"up", MAIN_MENU},
        {"5", listing("   Stats. menu",
                      {{"up", "go to main menu"},
                       {"ipstat", "Show Ethernet statistics"},
                       {"r_ipstat", "Reset Ethernet statistics"},
                       {"up_time", "Show operating time"},
                       {"memory", "Show memory use"},
                       {"help", "Display menu specific help"},
                       {"quit", "Leave command mode"}},
                      17)},
        {"help", ""},
    };
    std::string previous;
    for (const Case &c : cases) {
        std::string expected = c.text.empty() ? previous : c.text;
        EXPECT_EQ(line(peer, c.go), c.go + std::string("\r\n") + expected + "\r\n#") << c.go;
        previous = expected;
    }
    // show_config_o is padded with 7 blanks and runs its own action.
    EXPECT_NE(cases[0].text.find("show_config_o       Show original"), std::string::npos);
}

TEST_F(MenuSessionTest, a_listing_pauses_on_a_full_send_buffer_and_resumes_on_free_space)
{
    no_login();
    open(peer);
    line(peer, "1");
    // Listings of the LAN menu while the client acknowledges nothing, until the send
    // buffer of 2800 bytes cannot take the next line.
    size_t mark = peer.received.size();
    int listings = 0;
    peer.hold_ack = true;
    peer.held_ack = peer.device_next;
    while (menu_state.menu_resume_count == 0 && listings < 10) {
        type(peer, "help\r");
        collect(peer);
        ++listings;
    }
    ASSERT_NE(menu_state.menu_resume_count, 0);
    ASSERT_GT(listings, 1);
    peer.hold_ack = false;
    drain(peer, 200);
    EXPECT_EQ(menu_state.menu_resume_count, 0);
    std::string got = peer.received.substr(mark);
    std::string lan = line(peer, "help");
    lan = lan.substr(6, lan.size() - 6 - 3);  // without the echo and the prompt
    // Every listing arrives whole; the one that paused ends without a prompt.
    std::string expected;
    for (int i = 0; i < listings; ++i)
        expected += "help\r" + lan + (i + 1 < listings ? "\r\n#" : "");
    EXPECT_EQ(got, expected);
}

// A command typed while a listing waits for room runs once the listing has gone out: its
// output neither goes out ahead of the listing's rest nor, listing another menu, takes its
// place.
TEST_F(MenuSessionTest, a_command_typed_while_a_listing_waits_runs_after_it)
{
    no_login();
    open(peer);
    line(peer, "1");
    std::string lan = line(peer, "help");
    lan = lan.substr(6, lan.size() - 6 - 3);  // without the echo and the prompt
    size_t mark = peer.received.size();
    int listings = 0;
    peer.hold_ack = true;
    peer.held_ack = peer.device_next;
    while (menu_state.menu_resume_count == 0 && listings < 10) {
        type(peer, "help\r");
        collect(peer);
        ++listings;
    }
    ASSERT_NE(menu_state.menu_resume_count, 0);
    type(peer, "up\r");  // to the main menu, while the LAN listing waits
    type(peer, "help\r");
    collect(peer);
    EXPECT_EQ(menu_state.current_menu, MENU_LAN);
    peer.hold_ack = false;
    drain(peer, 200);
    EXPECT_EQ(menu_state.menu_resume_count, 0);
    EXPECT_EQ(menu_state.current_menu, MENU_MAIN);
    std::string got = peer.received.substr(mark);
    // The echoes of what was typed meanwhile come when it was typed.
    for (const char *echo : {"help\r", "up\r"}) {
        size_t at = got.rfind(echo);
        ASSERT_NE(at, std::string::npos) << echo;
        got.erase(at, std::string(echo).size());
    }
    std::string main_menu = line(peer, "help");
    main_menu = main_menu.substr(6, main_menu.size() - 6 - 3);
    std::string expected;
    for (int i = 0; i < listings; ++i)
        expected += "help\r" + lan + (i + 1 < listings ? "\r\n#" : "");
    expected += main_menu + "\r\n#" + main_menu + "\r\n#";
    EXPECT_EQ(got, expected);
}

// Zero-window probes of the device: segments without data from just before its oldest
// unacknowledged octet, outside any window of the peer.
static int probes_in(const std::vector<Segment> &segments)
{
    int n = 0;
    for (const Segment &s : segments) {
        if (s.data.empty() && s.flags == ACK &&
            s.seq == tcp_socket(menu_state.menu_socket)->snd_una - 1)
            ++n;
    }
    return n;
}

// A client whose window is shut from its SYN on: the echo offer waits, the device keeps
// probing, and the session starts once the window opens.
TEST_F(MenuSessionTest, a_window_shut_from_the_syn_on_holds_the_session_until_it_opens)
{
    peer.window = 0;
    ASSERT_TRUE(connect(peer));
    int probes = 0;
    for (int second = 0; second < 40; ++second) {
        advance(20);
        auto segments = collect(peer);
        if (probes_in(segments) != 0) {
            ++probes;
            ack(peer);  // the answer keeps the window shut
        }
    }
    EXPECT_EQ(peer.received, "");
    EXPECT_GE(probes, 3);
    EXPECT_LE(probes, 6);  // growing intervals: 5, 5, 6, 12, 24 s
    peer.window = 8192;
    ack(peer);  // the window update
    collect(peer);
    EXPECT_EQ(peer.received, WILL_ECHO);
    type(peer, DO_ECHO);
    drain(peer);
    EXPECT_EQ(peer.received, WILL_ECHO + "\r\nLogin: ");
}

// A listing that a shut window stops halfway goes on when the window opens: at once with
// the client's window update, or with the answer to the next probe when that update is lost.
TEST_F(MenuSessionTest, a_listing_stopped_by_a_shut_window_goes_on_when_it_opens)
{
    no_login();
    for (bool update_lost : {false, true}) {
        Peer p;
        p.port = update_lost ? 43001 : 43000;
        open(p);
        p.window = 300;  // part of the listing, then nothing
        ack(p);
        size_t mark = p.received.size();
        type(p, "1\r\n");
        for (int second = 0; second < 3; ++second) {
            advance(20);
            collect(p);
        }
        ASSERT_GT(p.received.size(), mark);
        ASSERT_LE(p.received.size(), mark + 300);
        p.window = 0;
        ack(p);
        size_t stopped = p.received.size();
        for (int second = 0; second < 8; ++second) {
            advance(20);
            collect(p);
        }
        EXPECT_EQ(p.received.size(), stopped) << update_lost;
        p.window = 8192;
        if (update_lost) {
            int waited = 0;
            while (probes_in(collect(p)) == 0 && waited++ < 60)
                advance(20);
            ASSERT_LT(waited, 60);
        }
        ack(p);
        drain(p);
        std::string answer = p.received.substr(mark);
        EXPECT_NE(answer.find(" LAN configuration"), std::string::npos) << update_lost;
        const std::string end = "Leave command mode\n\r\r\n#";
        ASSERT_GE(answer.size(), end.size());
        EXPECT_EQ(answer.substr(answer.size() - end.size()), end) << update_lost;
        send(p, RST | ACK);
        collect(p);
        passes();
    }
}

// A client gone while its window was shut answers no probe: the idle time-out ends the
// connection and the Telnet service is free for the next one.
TEST_F(MenuSessionTest, a_silent_client_behind_a_shut_window_is_closed_by_the_idle_timeout)
{
    peer.window = 0;
    ASSERT_TRUE(connect(peer));
    advance(20 * (MENU_TELNET_IDLE_TIMEOUT + 20));
    collect(peer);
    EXPECT_TRUE(peer.fin || peer.reset);
    Peer next;
    next.port = 40300;
    EXPECT_EQ(open(next), "\r\nLogin: ");
}

TEST_F(MenuSessionTest, quit_says_goodbye_and_closes_after_the_acknowledgement)
{
    no_login();
    open(peer);
    std::string answer = line(peer, "quit");
    EXPECT_EQ(answer, "quit\r\n\n\rBye Bye\n\r\r\n#");
    EXPECT_TRUE(peer.fin);
    send(peer, FIN | ACK);
    drain(peer);
    EXPECT_EQ(menu_state.session_state, MENU_SESSION_IDLE);
}

// On a lossy link the goodbye may be lost: it is sent again, and the session still ends
// with a close rather than a reset.
TEST_F(MenuSessionTest, a_goodbye_lost_on_the_way_is_sent_again)
{
    no_login();
    open(peer);
    type(peer, "quit\r\n");
    ASSERT_FALSE(tcp_peer::sent_frames.empty());
    tcp_peer::sent_frames.clear();
    for (int second = 0; second < 20 && !peer.fin && !peer.reset; ++second) {
        advance(20);
        if (!collect(peer).empty())
            ack(peer);
    }
    EXPECT_NE(peer.received.find("Bye Bye"), std::string::npos) << peer.received;
    EXPECT_FALSE(peer.reset);
    EXPECT_TRUE(peer.fin);
}

TEST_F(MenuSessionTest, a_trusted_client_is_the_only_one_admitted)
{
    no_login();
    mem_copy(working_params->user.trusted_client, OTHER_IP, 4);
    EXPECT_FALSE(connect(peer));
    EXPECT_TRUE(peer.reset);
    Peer trusted;
    trusted.ip = OTHER_IP;
    trusted.port = 40100;
    EXPECT_EQ(open(trusted), BANNER + MAIN_MENU);
}

TEST_F(MenuSessionTest, set_telnet_enable_keeps_the_session_and_disable_ends_it)
{
    no_login();
    open(peer);
    line(peer, "4");
    int8_t socket = menu_state.menu_socket;
    EXPECT_EQ(line(peer, "set_telnet enable"), "set_telnet enable\r\n\r\n#");
    EXPECT_EQ(menu_state.menu_socket, socket);
    EXPECT_EQ(line(peer, "show_config"), "show_config\r\n" + BANNER + "\r\n#");
    line(peer, "set_telnet disable");
    EXPECT_EQ(menu_state.session_state, MENU_SESSION_IDLE);
    EXPECT_EQ(menu_state.menu_socket, -1);
    Peer next;
    next.port = 40200;
    EXPECT_FALSE(connect(next));
    // The next run of the maintenance task leaves the service off; switched on, it is back.
    working_params->user.service_flags |= SVC_TELNET;
    service_telnet_update();
    EXPECT_GE(menu_state.menu_socket, 0);
    Peer again;
    again.port = 40201;
    EXPECT_EQ(open(again), BANNER + MAIN_MENU);
}

TEST_F(MenuSessionTest, ping_resolves_the_address_first)
{
    no_login();
    open(peer);
    line(peer, "1");
    std::string answer = line(peer, "ping 192.168.0.1");
    EXPECT_EQ(answer, "ping 192.168.0.1\r\nARP resolution started\n\r\r\n#");
    // The gateway answers the ARP request.
    const uint8_t gateway[4] = {192, 168, 0, 1};
    const uint8_t gateway_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    Bytes reply(gateway_mac, gateway_mac + 6);
    reply.assign(DEVICE_MAC, DEVICE_MAC + 6);
    reply.insert(reply.end(), gateway_mac, gateway_mac + 6);
    for (uint8_t b : {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02})
        reply.push_back(b);
    reply.insert(reply.end(), gateway_mac, gateway_mac + 6);
    reply.insert(reply.end(), gateway, gateway + 4);
    reply.insert(reply.end(), DEVICE_MAC, DEVICE_MAC + 6);
    reply.insert(reply.end(), DEVICE_IP, DEVICE_IP + 4);
    reply.resize(60, 0);
    sent_frames.clear();
    size_t mark = peer.received.size();
    EthernetFrame f{uint16_t(reply.size()), reply.data()};
    eth_dispatch(&f);
    passes();
    // The ping goes out now: an echo request to the gateway.
    Bytes request;
    for (const Bytes &frame : sent_frames) {
        if (frame.size() > 34 && frame[23] == 1 && frame[34] == 8)
            request = frame;
    }
    ASSERT_FALSE(request.empty());
    drain(peer);
    EXPECT_EQ(peer.received.substr(mark), "\n\rARP resolved\n\r");
    // The echo reply.
    Bytes echo(request);
    std::copy(request.begin() + 6, request.begin() + 12, echo.begin());
    std::copy(request.begin(), request.begin() + 6, echo.begin() + 6);
    std::copy(request.begin() + 30, request.begin() + 34, echo.begin() + 26);
    std::copy(request.begin() + 26, request.begin() + 30, echo.begin() + 30);
    echo[34] = 0;
    echo[24] = echo[25] = 0;
    put_be16(&echo[24], uint16_t(~sum16(echo.data() + 14, 20)));
    echo[36] = echo[37] = 0;
    put_be16(&echo[36], uint16_t(~sum16(echo.data() + 34, echo.size() - 34)));
    mark = peer.received.size();
    EthernetFrame e{uint16_t(echo.size()), echo.data()};
    eth_dispatch(&e);
    passes();
    drain(peer);
    EXPECT_EQ(peer.received.substr(mark), "PING response from 192.168.0.1\r\n");
}

TEST_F(MenuSessionTest, arp_table_lists_the_resolved_entries)
{
    no_login();
    open(peer);
    line(peer, "1");
    std::string answer = line(peer, "arp -a");
    EXPECT_EQ(answer, "arp -a\r\n\r\nARP Table contents:"
                      "\r\nIP address: 192.168.0.10 MAC address: 02-00-00-00-00-10"
                      "\r\nIP address: 192.168.0.11 MAC address: 02-00-00-00-00-10"
                      "\r\nEnd\r\n\r\n#");
}

TEST_F(MenuSessionTest, debug_output_of_other_tasks_reaches_only_a_logged_in_session)
{
    open(peer);
    debug_print("secret");
    drain(peer);
    EXPECT_EQ(peer.received.find("secret"), std::string::npos);
    line(peer, "ADMIN");
    line(peer, "kBrovan");
    size_t mark = peer.received.size();
    debug_print("news");
    drain(peer);
    EXPECT_EQ(peer.received.substr(mark), "news");
}


// Lines at and beyond the line buffer's size, with control characters, escape sequences,
// backspaces and bytes above 0x7F, each sent in one segment of exactly its size.
TEST_F(MenuSessionTest, hostile_lines_at_and_beyond_the_length_limit)
{
    no_login();
    open(peer);
    const std::string lines[] = {
        std::string(MENU_LINE_SIZE - 2, 'a'),
        std::string(MENU_LINE_SIZE - 1, 'a'),
        std::string(MENU_LINE_SIZE, 'a'),
        std::string(MENU_LINE_SIZE + 1, 'a'),
        std::string(1000, 'a'),
        "help" + std::string(MENU_LINE_SIZE, ' '),
        std::string(60, '\b') + "help",
        "1",
        "set_ip_add " + std::string(40, '9'),
        "set_ip_add 1.2.3.4.5.6.7.8.9.10.11.12.13.14",
        "set_ip_add ...............................",
        "set_ip_mask 255.255.255.2555555555",
        "set_eth_speed " + std::string(30, '\x1b'),
        "ping " + std::string(35, '.'),
        "ping 999.999.999.999999999999999",
        "ping",
        "up",
        "3",
        "set_ddr " + std::string(40, '7'),
        "set_ddr 99999999999 o",
        "write_port 4294967296 1",
        "write_port -1 -1",
        "read_port \x7f\x7f\x7f",
        "get_ddr\x1b[A\x1b[B\x1bOP",
        std::string("up\0\0\0", 5),
        "\x01\x02\x03\x04\x05\x06\x07\x0b\x0c\x0e\x0f\x10\x1a\x1c\x1d\x1e\x1f",
        "\xfe\xfd\xfc\x80\x81\xa3\xc3\xa9",
        "\xff\xff\xff\xff",
        "5",
        "memory" + std::string(50, '\t'),
        "up",
    };
    for (const std::string &l : lines) {
        size_t mark = peer.received.size();
        type(peer, l + "\r\n");
        drain(peer);
        std::string answer = peer.received.substr(mark);
        EXPECT_FALSE(answer.empty()) << l.substr(0, 40);
        EXPECT_EQ(menu_state.line_length, 0) << l.substr(0, 40);
        EXPECT_EQ(menu_state.session_state, MENU_SESSION_ACTIVE) << l.substr(0, 40);
    }
    EXPECT_NE(line(peer, "help").find("Main menu"), std::string::npos);
}

// Login lines beyond the fields and the line buffer are refused; backspaces edit the line.
TEST_F(MenuSessionTest, hostile_login_lines)
{
    struct Case {
        std::string name, password;
        bool admitted;
    };
    const Case cases[] = {
        {std::string(MENU_LINE_SIZE + 20, 'A'), "kBrovan", false},
        {"ADMIN", std::string(300, 'k'), false},
        {"ADMINADM", "kBrovan", false},
        {"ADMIN" + std::string(40, '\b') + "ADMIN", "kBrovan", true},
        {"ADMIN\x1b[D\x1b[D", "kBrovan", false},
        {std::string("ADMIN\0", 6), "kBrovan", true},  // a NUL is not part of a line
        {"ADMIN", "kBrovan\x7f", false},
        {"\xff\xff" "ADMIN", "kBrovan", false},
    };
    uint16_t port = 42000;
    for (const Case &c : cases) {
        Peer p;
        p.port = port++;
        EXPECT_EQ(open(p), "\r\nLogin: ");
        type(p, c.name + "\r\n");
        drain(p);
        type(p, c.password + "\r\n");
        drain(p);
        EXPECT_EQ(menu_state.session_state == MENU_SESSION_ACTIVE, c.admitted) << c.name.substr(0, 20);
        // A refusal comes after the login delay, 32 s at the longest.
        for (int second = 0; second < 40 && !c.admitted && !p.fin; ++second) {
            advance(TCP_POLL_PERIOD);
            drain(p);
        }
        EXPECT_EQ(p.fin, !c.admitted) << c.name.substr(0, 20);
        send(p, RST | ACK);
        collect(p);
        passes();
    }
}

// Many commands in one segment, while the client acknowledges nothing: the output space
// runs out, and the session must come through it.
TEST_F(MenuSessionTest, a_flood_of_commands_while_the_client_acknowledges_nothing)
{
    no_login();
    open(peer);
    std::string flood;
    while (flood.size() < 1300)
        flood += "help\r\n5\r\nipstat\r\nup\r\n";
    peer.hold_ack = true;
    peer.held_ack = peer.device_next;
    for (int i = 0; i < 3; ++i) {
        type(peer, flood);
        collect(peer);
        advance(20);
    }
    peer.hold_ack = false;
    drain(peer, 200);
    advance(20 * 5);
    drain(peer, 200);
    EXPECT_EQ(menu_state.session_state, MENU_SESSION_ACTIVE);
    line(peer, "up");
    EXPECT_NE(line(peer, "help").find("Main menu"), std::string::npos);
}

// Random lines of the menus' own words and hostile arguments, split anywhere.
TEST_F(MenuSessionTest, random_lines_in_random_segments)
{
    no_login();
    open(peer);
    // Words that keep the session and the network as they are: no quit, no saving, no
    // switching of services, no ARP flush.
    const char *words[] = {"1", "2", "3", "4", "5", "help", "up", "set_ip_add ", "set_ip_mask ",
                           "set_ip_gway ", "set_eth_speed ", "show_config", "show_config_o",
                           "ping ", "arp -a", "set_ddr ", "get_ddr", "read_port ", "write_port ",
                           "ipstat", "r_ipstat", "up_time", "memory"};
    const char alphabet[] = "0123456789...  -aio\b\x1b[\x7f\x01\xff\x80\t";
    std::mt19937 random(3301);
    uint16_t heap_before = heap_free_bytes();
    for (int n = 0; n < 1500; ++n) {
        std::string l = words[random() % std::size(words)];
        for (uint32_t k = random() % 70; k > 0; --k)
            l += alphabet[random() % (sizeof alphabet - 1)];
        if (l.find('\xff') != std::string::npos)
            l += '\xff';  // an IAC pairs with the next 0xFF or a command byte; keep it data
        l += "\r\n";
        size_t at = 0;
        while (at < l.size()) {
            size_t size = std::min<size_t>(l.size() - at, 1 + random() % 24);
            type(peer, l.substr(at, size));
            at += size;
        }
        drain(peer);
        ASSERT_LT(menu_state.line_length, MENU_LINE_SIZE) << "case " << n;
        ASSERT_EQ(menu_state.session_state, MENU_SESSION_ACTIVE) << "case " << n;
    }
    EXPECT_EQ(heap_free_bytes(), heap_before);
    line(peer, "up");
    line(peer, "up");
    EXPECT_NE(line(peer, "help").find("Main menu"), std::string::npos);
}

}  // namespace
