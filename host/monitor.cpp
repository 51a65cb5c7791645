#include "host/monitor.h"

#include "app/app_task.h"
#include "app/ftp.h"
#include "app/http.h"
#include "app/params.h"
#include "app/telnet.h"
#include "host/flash_list.h"
#include "host/json.h"
#include "host/netdev.h"
#include "kernel/drv.h"
#include "kernel/heap.h"
#include "kernel/param.h"
#include "kernel/task.h"
#include "menu/menu.h"
#include "net/arp.h"
#include "net/dhcp.h"
#include "net/dns.h"
#include "net/eth.h"
#include "net/netbios.h"
#include "net/smtp.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "sim/emac.h"
#include "sim/sim_control.h"

#include <cstdio>
#include <cstring>

#ifndef QALMORE_VERSION
#define QALMORE_VERSION "unknown"
#endif

const char *const MONITOR_WORDS[] = {"tasks", "timers", "heap",   "sockets", "arp",      "dhcp",
                                     "dns",   "smtp",   "files",  "params",  "ethernet", "version",
                                     nullptr};

std::string monitor_known_words()
{
    std::string s;
    for (const char *const *w = MONITOR_WORDS; *w != nullptr; ++w)
        s += std::string(s.empty() ? "" : ", ") + *w;
    return s;
}

namespace {

// A JSON list built item by item.
struct JsonList {
    std::string body;
    JsonList &add_raw(const std::string &json)
    {
        body += body.empty() ? "[" : ",";
        body += json;
        return *this;
    }
    std::string text() const { return body.empty() ? "[]" : body + "]"; }
};

// A NUL-terminated parameter field that may fill its room.
std::string field_text(const char *field, size_t room) { return std::string(field, strnlen(field, room)); }

// --- tasks and timers ----------------------------------------------------------------------

std::string task_state_text(uint8_t state)
{
    if (state == TASK_STATE_IDLE)
        return "IDLE";
    std::string s;
    static const struct {
        uint8_t bit;
        const char *name;
    } bits[] = {{TASK_STATE_RUN, "RUN"}, {TASK_STATE_STOPPED, "STOPPED"},
                {TASK_STATE_SCHEDULED, "SCHEDULED"}};
    for (const auto &b : bits) {
        if ((state & b.bit) != 0)
            s += std::string(s.empty() ? "" : "|") + b.name;
    }
    if ((state & ~uint8_t(TASK_STATE_RUN | TASK_STATE_STOPPED | TASK_STATE_SCHEDULED)) != 0)
        s += std::string(s.empty() ? "" : "|") + flash_list_hex_text(state, 2);
    return s;
}

const TaskTimer *timer_of(const TaskEntry *t)
{
    if (timer_table == nullptr)
        return nullptr;
    for (const TaskTimer *timer = timer_table; timer->task != nullptr; ++timer) {
        if (timer->task == t)
            return timer;
    }
    return nullptr;
}

// Ticks until a running timer expires (expiry is compared for equality with the tick count).
uint32_t ticks_left(const TaskTimer &timer) { return timer.running ? timer.expiry - kernel_ticks : 0; }

std::string timer_json(const TaskTimer &timer)
{
    JsonObject o;
    o.add("task", timer.task->name)
        .add("running", timer.running != 0)
        .add("period", uint32_t(timer.task->period))
        .add("left", ticks_left(timer))
        .add("expiry", timer.expiry)
        .add("event", uint32_t(timer.event));
    return o.text();
}

std::string tasks_json()
{
    JsonList list;
    if (task_table == nullptr)
        return list.text();
    for (const TaskEntry *t = task_table; t->name != nullptr; ++t) {
        JsonObject o;
        o.add("name", t->name)
            .add("letter", std::string(1, t->name[0]))
            .add("state", task_state_text(t->state))
            .add("runs", task_run_count(t));
        if (const TaskTimer *timer = timer_of(t)) {
            JsonObject tj;
            tj.add("running", timer->running != 0)
                .add("period", uint32_t(t->period))
                .add("left", ticks_left(*timer))
                .add("event", uint32_t(timer->event));
            o.add_raw("timer", tj.text());
        } else {
            o.add_raw("timer", "null");
        }
        if (t->queue_handle != 0 && t->queue_handle != 0xFF && drv_table != nullptr &&
            t->queue_handle <= drv_count && drv_table[t->queue_handle - 1].input != nullptr) {
            const auto *q = static_cast<const QueueControl *>(drv_table[t->queue_handle - 1].input);
            JsonObject qj;
            qj.add("waiting", uint32_t(q->count)).add("size", uint32_t(q->size));
            o.add_raw("queue", qj.text());
        } else {
            o.add_raw("queue", "null");
        }
        list.add_raw(o.text());
    }
    return list.text();
}

std::string timers_json()
{
    JsonObject o;
    o.add("kernel_ticks", kernel_ticks).add("tick_ms", TICK_PERIOD_MS);
    JsonList list;
    if (timer_table != nullptr) {
        for (const TaskTimer *timer = timer_table; timer->task != nullptr; ++timer)
            list.add_raw(timer_json(*timer));
    }
    return o.add_raw("timers", list.text()).text();
}

std::string heap_json()
{
    // A bump heap never frees: the free space now is the lowest there has been.
    JsonObject o;
    o.add("size", uint32_t(heap_size()))
        .add("used", uint32_t(heap_size() - heap_free_bytes()))
        .add("free", uint32_t(heap_free_bytes()))
        .add("lowest_free", uint32_t(heap_free_bytes()))
        .add("unused_stack", uint32_t(heap_unused_stack()));
    return o.text();
}

// --- sockets -------------------------------------------------------------------------------

std::string tcp_state_text(uint8_t state)
{
    switch (state) {
    case TCP_STATE_FREE: return "FREE";
    case TCP_STATE_ALLOCATED: return "ALLOCATED";
    case TCP_STATE_CLOSED: return "CLOSED";
    case TCP_STATE_LISTEN: return "LISTEN";
    case TCP_STATE_TIME_WAIT: return "TIME_WAIT";
    case TCP_STATE_SYN_RCVD: return "SYN_RCVD";
    case TCP_STATE_SYN_SENT: return "SYN_SENT";
    case TCP_STATE_FIN_WAIT_1: return "FIN_WAIT_1";
    case TCP_STATE_FIN_WAIT_2: return "FIN_WAIT_2";
    case TCP_STATE_CLOSING: return "CLOSING";
    case TCP_STATE_CLOSE_WAIT: return "CLOSE_WAIT";
    case TCP_STATE_LAST_ACK: return "LAST_ACK";
    case TCP_STATE_ESTABLISHED: return "ESTABLISHED";
    default: return flash_list_hex_text(state, 2);
    }
}

std::string tcp_owner(TcpListener l)
{
    if (l == nullptr)
        return "";
    if (l == http_listener)
        return "http";
    if (l == ftp_control_listener)
        return "ftp";
    if (l == ftp_data_listener)
        return "ftp-data";
    if (l == telnet_listener)
        return "telnet";
    if (l == smtp_listener)
        return "smtp";
    return "other";
}

// The timer the TCP task's once-a-second poll runs for the socket in its state, with the
// seconds it has left.
void tcp_timer(const TcpSocket &s, const char *&name, uint32_t &left)
{
    name = "none";
    left = 0;
    switch (s.state) {
    case TCP_STATE_TIME_WAIT:
        name = "time-wait";
        left = s.timer;
        break;
    case TCP_STATE_SYN_SENT:
    case TCP_STATE_SYN_RCVD:
    case TCP_STATE_FIN_WAIT_1:
    case TCP_STATE_CLOSING:
    case TCP_STATE_LAST_ACK:
        name = "retransmission";
        left = s.timer;
        break;
    case TCP_STATE_FIN_WAIT_2:
        name = "fin-wait-2";
        left = s.timer;
        break;
    case TCP_STATE_ESTABLISHED:
        if (s.probe_count != 0) {
            name = "window-probe";
            left = s.probe_count;
        } else if (s.snd_una != s.snd_nxt) {
            name = "retransmission";
            left = s.timer;
        } else if (s.idle_timeout != TCP_NO_IDLE_TIMEOUT) {
            name = "idle";
            left = s.idle_count;
        }
        break;
    default:
        break;
    }
}

std::string tcp_socket_json(const TcpSocket &s, int number)
{
    const char *timer = nullptr;
    uint32_t left = 0;
    tcp_timer(s, timer, left);
    JsonObject t;
    t.add("name", timer).add("left_s", left).add("retries", uint32_t(s.retries));
    JsonObject o;
    o.add("socket", number)
        .add("state", tcp_state_text(s.state))
        .add("owner", tcp_owner(s.listener))
        .add("local_port", uint32_t(s.local_port))
        .add("remote_ip", flash_list_ip_text(s.remote_ip))
        .add("remote_port", uint32_t(s.remote_port))
        .add("snd_una", s.snd_una)
        .add("snd_nxt", s.snd_nxt)
        .add("rcv_nxt", s.rcv_nxt)
        .add("rx_window", uint32_t(s.rx_window))
        .add("tx_window", uint32_t(s.tx_window))
        .add("peer_mss", uint32_t(s.peer_mss))
        .add("idle_timeout_s", uint32_t(s.idle_timeout))
        .add_raw("timer", t.text());
    if (s.tx_buffer != nullptr) {
        JsonObject b;
        b.add("in_flight", uint32_t(s.tx_buffer->in_flight))
            .add("waiting", uint32_t(s.tx_buffer->waiting))
            .add("frames", uint32_t(s.tx_buffer->frames));
        o.add_raw("buffered_send", b.text());
    } else {
        o.add_raw("buffered_send", "null");
    }
    return o.text();
}

std::string udp_owner(UdpListener l)
{
    if (l == nullptr)
        return "";
    if (l == dhcp_listener)
        return "dhcp";
    if (l == dns_listener)
        return "dns";
    if (l == netbios_listener)
        return "netbios";
    return "other";
}

std::string udp_state_text(uint8_t state)
{
    switch (state) {
    case UDP_STATE_FREE: return "FREE";
    case UDP_STATE_ALLOCATED: return "ALLOCATED";
    case UDP_STATE_BOUND: return "BOUND";
    default: return flash_list_hex_text(state, 2);
    }
}

std::string sockets_json()
{
    JsonList tcp;
    if (tcp_sockets != nullptr) {
        for (int i = 0; i < TCP_SOCKET_COUNT; ++i)
            tcp.add_raw(tcp_socket_json(tcp_sockets[i], i));
    }
    JsonList udp;
    if (udp_sockets != nullptr) {
        for (int i = 0; i < UDP_SOCKET_COUNT; ++i) {
            const UdpSocket &u = udp_sockets[i];
            JsonObject o;
            o.add("socket", i)
                .add("state", udp_state_text(u.state))
                .add("owner", udp_owner(u.listener))
                .add("local_port", uint32_t(u.local_port));
            udp.add_raw(o.text());
        }
    }
    JsonObject o;
    return o.add_raw("tcp", tcp.text()).add_raw("udp", udp.text()).text();
}

// --- ARP, DHCP, DNS, SMTP ------------------------------------------------------------------

std::string arp_json()
{
    JsonList list;
    if (arp_table != nullptr) {
        for (int i = 0; i < ARP_TABLE_SIZE; ++i) {
            const ArpEntry &e = arp_table[i];
            if (e.flags == 0)
                continue;
            const char *state = (e.flags & ARP_FLAG_RESOLVED) != 0    ? "RESOLVED"
                                : (e.flags & ARP_FLAG_RESOLVING) != 0 ? "RESOLVING"
                                                                      : "UNRESOLVED";
            const char *kind = (e.flags & ARP_FLAG_PERMANENT) != 0   ? "PERMANENT"
                               : (e.flags & ARP_FLAG_TEMPORARY) != 0 ? "TEMPORARY"
                                                                     : "FIXED";
            JsonObject o;
            o.add("entry", i)
                .add("ip", flash_list_ip_text(e.ip))
                .add("mac", flash_list_mac_text(e.mac))
                .add("state", state)
                .add("kind", kind)
                .add("age", uint32_t(e.age))
                .add("retries", uint32_t(e.retries));
            list.add_raw(o.text());
        }
    }
    JsonObject o;
    o.add("ageing_period_s", uint32_t(ARP_AGEING_PERIOD * TICK_PERIOD_MS / 1000));
    return o.add_raw("entries", list.text()).text();
}

std::string dhcp_state_text(uint8_t state)
{
    switch (state) {
    case DHCP_STATE_STOPPED: return "STOPPED";
    case DHCP_STATE_INIT_REBOOT: return "INIT_REBOOT";
    case DHCP_STATE_INIT: return "INIT";
    case DHCP_STATE_REBOOTING: return "REBOOTING";
    case DHCP_STATE_SELECTING: return "SELECTING";
    case DHCP_STATE_REQUESTING: return "REQUESTING";
    case DHCP_STATE_BOUND: return "BOUND";
    case DHCP_STATE_RENEWING: return "RENEWING";
    case DHCP_STATE_REBINDING: return "REBINDING";
    default: return flash_list_hex_text(state, 2);
    }
}

std::string seconds_or_null(bool known, uint64_t seconds)
{
    return known ? std::to_string(seconds) : "null";
}

std::string dhcp_json()
{
    const DhcpClient &d = dhcp_client;
    JsonObject o;
    o.add("state", dhcp_state_text(d.state))
        .add("server", flash_list_ip_text(d.server))
        .add("offered", flash_list_ip_text(d.offered))
        .add("ip", flash_list_ip_text(network_params.ip_address))
        .add("mask", flash_list_ip_text(network_params.subnet_mask))
        .add("gateway", flash_list_ip_text(network_params.default_gateway))
        .add("dns", flash_list_ip_text(network_params.dns_server));

    // The one timer of the task runs the lease in pieces of at most DHCP_TIMER_CHUNK
    // seconds; `countdown` holds what is left behind the piece that runs. Once bound, `t2`
    // holds T1 to T2 and `lease` T2 to the end of the lease; renewing and rebinding halve
    // them as they retransmit, so the times below stay exact in every state.
    const TaskTimer *timer = timer_of(task_find('D'));
    bool running = timer != nullptr && timer->running != 0;
    bool bound = d.state == DHCP_STATE_BOUND, renewing = d.state == DHCP_STATE_RENEWING,
         rebinding = d.state == DHCP_STATE_REBINDING;
    bool timed = (bound || renewing || rebinding) && running && d.countdown != DHCP_INFINITE;
    uint64_t next = timed ? ticks_left(*timer) * uint64_t(TICK_PERIOD_MS) / 1000 + d.countdown : 0;
    bool t2_known = timed && (bound || renewing) && d.t2 != DHCP_INFINITE;
    uint64_t t2_left = next + (t2_known ? d.t2 : 0);
    bool lease_known = timed && d.lease != DHCP_INFINITE && (rebinding || t2_known);
    uint64_t lease_left = (rebinding ? next : t2_left) + d.lease;
    o.add("lease_infinite", bound && !running && d.countdown == DHCP_INFINITE)
        .add_raw("t1_left_s", seconds_or_null(timed && bound, next))
        .add_raw("t2_left_s", seconds_or_null(t2_known, t2_left))
        .add_raw("lease_left_s", seconds_or_null(lease_known, lease_left))
        .add_raw("timer_left_ticks", seconds_or_null(running, running ? ticks_left(*timer) : 0));
    return o.text();
}

std::string dns_state_text(uint8_t state)
{
    switch (state) {
    case DNS_STATE_UNINITIALISED: return "UNINITIALISED";
    case DNS_STATE_IDLE: return "IDLE";
    case DNS_STATE_QUERYING: return "QUERYING";
    case DNS_STATE_RETRYING: return "RETRYING";
    default: return flash_list_hex_text(state, 2);
    }
}

std::string dns_json()
{
    JsonObject o;
    const char *name = dns_query_name();
    o.add("state", dns_state_text(dns_state()))
        .add("server", flash_list_ip_text(network_params.dns_server));
    if (name != nullptr) {
        o.add("name", field_text(name, DNS_NAME_MAX))
            .add("asking", flash_list_ip_text(dns_query_server()))
            .add("retries_left", uint32_t(dns_retries_left()));
    } else {
        o.add_raw("name", "null");
    }
    return o.text();
}

std::string smtp_state_text(uint8_t state)
{
    static const char *const names[] = {
        "UNUSED",    "IDLE",      "CONNECT", "CONNECTING", "GREETING", "EHLO",
        "AUTH",      "USER",      "PASSWORD", "MAIL_FROM", "RCPT_TO",  "DATA",
        "HEADER",    "BODY",      "END_OF_DATA", "QUIT"};
    if (state <= SMTP_STATE_QUIT)
        return names[state];
    return flash_list_hex_text(state, 2);
}

std::string smtp_json()
{
    JsonObject o;
    uint16_t code = smtp_last_reply();
    char code_text[8];
    std::snprintf(code_text, sizeof code_text, "%X", code);
    o.add("state", smtp_state_text(smtp_state()))
        .add("socket", int(smtp_socket()))
        .add("server", flash_list_ip_text(smtp_server()))
        .add_raw("last_reply", code != 0 ? json_quote(code_text) : "null")
        .add("body_acknowledged", uint32_t(smtp_body_acknowledged()))
        .add("test_mails_sent", uint32_t(mails_sent))
        .add("test_mail", app_mail_outcome())
        .add("test_mail_server", flash_list_ip_text(mail_server_ip));
    return o.text();
}

// --- files, parameters, Ethernet, version --------------------------------------------------

std::string files_json()
{
    JsonList list;
    for (const FlashListedFile &f : flash_list_files()) {
        JsonObject o;
        o.add("names", f.names)
            .add("address", flash_list_hex_text(f.address, 5))
            .add("length", f.length)
            .add("type", f.type);
        list.add_raw(o.text());
    }
    return list.text();
}

// Passwords and secrets are never shown, not even their length.
constexpr const char *HIDDEN = "***";

std::string login_text(const char *field)
{
    std::string s;
    for (uint8_t i = 0; i < LOGIN_FIELD_SIZE && field[i] != LOGIN_END; ++i)
        s += field[i];
    return s;
}

std::string network_json(const NetworkParameters &n)
{
    JsonObject o;
    o.add("flags", flash_list_hex_text(n.flags, 4))
        .add("mac", flash_list_mac_text(n.mac_address))
        .add("ip", flash_list_ip_text(n.ip_address))
        .add("mask", flash_list_ip_text(n.subnet_mask))
        .add("gateway", flash_list_ip_text(n.default_gateway))
        .add("dns", flash_list_ip_text(n.dns_server));
    return o.text();
}

std::string user_json(const UserParameters &u)
{
    JsonObject o;
    o.add("version", uint32_t(u.version))
        .add("device_name", field_text(u.device_name, sizeof u.device_name))
        .add("telnet_port", uint32_t(u.telnet_port))
        .add("services", flash_list_hex_text(u.service_flags, 2))
        .add("service_names", flash_list_service_names(u.service_flags))
        .add("trusted_client", flash_list_ip_text(u.trusted_client))
        .add("login_name", login_text(u.login_name))
        .add("login_password", HIDDEN)
        .add("smtp_user", field_text(u.smtp_user, sizeof u.smtp_user))
        .add("smtp_password", HIDDEN)
        .add("mail_sender", field_text(u.mail_sender, sizeof u.mail_sender))
        .add("smtp_server", field_text(u.smtp_server, sizeof u.smtp_server))
        .add("serial_settings", flash_list_hex_text(u.serial_settings, 4))
        .add("serial_speed", uint32_t(u.serial_speed))
        .add("led_directions", flash_list_hex_text(u.port_directions, 2))
        .add("led_outputs", flash_list_hex_text(u.port_outputs, 2))
        .add("output_toggles", flash_list_hex_text(u.output_toggles, 4));
    return o.text();
}

std::string params_json()
{
    JsonObject o;
    o.add_raw("network", network_json(network_params));
    o.add_raw("user", user_params != nullptr ? user_json(*user_params) : "null");
    o.add_raw("working", working_params != nullptr
                             ? JsonObject()
                                   .add_raw("network", network_json(working_params->network))
                                   .add_raw("user", user_json(working_params->user))
                                   .text()
                             : "null");
    o.add("on_trial", app_parameters_on_trial());
    JsonList blocks;
    for (uint8_t block = 1; block <= 2; ++block) {
        JsonObject b;
        b.add("block", uint32_t(block))
            .add("address", flash_list_hex_text(param_block_address(block), 5))
            .add("state", flash_list_block_state(block));
        blocks.add_raw(b.text());
    }
    return o.add_raw("blocks", blocks.text()).text();
}

std::string ethernet_json()
{
    JsonList counters;
    for (EthStatistic i = 0; i < ETH_STAT_COUNT; ++i) {
        JsonObject c;
        c.add("name", field_text(eth_statistic_names[i], ETH_STAT_NAME_SIZE))
            .add("value", eth_get_statistic(i));
        counters.add_raw(c.text());
    }
    NetCounters host = netdev_counters();
    JsonObject controller;
    controller.add("receive_enabled", (emac_regs.mac1 & 1) != 0)
        .add("rx_buffers", emac_regs.rx_descriptor_number + 1)
        .add("rx_produce", emac_regs.rx_produce_index)
        .add("rx_consume", emac_regs.rx_consume_index)
        .add("tx_buffers", emac_regs.tx_descriptor_number + 1)
        .add("tx_produce", emac_regs.tx_produce_index)
        .add("tx_consume", emac_regs.tx_consume_index)
        .add("rx_filter", flash_list_hex_text(emac_regs.rx_filter_ctrl, 4))
        .add("frames_delivered", host.frames_delivered)
        .add("frames_accepted", host.frames_accepted);
    JsonObject o;
    return o.add_raw("statistics", counters.text()).add_raw("controller", controller.text()).text();
}

std::string version_json()
{
    JsonObject o;
    o.add("simulator", QALMORE_VERSION).add("firmware", MENU_SOFTWARE_VERSION);
    return o.text();
}

struct View {
    const char *word;
    std::string (*gather)();
};
const View VIEWS[] = {
    {"tasks", tasks_json},       {"timers", timers_json}, {"heap", heap_json},
    {"sockets", sockets_json},   {"arp", arp_json},       {"dhcp", dhcp_json},
    {"dns", dns_json},           {"smtp", smtp_json},     {"files", files_json},
    {"params", params_json},     {"ethernet", ethernet_json}, {"version", version_json},
};

struct Gathering {
    std::string (*gather)();
    std::string json;
};

void gather_locked(void *ctx)
{
    auto *g = static_cast<Gathering *>(ctx);
    g->json = g->gather();
}

}  // namespace

bool monitor_info(const std::string &what, std::string &json)
{
    for (const View &v : VIEWS) {
        if (what == v.word) {
            Gathering g{v.gather, {}};
            sim_run_locked(gather_locked, &g);
            json = std::move(g.json);
            return true;
        }
    }
    return false;
}
