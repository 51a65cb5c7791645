// The web interface: every parameter, condition and value letter, the save sequence, the
// trial, the upload replies and the test e-mail, on the real parameter sets and store.
#include "firmware_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/app_task.h"
#include "app/http.h"
#include "app/params.h"
#include "app/web.h"
#include "kernel/drv.h"
#include "kernel/heap.h"
#include "kernel/param.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "net/arp.h"
#include "net/eth.h"
#include "net/tcp.h"
#include "sim/hw.h"

namespace {

void sink_task(TaskEntry *) {}

uint16_t null_driver(uint8_t, void *, uint16_t length, uint8_t call, uint8_t)
{
    return call == DRV_CALL_WRITE ? length : 0;
}

const TaskConfig test_tasks[] = {
    {"ARP", arp_task, 69, 1, 0, 0},
    {"TCP", sink_task, 69, START_DELAY_NONE, 0, 0},
    {"app", sink_task, 69, START_DELAY_NONE, 0, 0},
    {"maintenace", sink_task, 37, START_DELAY_NONE, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};
const uint8_t test_start_list[] = {CONFIG_NUMBER, 'A', 'T', 'a', 'm', 0, 0};

class WebTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        heap_init(heap_config_table, heap_area);
        task_table_build(test_tasks, test_start_list, 2);
        eth_interface = drv_take_entry(null_driver, 'N');
        timer_tick();
        task_scheduler_pass();  // the ARP task takes its table
        app_params_allocate();
        app_load_parameters(false);  // an empty store: the factory values
        app_state = APP_STATE_RUNNING;
        mem_copy(network_params.mac_address, MAC, 6);
        mem_copy(working_params->network.mac_address, MAC, 6);
        network_params_loaded = working_params->network;
        // The store holds the sets in force, as after a first save.
        app_save_parameters(0);
    }

    static UserParameters &w() { return working_params->user; }
    static NetworkParameters &wn() { return working_params->network; }

    // The calls the HTTP server makes for a request target: the start, then every parameter.
    static int submit(const std::string &target)
    {
        std::string copy = target + std::string(4, '\0');
        web_handle_parameter(WEB_REQUEST_START, copy.data(), nullptr);
        int result = 0;
        for (size_t i = 1; i < target.size() && result == 0; ++i) {
            if ((copy[i] == '?' || copy[i] == '&') && copy[i + 1] != 0)
                result = web_handle_parameter(uint8_t(copy[i + 1]), copy.data() + i + 2, nullptr);
        }
        return result;
    }

    static std::string value(const char *arguments)
    {
        uint16_t length = 0xFFFF;
        const char *text = web_insert_value(arguments, 0, &length);
        if (text == nullptr)
            return "(null)";
        return std::string(text, length);
    }

    static uint8_t check(const std::string &text) { return web_check_condition(text.c_str()); }

    // The application task's timer: its event and the ticks left, or 0 when stopped.
    static std::pair<uint8_t, uint32_t> app_timer()
    {
        for (TaskTimer *t = timer_table; t->task != nullptr; ++t) {
            if (t->task->name[0] == 'a')
                return t->running != 0 ? std::make_pair(t->event, t->expiry - kernel_ticks)
                                       : std::make_pair(uint8_t(0), uint32_t(0));
        }
        return {0, 0};
    }

    static bool temporary_stored() { return param_find_block(false) != 0; }

    static int listening_on(uint16_t port)
    {
        int n = 0;
        for (int8_t k = 0; k < TCP_SOCKET_COUNT; ++k) {
            TcpSocket *s = tcp_socket(k);
            if (s != nullptr && s->state == TCP_STATE_LISTEN && s->local_port == port)
                ++n;
        }
        return n;
    }

    static constexpr uint8_t MAC[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
};

// ---- form parameters ----

TEST_F(WebTest, services_sd_st_and_a2_leave_dhcp_telnet_and_web_and_restart_the_servers)
{
    submit("/0Menu.htm?SD=on&ST=on&A=2");
    EXPECT_EQ(w().service_flags, SVC_DHCP | SVC_TELNET | SVC_WEB);
    EXPECT_EQ(listening_on(80), 4);
    EXPECT_EQ(listening_on(23), 1);
    // DHCP changes the network: stored on trial, and the device restarts 2 s later.
    EXPECT_TRUE(temporary_stored());
    EXPECT_EQ(app_timer(), std::make_pair(uint8_t(0x83), uint32_t(40)));
}

TEST_F(WebTest, a2_without_a_network_change_stores_at_once)
{
    submit("/8Serv.htm?SF=on&ST=on&Ss=on&A=2");
    EXPECT_EQ(w().service_flags, SVC_FTP | SVC_TELNET | SVC_SMTP_LOGIN | SVC_WEB);
    EXPECT_FALSE(temporary_stored());
    EXPECT_EQ(user_params->service_flags, w().service_flags);
    EXPECT_EQ(app_timer().first, 0);
}

TEST_F(WebTest, em_on_trial_validates_and_ends_the_trial)
{
    wn().ip_address[3] = 9;
    app_save_parameters(1);
    ASSERT_TRUE(temporary_stored());
    app_state = APP_STATE_TRIAL;
    timer_start('a', 2400, 3);
    submit("/7Lan.htm?em=1");
    EXPECT_FALSE(temporary_stored());
    EXPECT_NE(param_find_block(true), 0);
    EXPECT_FALSE(app_parameters_on_trial());
    EXPECT_EQ(app_timer().first, 0);
}

TEST_F(WebTest, em_without_trial_replaces_lan_and_service_flags_from_the_check_boxes)
{
    wn().flags = 0x001F;
    w().service_flags = 0xFF;
    submit("/7Lan.htm?E=S&E=D&SD=on&em=1");
    EXPECT_EQ(wn().flags, (0x001F & 0xFFF4) | NET_LAN_10M | NET_FULL_DUPLEX);
    // SMTP login, FTP, Telnet and menu login stay; DHCP, web authentication and the FTP
    // option come from the boxes; the web server stays on.
    EXPECT_EQ(w().service_flags, 0x55 | SVC_DHCP | SVC_WEB);
}

TEST_F(WebTest, the_lan_page_keeps_web_authentication_through_its_hidden_field)
{
    w().service_flags |= SVC_WEB_AUTH;
    submit("/7Lan.htm?Ii=192.168.0.3&E=A&SA=1&em=1&es=1");
    EXPECT_NE(w().service_flags & SVC_WEB_AUTH, 0);
}

TEST_F(WebTest, two_digit_settings_are_clamped_to_10_to_99)
{
    struct Case {
        const char *target;
        uint8_t h;
        uint8_t l;
    } cases[] = {{"/9Io.htm?FH=150", 99, 20}, {"/9Io.htm?FH=5", 10, 20}, {"/9Io.htm?FH=300", 44, 20},
                 {"/9Io.htm?FL=+42", 80, 42}, {"/9Io.htm?FX=55", 80, 55}, {"/9Io.htm?FH=", 80, 20},
                 {"/9Io.htm?FH=abc", 80, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        w().value_h = 80;
        w().value_l = 20;
        submit(c.target);
        EXPECT_EQ(w().value_h, c.h);
        EXPECT_EQ(w().value_l, c.l);
    }
}

TEST_F(WebTest, addresses_are_taken_only_when_they_are_whole_dotted_quads)
{
    struct Case {
        const char *target;
        const char *ip;
    } cases[] = {{"/7Lan.htm?Ii=10.1.2.3&es=1", "10.1.2.3"}, {"/7Lan.htm?Ii=10.1.2.3", "10.1.2.3"},
                 {"/7Lan.htm?Ii=300.1.1.1", "192.168.0.3"}, {"/7Lan.htm?Ii=10.0&es=1", "192.168.0.3"},
                 {"/7Lan.htm?Ii=1.2.3.4.5", "192.168.0.3"}, {"/7Lan.htm?Ii=1.2.3.", "192.168.0.3"},
                 {"/7Lan.htm?Ii=", "192.168.0.3"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const uint8_t factory[4] = {192, 168, 0, 3};
        mem_copy(wn().ip_address, factory, 4);
        submit(c.target);
        EXPECT_EQ(value("Ii"), c.ip);
    }
    submit("/7Lan.htm?Is=255.255.255.0&Ig=10.0.0.1&Ix=1.1.1.1");
    EXPECT_EQ(value("Is"), "255.255.255.0");
    EXPECT_EQ(value("Ig"), "10.0.0.1");
}

TEST_F(WebTest, text_values_are_decoded_and_cut_at_their_field)
{
    submit("/CName.htm?N=Lab+device%21%2b");
    EXPECT_STREQ(w().device_name, "Lab device!+");
    submit("/CName.htm?N=" + std::string(30, 'n'));
    EXPECT_EQ(std::string(w().device_name), std::string(20, 'n'));
    submit("/BMail.htm?X3=" + std::string(50, 's') + "&X0=" + std::string(40, 'u') + "&X2=" +
           std::string(40, 'm'));
    EXPECT_EQ(std::string(w().smtp_server), std::string(34, 's'));
    EXPECT_EQ(std::string(w().smtp_user), std::string(22, 'u'));
    EXPECT_EQ(std::string(w().mail_sender), std::string(30, 'm'));
    // A decoded control character ends the value: no line end can reach an SMTP command.
    submit("/BMail.htm?X2=me%40example.com%0D%0ARCPT+TO:x");
    EXPECT_STREQ(w().mail_sender, "me@example.com");
    // The device name is stored at once.
    UserParameters stored{};
    ASSERT_EQ(param_load(PARAM_REF_USER, &stored, sizeof stored), 0);
    EXPECT_EQ(std::string(stored.device_name), std::string(20, 'n'));
}

TEST_F(WebTest, the_smtp_password_is_never_shown_and_an_empty_field_keeps_it)
{
    EXPECT_EQ(value("X1"), "");
    submit("/BMail.htm?X0=user&X1=&X2=a%40b.c&es=1");
    EXPECT_STREQ(w().smtp_password, "Keel mint");
    submit("/BMail.htm?X1=" + std::string(15, 'p'));
    EXPECT_EQ(std::string(w().smtp_password), std::string(10, 'p'));
}

TEST_F(WebTest, a_test_email_is_sent_only_to_a_recipient_with_an_at_sign)
{
    submit("/BMail.htm?M=ops%40example.com");
    EXPECT_STREQ(mail_recipient, "ops@example.com");
    EXPECT_EQ(mails_sent, 1);
    submit("/BMail.htm?M=nobody.example.com");
    EXPECT_STREQ(mail_recipient, "nobody.example.com");
    EXPECT_EQ(mails_sent, 1);
    submit("/BMail.htm?M=" + std::string(60, 'r') + "%40x");
    EXPECT_EQ(std::string(mail_recipient), std::string(40, 'r'));
    EXPECT_EQ(mails_sent, 1);
    // A line end ends the address.
    submit("/BMail.htm?M=a%40b.c%0D%0ADATA");
    EXPECT_STREQ(mail_recipient, "a@b.c");
    EXPECT_EQ(mails_sent, 2);
    EXPECT_EQ(value("e-"), "2");
    EXPECT_EQ(value("E-"), "a@b.c");
}

TEST_F(WebTest, the_mac_address_is_set_only_while_it_is_zero)
{
    submit("/CName.htm?c=02-aa-bb-cc-dd-ee&es=1");
    EXPECT_EQ(value("M-"), std::string("00-11-22-33-44-55\0", 18));
    mem_fill(wn().mac_address, 0, 6);
    EXPECT_EQ(check("M0"), WEB_CHECKED);
    submit("/CName.htm?c=03-aa-bb-cc-dd-ee");  // a group address
    EXPECT_EQ(check("M0"), WEB_CHECKED);
    submit("/CName.htm?c=02-aa-bb-cc-dd-ee&es=1");
    EXPECT_EQ(value("M-"), std::string("02-aa-bb-cc-dd-ee\0", 18));
    // A new MAC changes the network: on trial, with a reset.
    EXPECT_TRUE(temporary_stored());
    EXPECT_EQ(app_timer().first, 0x83);
}

TEST_F(WebTest, the_telnet_port_takes_free_ports_only)
{
    struct Case {
        const char *target;
        uint16_t port;
    } cases[] = {{"/8Serv.htm?nT=2323", 2323}, {"/8Serv.htm?nT=+24", 24}, {"/8Serv.htm?nT=0", 23},
                 {"/8Serv.htm?nT=80", 23}, {"/8Serv.htm?nT=21", 23}, {"/8Serv.htm?nT=70000", 23},
                 {"/8Serv.htm?nX=99", 23}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        w().telnet_port = 23;
        submit(c.target);
        EXPECT_EQ(w().telnet_port, c.port);
    }
    EXPECT_EQ(value("pT"), "23");
}

TEST_F(WebTest, the_web_login_is_set_with_a1_and_must_stay_usable)
{
    submit("/8Serv.htm?L=root&W=s3cret&A=1");
    EXPECT_EQ(std::string(w().login_name, 8), "root&   ");
    EXPECT_EQ(std::string(w().login_password, 8), "s3cret& ");
    EXPECT_EQ(std::string(user_params->login_name, 8), "root&   ");  // stored and in force
    EXPECT_EQ(value("u-"), "root");
    // An empty password keeps the one stored.
    submit("/8Serv.htm?L=admin&W=&A=1");
    EXPECT_EQ(std::string(user_params->login_name, 8), "admin&  ");
    EXPECT_EQ(std::string(user_params->login_password, 8), "s3cret& ");
    // Names with a colon, values over 8 characters, or a pair too long for Basic
    // credentials are refused.
    for (const char *bad : {"/8Serv.htm?L=a:b&A=1", "/8Serv.htm?L=ninechars&A=1",
                            "/8Serv.htm?L=eightchr&W=sevench&A=1", "/8Serv.htm?L=a%26b&A=1"}) {
        SCOPED_TRACE(bad);
        submit(bad);
        EXPECT_EQ(std::string(user_params->login_name, 8), "admin&  ");
        EXPECT_EQ(std::string(user_params->login_password, 8), "s3cret& ");
    }
}

TEST_F(WebTest, a3_restores_the_factory_values_but_keeps_the_mac_address)
{
    text_copy(w().device_name, "changed");
    w().telnet_port = 2323;
    submit("/CName.htm?A=3");
    EXPECT_STREQ(w().device_name, "Qalmore Number 1");
    EXPECT_EQ(w().telnet_port, 23);
    EXPECT_EQ(value("M-"), std::string("00-11-22-33-44-55\0", 18));
}

TEST_F(WebTest, resets_are_scheduled_40_ticks_ahead)
{
    for (const char *target : {"/CName.htm?Z=1", "/CName.htm?A=4", "/CName.htm?eS=1"}) {
        SCOPED_TRACE(target);
        timer_stop('a');
        submit(target);
        EXPECT_EQ(app_timer(), std::make_pair(uint8_t(0x83), uint32_t(40)));
    }
    EXPECT_TRUE(temporary_stored());  // eS stored the sets on trial first
}

TEST_F(WebTest, ex_rejects_settings_on_trial)
{
    submit("/7Lan.htm?ex=1");
    EXPECT_EQ(app_timer().first, 0);  // nothing on trial: nothing to reject
    app_save_parameters(1);
    app_state = APP_STATE_TRIAL;
    submit("/7Lan.htm?ex=1");
    EXPECT_FALSE(temporary_stored());
    EXPECT_EQ(app_timer().first, 0x83);
}

TEST_F(WebTest, er_reloads_the_stored_sets_and_drops_edits)
{
    text_copy(w().device_name, "edited");
    submit("/CName.htm?er=1");
    EXPECT_STREQ(w().device_name, "Qalmore Number 1");
}

TEST_F(WebTest, the_led_port_directions_outputs_and_defaults)
{
    PortRegisters &port = hw_regs.ports[LED_PORT];
    port.direction = 0xFF;
    submit("/9Io.htm?P1=i&P2=o&P9=i&O0=on&O3=on&O8=on&p=1");
    EXPECT_EQ(port.direction & 0x06, 0x04u);
    EXPECT_EQ(w().port_directions, uint8_t(port.direction));
    EXPECT_EQ(port.set & 0xFF, 0x09u);  // the outputs went through the port update
    submit("/9Io.htm?eq=1");
    UserParameters stored{};
    ASSERT_EQ(param_load(PARAM_REF_USER, &stored, sizeof stored), 0);
    EXPECT_EQ(stored.port_directions, w().port_directions);
}

TEST_F(WebTest, pins_toggle_through_their_own_registers)
{
    submit("/9Io.htm?oa=1&oh=1&oq=1");
    EXPECT_EQ(web_state.set_register, 1u << 19);  // the last one driven: pin h
    EXPECT_EQ(w().output_toggles, (1u << 0) | (1u << 7));
    // Nothing drives the pin register, so every pin still reads 0 and shows gray.
    EXPECT_EQ(value("Ka"), "background-color:gray");
    web_state.pin_register = 1u << 5;
    EXPECT_EQ(value("Ka"), "background-color:red ");
    submit("/9Io.htm?oa=1");
    EXPECT_EQ(web_state.clear_register, 1u << 5);
}

TEST_F(WebTest, arp_statistics_and_serial_speed_parameters)
{
    const uint8_t ip[4] = {192, 168, 0, 77};
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x77};
    arp_learn(ip, mac, ARP_FLAG_TEMPORARY);
    EXPECT_EQ(value("ab"), "192.168.0.77");
    EXPECT_EQ(value("Ab"), std::string("02-00-00-00-00-77\0", 18));
    submit("/AStat.htm?D=1");
    EXPECT_EQ(value("ab"), "- - ");
    eth_count(ETH_STAT_RX_ARP);
    EXPECT_EQ(value("sc"), "1");
    submit("/AStat.htm?R=1");
    EXPECT_EQ(value("sc"), "0");
    submit("/8Serv.htm?B=C&es=1");
    EXPECT_EQ(w().serial_speed, 2);
    EXPECT_EQ(check("BC"), WEB_SELECTED);
    EXPECT_EQ(check("BH"), 0);
}

TEST_F(WebTest, s_toggles_a_service_flag)
{
    submit("/BMail.htm?ss=1");
    EXPECT_EQ(w().service_flags & SVC_SMTP_LOGIN, 0);
    submit("/BMail.htm?ss=1&sF=1&sW=1");
    EXPECT_EQ(w().service_flags, 0x5D & ~SVC_FTP);
}

// ---- uploads ----

TEST_F(WebTest, upload_replies)
{
    HttpConnection c{};
    c.reply_file = '0';
    c.file_type = FILE_TYPE_BIN;
    EXPECT_EQ(web_handle_parameter(WEB_UPLOAD_START, nullptr, &c), 0);
    EXPECT_EQ(web_handle_parameter(WEB_UPLOAD_DONE, nullptr, &c), 0);
    EXPECT_EQ(c.file_type, FILE_TYPE_HTM);
    EXPECT_EQ(app_timer().first, 0);

    EXPECT_EQ(web_handle_parameter(WEB_UPLOAD_FAILED, nullptr, &c), WEB_SEND_PREPARED);
    EXPECT_EQ(c.length, 383u);
    std::string failed(reinterpret_cast<const char *>(c.data), c.length);
    EXPECT_EQ(failed.substr(0, 41), "<html><head><title>SW Upload failed</titl");
    EXPECT_EQ(failed.substr(failed.size() - 14), "</body></html>");

    c.reply_file = 'S';
    EXPECT_EQ(web_handle_parameter(WEB_UPLOAD_DONE, nullptr, &c), WEB_SEND_PREPARED);
    EXPECT_EQ(c.length, 462u);
    std::string software(reinterpret_cast<const char *>(c.data), c.length);
    EXPECT_NE(software.find("URL=0Menu.htm"), std::string::npos);
    EXPECT_EQ(app_timer(), std::make_pair(uint8_t(0x83), uint32_t(40)));
}

// ---- conditions ----

TEST_F(WebTest, conditions)
{
    wn().flags = NET_LAN_100M | NET_FULL_DUPLEX;
    w().service_flags = SVC_DHCP | SVC_WEB | SVC_SMTP_LOGIN;
    w().serial_settings = 0x0022;  // even parity, XON/XOFF
    w().serial_speed = 7;
    struct Case {
        const char *text;
        uint8_t result;
    } cases[] = {
        {"BH", 1}, {"BA", 0},
        {"DSD", 0}, {"DSF", 3}, {"dSD", 3}, {"dSF", 0}, {"D", 0},
        {"EF", 2}, {"ED", 2}, {"ES", 0}, {"EA", 0}, {"Ex", 0},
        {"I1", 0}, {"O1", 2}, {"P1", 0},
        {"SD", 2}, {"SF", 0}, {"Ss", 2}, {"SA", 0}, {"SW", 0},
        {"U7", 0}, {"U8", 2}, {"UE", 2}, {"UO", 0}, {"UN", 0}, {"UH", 0}, {"U2", 0}, {"U1", 2},
        {"UX", 2}, {"UR", 0}, {"Un", 0},
        {"M0", 0}, {"M1", 0}, {"M6", 2}, {"M9", 0},
        {"Nx", 1}, {"mx", 1}, {"nx", 1},
        {"Q1", 0}, {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(check(c.text), c.result);
    }
    wn().flags = 0;
    EXPECT_EQ(check("EA"), 2);
}

TEST_F(WebTest, network_change_digits_compare_with_the_parameters_as_loaded)
{
    struct Case {
        const char digit;
        void (*change)();
    } cases[] = {
        {'1', [] { wn().ip_address[3] = 7; }},
        {'2', [] { wn().subnet_mask[2] = 0; }},
        {'3', [] { wn().default_gateway[3] = 254; }},
        {'4', [] { wn().flags ^= NET_FULL_DUPLEX; }},
        {'5', [] { w().service_flags ^= SVC_DHCP; }},
        {'0', [] { mem_fill(wn().mac_address, 0, 6); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digit);
        app_load_parameters(false);
        std::string text = std::string("M") + c.digit;
        EXPECT_EQ(check(text), 0);
        c.change();
        EXPECT_EQ(check(text), WEB_CHECKED);
    }
    app_state = APP_STATE_TRIAL;
    EXPECT_EQ(check("M6"), 0);
    EXPECT_EQ(check("DM6"), WEB_DISABLED);
}

TEST_F(WebTest, the_trusted_client_admits_only_its_address)
{
    const char any[] = {'a', char(10), char(0), char(0), char(9)};
    EXPECT_EQ(web_check_condition(any), 1);  // 0.0.0.0 admits every client
    const uint8_t trusted[4] = {10, 0, 0, 9};
    mem_copy(w().trusted_client, trusted, 4);
    EXPECT_EQ(web_check_condition(any), 1);
    const char other[] = {'a', char(10), char(0), char(0), char(8)};
    EXPECT_EQ(web_check_condition(other), 0);
}

// ---- values ----

TEST_F(WebTest, values)
{
    mem_copy(mail_server_ip, "\x0A\x00\x00\x19", 4);
    w().value_h = 55;
    w().value_l = 33;
    text_copy(w().smtp_server, "smtp.lab");
    text_copy(w().mail_sender, "me@lab");
    struct Case {
        const char *arguments;
        std::string text;
    } cases[] = {
        {"aa", "- - "}, {"Aa", "- - "}, {"ab", "- - "},  // 'a' is no entry; the table is empty
        {"FH", "55"}, {"FL", "33"}, {"Fx", "33"},
        {"Ii", "192.168.0.3"}, {"Is", "255.255.254.0"}, {"Ig", "192.168.0.1"},
        {"Id", "0.0.0.0"}, {"Im", "0.0.0.0"}, {"IG", "0.0.0.0"},  // DHCP is off in force
        {"IS", "10.0.0.25"}, {"Iq", "(null)"},
        {"M-", std::string("00-11-22-33-44-55\0", 18)},
        {"N-", "Qalmore Number 1"},
        {"S-", "573785173-17"},
        {"U0", "0 Days 0:00:00"}, {"U1", "- - "},
        {"V-", "V1.3.005"},
        {"X0", "User name"}, {"X1", ""}, {"X2", "me@lab"}, {"X3", "smtp.lab"}, {"X9", "(null)"},
        {"e-", "0"}, {"R-", "none sent yet"},
        {"pT", "23"}, {"px", "(null)"},
        {"sa", "0"}, {"sr", "0"}, {"ss", "(null)"},
        {"u-", "ADMIN"},
        {"mq", "(null)"}, {"Q-", "(null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(value(c.arguments), c.text);
    }
    EXPECT_EQ(value("mh"), "0x2580");  // the 9600-byte heap
    EXPECT_EQ(value("mf").substr(0, 2), "0x");
    EXPECT_EQ(value("mf").size(), 6u);
    EXPECT_EQ(value("ms"), "0x0000");
    user_params->service_flags |= SVC_DHCP;
    EXPECT_EQ(value("Id"), "192.168.0.3");
    mem_copy(mail_server_ip, "\xFF\xFF\xFF\xFF", 4);
    EXPECT_EQ(value("IS"), "255.255.255.255");
}

TEST_F(WebTest, stored_texts_cannot_break_out_of_the_page)
{
    text_copy(w().device_name, "<b>\"x\"</b>");
    EXPECT_EQ(value("N-"), "?b??x??/b?");
    mem_copy(w().login_name, "ABCDEFGH", 8);  // fills the field: no end mark
    EXPECT_EQ(value("u-"), "ABCDEFGH");
}

}  // namespace
