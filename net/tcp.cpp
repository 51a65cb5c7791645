// TCP sockets and segment output (RFC 793 section 3), and the task "TCP" that runs the
// timer pass and resends what ARP held back.
#include "net/tcp.h"

#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/drv.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "net/arp.h"
#include "net/eth.h"
#include "net/ip.h"
#include "net/tcp_internal.h"

TcpSocket *tcp_sockets;
TcpSocket *tcp_current_socket;

namespace {
struct TcpGlobals {
    uint16_t last_port;   // last ephemeral port handed out; 0 before the first
    uint8_t isn_counter;  // mixed into every initial sequence number
};
TcpGlobals tcp;

constexpr uint8_t SOCKET_TABLE_SIZE = TCP_SOCKET_COUNT + 1;
constexpr uint8_t MSS_OPTION[4] = {0x02, 0x04, uint8_t(TCP_OWN_MSS >> 8), uint8_t(TCP_OWN_MSS)};
}  // namespace

void tcp_reset_state()
{
    tcp_sockets = nullptr;
    tcp_current_socket = nullptr;
    tcp = TcpGlobals{};
    tcp_buffer_reset_state();
}

TcpSocket *tcp_table()
{
    if (tcp_sockets == nullptr) {
        tcp_sockets =
            static_cast<TcpSocket *>(heap_alloc(uint16_t(SOCKET_TABLE_SIZE * sizeof(TcpSocket))));
        tcp_sockets[TCP_RESET_SOCKET].number = TCP_RESET_SOCKET;
        timer_start('T', TCP_POLL_PERIOD, TCP_POLL_EVENT);
    }
    return tcp_sockets;
}

int tcp_notify_data(TcpSocket *s, uint8_t event, uint8_t *pointer, uint16_t value)
{
    if (s->listener == nullptr)
        return 0;
    return s->listener(int8_t(s->number), event, pointer, value);
}

int tcp_notify(TcpSocket *s, uint8_t event, uint16_t value)
{
    return tcp_notify_data(s, event, s->remote_ip, value);
}

TcpSocket *tcp_socket(int8_t number)
{
    if (number < 0 || number > TCP_RESET_SOCKET || tcp_sockets == nullptr)
        return nullptr;
    return &tcp_sockets[number];
}

// Sockets 0-7, the ones applications may name.
static TcpSocket *app_socket(int8_t number)
{
    if (number < 0 || number >= TCP_SOCKET_COUNT || tcp_sockets == nullptr)
        return nullptr;
    return &tcp_sockets[number];
}

static bool closed_like(uint8_t state) { return (state & 7) != 0; }

int8_t tcp_get_socket(uint8_t tos, uint16_t idle_timeout, TcpListener listener)
{
    if (listener == nullptr)
        return -1;
    TcpSocket *table = tcp_table();
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i) {
        TcpSocket &s = table[i];
        if (s.state != TCP_STATE_FREE)
            continue;
        s = TcpSocket{};
        s.state = TCP_STATE_ALLOCATED;
        s.tos = tos;
        s.listener = listener;
        s.idle_timeout = idle_timeout;
        s.number = i;
        return int8_t(i);
    }
    return -2;
}

int8_t tcp_release_socket(int8_t socket)
{
    TcpSocket *s = app_socket(socket);
    if (s == nullptr)
        return 0;
    *s = TcpSocket{};
    return socket;
}

int8_t tcp_listen(int8_t socket, uint16_t port, uint16_t window)
{
    TcpSocket *s = app_socket(socket);
    if (s == nullptr)
        return 0;
    if (!closed_like(s->state))
        return -1;
    s->state = TCP_STATE_LISTEN;
    s->sock_flags = 0;
    for (uint8_t &b : s->remote_ip)
        b = 0;
    s->remote_port = 0;
    s->local_port = port;
    s->snd_una = 0;
    s->tx_flags = 0;
    s->snd_nxt = 0xFFFFFFFF;
    s->rcv_nxt = 0;
    s->retries = 0;
    s->rx_window = window != 0 ? window : TCP_DEFAULT_WINDOW;
    return socket;
}

int8_t tcp_connect(int8_t socket, const uint8_t *remote_ip, uint16_t remote_port,
                   uint16_t local_port, uint16_t window)
{
    TcpSocket *s = app_socket(socket);
    if (s == nullptr)
        return -1;
    uint8_t state = s->state;
    bool lingering = state == TCP_STATE_TIME_WAIT || state == TCP_STATE_FIN_WAIT_2;
    if (state != TCP_STATE_ALLOCATED && state != TCP_STATE_CLOSED && state != TCP_STATE_LISTEN &&
        !lingering)
        return -1;
    if (local_port == 0) {
        local_port = tcp_next_port();
        if (local_port == 0)
            return -1;
    }
    if (lingering) {
        tcp_set_state(s, TCP_STATE_CLOSED);
        tcp_notify(s, TCP_EVENT_CLOSED, s->remote_port);
    }
    for (uint8_t i = 0; i < 4; ++i)
        s->remote_ip[i] = remote_ip[i];
    s->remote_port = remote_port;
    s->local_port = local_port;
    s->sock_flags = 0;
    // A new connection starts clean: the SYN's sequence number is snd_una + send_offset, and
    // a probe countdown left from the last connection must not fire on this one.
    s->send_offset = 0;
    s->probe_count = 0;
    s->probe_step = 0;
    s->rx_window = window != 0 ? window : TCP_DEFAULT_WINDOW;
    s->snd_una = tcp_initial_sequence();
    s->snd_nxt = s->snd_una + 1;
    s->number = uint8_t(socket);
    tcp_send_syn(s, TCP_SYN);
    tcp_set_state(s, TCP_STATE_SYN_SENT);
    return socket;
}

// FIN+ACK now; the FIN takes one sequence number.
static void send_fin(TcpSocket *s)
{
    s->snd_nxt += 1;
    s->tx_flags = TCP_FIN | TCP_ACK;
    tcp_send_control(s);
    tcp_set_state(s, TCP_STATE_FIN_WAIT_1);
}

int8_t tcp_close(int8_t socket)
{
    TcpSocket *s = app_socket(socket);
    if (s == nullptr)
        return -1;
    switch (s->state) {
    case TCP_STATE_LISTEN:
    case TCP_STATE_SYN_SENT:
        tcp_set_state(s, TCP_STATE_CLOSED);
        break;
    case TCP_STATE_TIME_WAIT:
    case TCP_STATE_FIN_WAIT_1:
    case TCP_STATE_FIN_WAIT_2:
    case TCP_STATE_CLOSING:
    case TCP_STATE_LAST_ACK:
        break;
    case TCP_STATE_SYN_RCVD:
        s->snd_una += 1;  // our SYN, which the peer has not acknowledged yet
        send_fin(s);
        break;
    case TCP_STATE_ESTABLISHED:
        if (s->snd_una == s->snd_nxt)
            send_fin(s);
        else
            s->sock_flags |= TCP_SOCK_CLOSE_PENDING;
        break;
    case TCP_STATE_CLOSE_WAIT:
        // snd_nxt already counts this FIN: it was added when the peer's FIN arrived.
        s->tx_flags = TCP_FIN | TCP_ACK;
        tcp_send_control(s);
        tcp_set_state(s, TCP_STATE_LAST_ACK);
        break;
    default:
        return -1;
    }
    return socket;
}

uint32_t tcp_next_seq(const TcpSocket *s)
{
    if (s->tx_buffer != nullptr)
        return s->snd_una + s->tx_buffer->frame_octets;
    return s->snd_una + s->send_offset;
}

uint16_t tcp_checksum(const uint8_t *own_ip, const uint8_t *remote_ip, const uint8_t *segment,
                      uint16_t length)
{
    const uint8_t pseudo[4] = {0x00, IP_PROTOCOL_TCP, uint8_t(length >> 8), uint8_t(length)};
    uint16_t sum = ip_checksum(0, own_ip, 4);
    sum = ip_checksum(sum, remote_ip, 4);
    sum = ip_checksum(sum, pseudo, 4);
    sum = ip_checksum(sum, segment, length);
    return uint16_t(~sum);
}

uint16_t tcp_send(int8_t socket, uint8_t *buffer, uint16_t length, uint8_t flags)
{
    TcpSocket *s = tcp_socket(socket);
    if (s == nullptr)
        return 0xFFFF;
    put_be16(buffer, s->local_port);
    put_be16(buffer + 2, s->remote_port);
    put_be32(buffer + 4, tcp_next_seq(s));
    put_be32(buffer + 8, s->rcv_nxt);
    if ((s->tx_flags & TCP_SYN) != 0) {
        buffer[12] = 0x60;  // the 4 data bytes are the MSS option
    } else {
        // The retransmission timer runs on while nothing is outstanding; new data after a
        // quiet spell gets a full interval again.
        if (length != 0 && s->snd_una == s->snd_nxt)
            s->timer = TCP_RETRANSMIT_SECONDS;
        buffer[12] = 0x50;
        s->snd_nxt += length;
    }
    buffer[13] = uint8_t(s->tx_flags | flags);
    put_be16(buffer + 14, s->rx_window);
    put_be16(buffer + 16, 0);
    put_be16(buffer + 18, 0);
    uint16_t total = uint16_t(TCP_HEADER_LENGTH + length);
    put_be16(buffer + 16, tcp_checksum(network_params.ip_address, s->remote_ip, buffer, total));
    return ip_send(s->remote_ip, IP_PROTOCOL_TCP, s->tos, IP_DEFAULT_TTL, buffer, total, 'T',
                   s->number);
}

void tcp_send_control(TcpSocket *s)
{
    uint8_t segment[TCP_HEADER_LENGTH];
    tcp_send(tcp_index(s), segment, 0, 0);
}

void tcp_send_syn(TcpSocket *s, uint8_t flags)
{
    uint8_t segment[TCP_HEADER_LENGTH + sizeof MSS_OPTION];
    for (uint8_t i = 0; i < sizeof MSS_OPTION; ++i)
        segment[TCP_HEADER_LENGTH + i] = MSS_OPTION[i];
    s->tx_flags = flags;
    tcp_send(tcp_index(s), segment, sizeof MSS_OPTION, 0);
}

void tcp_abort(TcpSocket *s)
{
    s->tx_flags = TCP_RST;
    tcp_send_control(s);
    tcp_set_state(s, TCP_STATE_CLOSED);
    tcp_notify(s, TCP_EVENT_ABORT, s->remote_port);
}

void tcp_reset_idle_timer(int8_t socket)
{
    if (TcpSocket *s = app_socket(socket))
        s->idle_count = s->idle_timeout;
}

void tcp_set_window(int8_t socket, uint16_t window)
{
    if (TcpSocket *s = app_socket(socket))
        s->rx_window = window;
}

void tcp_send_window_update(int8_t socket, uint16_t window)
{
    TcpSocket *s = app_socket(socket);
    if (s == nullptr)
        return;
    tcp_set_window(socket, window);
    s->tx_flags = TCP_ACK;
    tcp_send_control(s);
}

void tcp_send_window_probe(int8_t socket)
{
    TcpSocket *s = app_socket(socket);
    if (s == nullptr || s->state != TCP_STATE_ESTABLISHED)
        return;
    // The sequence number just before snd_una lies outside the peer's window, so the peer
    // answers with an ACK that carries its current window (RFC 1122 section 4.2.3.6), and
    // nothing of ours is put into the sequence space. The fields that make the next
    // sequence number are set aside for this one segment.
    uint32_t una = s->snd_una;
    uint16_t offset = s->send_offset;
    TcpBuffer *buffer = s->tx_buffer;
    s->snd_una = una - 1;
    s->send_offset = 0;
    s->tx_buffer = nullptr;
    s->tx_flags = TCP_ACK;
    tcp_send_control(s);
    s->snd_una = una;
    s->send_offset = offset;
    s->tx_buffer = buffer;
}

void tcp_set_state(TcpSocket *s, uint8_t state)
{
    s->retries = TCP_RETRIES;
    s->state = state;
    switch (state) {
    case TCP_STATE_CLOSED:
        if (s->tx_buffer != nullptr)
            tcp_buffer_reset(s->tx_buffer);
        break;
    case TCP_STATE_TIME_WAIT:
        s->timer = TCP_TIME_WAIT_SECONDS;
        if (s->tx_buffer != nullptr)
            tcp_buffer_reset(s->tx_buffer);
        // Last, so that a listener which listens or connects again in the call keeps the
        // socket as it left it.
        tcp_notify(s, TCP_EVENT_CLOSED, s->remote_port);
        break;
    case TCP_STATE_FIN_WAIT_1:
    case TCP_STATE_CLOSING:
    case TCP_STATE_CLOSE_WAIT:
    case TCP_STATE_LAST_ACK:
        s->retries = 1;
        s->timer = TCP_RETRANSMIT_SECONDS;
        break;
    case TCP_STATE_FIN_WAIT_2:
        s->timer = TCP_FIN_WAIT_2_SECONDS;
        s->retries = 0;
        break;
    case TCP_STATE_ESTABLISHED:
        s->idle_count = s->idle_timeout;
        s->timer = TCP_RETRANSMIT_SECONDS;
        break;
    default:
        s->timer = TCP_RETRANSMIT_SECONDS;
        break;
    }
}

uint32_t tcp_initial_sequence()
{
    uint32_t isn = (uint32_t(tcp.isn_counter) + kernel_ticks) * TCP_ISN_STEP;
    ++tcp.isn_counter;
    return isn;
}

static bool port_in_use(uint16_t port)
{
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i) {
        const TcpSocket &s = tcp_sockets[i];
        if (s.state > TCP_STATE_CLOSED && s.local_port == port)
            return true;
    }
    return false;
}

uint16_t tcp_next_port()
{
    tcp_table();
    if (tcp.last_port == 0)
        tcp.last_port = uint16_t(TCP_EPHEMERAL_BASE + kernel_random() / 4);
    uint16_t start = tcp.last_port;
    uint16_t port = start;
    for (;;) {
        port = port == 0xFFFF ? TCP_EPHEMERAL_BASE : uint16_t(port + 1);
        if (port == start)
            return 0;
        if (!port_in_use(port))
            break;
    }
    tcp.last_port = port;
    return port;
}

// ARP found (or gave up on) the peer of `number`, whose segment it held back.
static void arp_message(uint8_t code, uint8_t number)
{
    TcpSocket *s = tcp_socket(int8_t(number));
    if (s == nullptr)
        return;
    if (code == ARP_RESOLUTION_FAILED) {
        tcp_notify(s, TCP_EVENT_ARP_RESOLUTION_FAILED, s->remote_port);
        return;
    }
    if (code != ARP_RESOLVED)
        return;
    if (s->listener == nullptr) {
        tcp_send_control(s);  // the reset socket's RST
        return;
    }
    switch (s->state) {
    case TCP_STATE_SYN_SENT:
        tcp_send_syn(s, TCP_SYN);
        break;
    case TCP_STATE_SYN_RCVD:
        tcp_send_syn(s, TCP_SYN | TCP_ACK);
        break;
    case TCP_STATE_ESTABLISHED:
    case TCP_STATE_CLOSE_WAIT: {
        uint16_t n = uint16_t(s->snd_nxt - s->snd_una);
        s->snd_nxt = s->snd_una;
        tcp_notify_data(s, TCP_EVENT_REGENERATE, nullptr, n);
        break;
    }
    case TCP_STATE_FIN_WAIT_1:
    case TCP_STATE_CLOSING:
    case TCP_STATE_LAST_ACK:
    case TCP_STATE_TIME_WAIT:
        // A FIN or ACK of a closing connection, which the socket builds again as it stands.
        // snd_nxt keeps counting our FIN, which the peer's acknowledgement must match.
        tcp_send_control(s);
        break;
    default:
        break;  // nothing of this socket is waiting any more
    }
}

void tcp_task(TaskEntry *self)
{
    if (self->queue_handle == 0 || self->queue_handle == 0xFF)
        return;
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(self->queue_handle, header, sizeof header) == sizeof header) {
        uint8_t source = header[MSG_SOURCE];
        if (source == TASK_SOURCE_TIMER) {
            tcp_poll();
            timer_start('T', TCP_POLL_PERIOD, TCP_POLL_EVENT);
            continue;
        }
        if (source == TASK_SOURCE_INTERRUPT)
            continue;
        // A task's message: its content follows; keep the queue in step whatever it holds.
        uint8_t content[2] = {0, 0};
        uint8_t taken = drv_read_content(self->queue_handle, header[MSG_LENGTH_OR_EVENT], content,
                                         sizeof content);
        if (source == 'A' && taken == 2)
            arp_message(content[0], content[1]);
    }
}
