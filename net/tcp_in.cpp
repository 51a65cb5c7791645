// TCP segment input and the state machine (RFC 793 section 3.9), RST replies for segments
// without a socket, and the once-per-second timer pass: retransmission, zero-window probes,
// idle close and the closing-state timers.
#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/text.h"
#include "net/eth.h"
#include "net/tcp.h"
#include "net/tcp_internal.h"

namespace {
constexpr int PARTIAL = 0x20;  // internal result bit: the segment acknowledged part of our data
constexpr uint8_t CONTROL_FLAGS = TCP_SYN | TCP_ACK | TCP_RST | TCP_FIN;
constexpr uint8_t IP_SOURCE = 12;
constexpr uint8_t IP_DESTINATION = 16;
}  // namespace

static bool has(const TcpSegment *seg, uint8_t flag) { return (seg->flags & flag) != 0; }

static bool same_ip(const uint8_t *a, const uint8_t *b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

static void copy_ip(uint8_t *to, const uint8_t *from)
{
    for (uint8_t i = 0; i < 4; ++i)
        to[i] = from[i];
}

uint16_t tcp_parse_mss(const uint8_t *options, uint16_t length)
{
    uint16_t mss = TCP_DEFAULT_PEER_MSS;
    uint16_t i = 0;
    while (i < length) {
        uint8_t kind = options[i];
        if (kind == 1) {  // no-operation
            ++i;
            continue;
        }
        if (kind != 2 && kind != 3 && kind != 4 && kind != 8)
            break;  // end of options, or a kind we cannot step over
        if (length - i < 2)
            break;
        uint8_t size = options[i + 1];
        if (size < 2 || size > length - i)
            break;
        if (kind == 2) {
            uint32_t value = 0;
            for (uint8_t k = 2; k < size; ++k)
                value = (value << 8) | options[i + k];
            // An MSS of 0 would leave nothing to send in any segment: taken as no option.
            mss = value != 0 ? uint16_t(value) : TCP_DEFAULT_PEER_MSS;
        }
        i = uint16_t(i + size);
    }
    return mss;
}

// The socket of `port` that has waited longest in SYN-received: the fewest retries left,
// then the least time to its next retransmission. One that no timer pass has seen yet is
// left alone: a real client's ACK takes a round trip, and a client that was turned away
// sends its SYN again, which must not end the handshake of the one before it.
static TcpSocket *oldest_half_open(uint16_t port)
{
    TcpSocket *oldest = nullptr;
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i) {
        TcpSocket *s = &tcp_sockets[i];
        if (s->state != TCP_STATE_SYN_RCVD || s->local_port != port)
            continue;
        if (s->retries == TCP_RETRIES && s->timer == TCP_RETRANSMIT_SECONDS)
            continue;
        if (oldest == nullptr || s->retries < oldest->retries ||
            (s->retries == oldest->retries && s->timer < oldest->timer))
            oldest = s;
    }
    return oldest;
}

// The first socket of `port` that listens, taken for the SYN's peer; null when none does.
static TcpSocket *take_listening(const TcpSegment *seg, const uint8_t *source_ip)
{
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i) {
        TcpSocket *s = &tcp_sockets[i];
        if (s->local_port != seg->destination_port || s->state != TCP_STATE_LISTEN)
            continue;
        s->remote_port = seg->source_port;
        copy_ip(s->remote_ip, source_ip);
        s->number = i;
        return s;
    }
    return nullptr;
}

// Every socket of the port is taken: the application may give one of its connections up
// for the new client (a server whose connections idle clients hold). The port's first
// connection carries the question; the application chooses. `*quiet` tells whether the
// application wants a SYN it found no room for dropped rather than reset.
static TcpSocket *ask_for_room(const TcpSegment *seg, const uint8_t *source_ip, bool *quiet)
{
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i) {
        TcpSocket *s = &tcp_sockets[i];
        if (s->local_port != seg->destination_port || (s->state & 7) != 0 || s->listener == nullptr)
            continue;
        uint8_t client[4];
        copy_ip(client, source_ip);
        tcp_current_socket = s;
        *quiet = tcp_notify_data(s, TCP_EVENT_PORT_FULL, client, seg->source_port) == TCP_IGNORE;
        return take_listening(seg, source_ip);
    }
    return nullptr;
}

// Set by tcp_find_socket when it found no socket for a SYN that is to go unanswered.
static bool syn_dropped;

TcpSocket *tcp_find_socket(const TcpSegment *seg, const uint8_t *ip_header)
{
    syn_dropped = false;
    const uint8_t *source_ip = ip_header + IP_SOURCE;
    bool pure_syn = (seg->flags & CONTROL_FLAGS) == TCP_SYN;
    TcpSocket *lingering = nullptr;
    TcpSocket *listening = nullptr;
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i) {
        TcpSocket *s = &tcp_sockets[i];
        if (s->local_port != seg->destination_port)
            continue;
        if (s->state == TCP_STATE_LISTEN) {
            if (pure_syn && listening == nullptr)
                listening = s;
            continue;
        }
        // The connection of the segment's own peer goes first: a SYN sent again while its
        // SYN+ACK was lost must not open a second connection on a socket that listens
        // before it in the table (the peer's ACK would then meet the wrong one and be reset).
        if (s->remote_port == seg->source_port && same_ip(s->remote_ip, source_ip))
            return s;
        if (pure_syn && s->state == TCP_STATE_FIN_WAIT_2)
            lingering = s;
    }
    if (listening != nullptr) {
        listening->remote_port = seg->source_port;
        copy_ip(listening->remote_ip, source_ip);
        listening->number = uint8_t(tcp_index(listening));
        return listening;
    }
    if (lingering == nullptr && pure_syn) {
        // A connection that has waited too long for its request goes before a half-open
        // one: that may be a real client whose ACK is on its way.
        bool quiet = false;
        if (TcpSocket *room = ask_for_room(seg, source_ip, &quiet))
            return room;
        lingering = oldest_half_open(seg->destination_port);
        if (lingering == nullptr) {
            syn_dropped = quiet;
            return nullptr;
        }
    }
    if (lingering == nullptr)
        return nullptr;
    if (lingering->state == TCP_STATE_SYN_RCVD) {
        // Every socket of the port is half-open, as a flood of SYNs from addresses that
        // never answer leaves them: the oldest gives way, so that a real client still
        // gets in. Its peer, if it exists, gets a RST for its late ACK.
        tcp_current_socket = lingering;
        tcp_set_state(lingering, TCP_STATE_CLOSED);
        tcp_notify(lingering, TCP_EVENT_ABORT, lingering->remote_port);
        if (lingering->state != TCP_STATE_LISTEN)
            return nullptr;
        lingering->remote_port = seg->source_port;
        copy_ip(lingering->remote_ip, source_ip);
        lingering->number = uint8_t(tcp_index(lingering));
        return lingering;
    }
    // A new client for a port whose socket only waits for the old peer's FIN: give the old
    // connection up. An application that listens again inside the event gets the SYN.
    tcp_current_socket = lingering;
    tcp_set_state(lingering, TCP_STATE_CLOSED);
    tcp_notify(lingering, TCP_EVENT_CLOSED, 0);
    lingering->remote_port = seg->source_port;
    copy_ip(lingering->remote_ip, source_ip);
    lingering->number = uint8_t(tcp_index(lingering));
    return lingering;
}

void tcp_send_reset(const TcpSegment *seg, const uint8_t *ip_header)
{
    if (has(seg, TCP_RST))
        return;
    TcpSocket *r = &tcp_sockets[TCP_RESET_SOCKET];
    copy_ip(r->remote_ip, ip_header + IP_SOURCE);
    r->remote_port = seg->source_port;
    r->local_port = seg->destination_port;
    r->tos = 0;
    // RFC 793 section 3.4, "Reset Generation".
    if (has(seg, TCP_ACK)) {
        r->snd_una = seg->ack;
        r->tx_flags = TCP_RST;
        r->rcv_nxt = seg->seq;
    } else {
        r->snd_una = 0;
        r->tx_flags = TCP_RST | TCP_ACK;
        r->rcv_nxt = seg->seq + 1;
    }
    tcp_send_control(r);
}

bool tcp_handle_fin(const TcpSegment *seg, TcpSocket *s, uint16_t data_length, uint8_t flags)
{
    if (!has(seg, TCP_FIN))
        return false;
    s->rcv_nxt = seg->seq + data_length + 1;
    s->tx_flags = flags;
    tcp_send_control(s);
    return true;
}

// Output of the buffered send that the peer's shut window holds back. Zero-window probes
// run for as long as it waits, or nothing would ever ask the peer whether the window opened
// again when its window update is lost.
static bool output_held(const TcpSocket *s)
{
    const TcpBuffer *b = s->tx_buffer;
    return s->tx_window == 0 && b != nullptr && (b->waiting != 0 || b->in_flight != 0);
}

static void stop_probes(TcpSocket *s)
{
    s->probe_count = 0;
    s->probe_step = 0;
}

// A running countdown keeps its back-off: the answers to the probes change nothing.
static void start_probes(TcpSocket *s)
{
    if (s->probe_count == 0)
        s->probe_count = TCP_PROBE_INTERVALS[0];
}

static void input_listen(TcpSocket *s, const TcpSegment *seg, const uint8_t *segment,
                         const uint8_t *ip_header)
{
    int result = tcp_notify(s, TCP_EVENT_CONREQ, s->remote_port);
    if (result == TCP_REFUSE) {
        tcp_send_reset(seg, ip_header);
        return;
    }
    if (result == TCP_IGNORE)
        return;
    s->sock_flags = 0;
    s->send_offset = 0;
    s->probe_count = 0;
    s->probe_step = 0;
    s->peer_mss = tcp_parse_mss(segment + TCP_HEADER_LENGTH,
                                uint16_t(seg->header_length - TCP_HEADER_LENGTH));
    tcp_set_state(s, TCP_STATE_SYN_RCVD);
    s->rcv_nxt = seg->seq + 1;
    s->snd_una = tcp_initial_sequence();
    tcp_send_syn(s, TCP_SYN | TCP_ACK);
    s->snd_nxt = s->snd_una + 1;
}

static void input_syn_received(TcpSocket *s, const TcpSegment *seg, const uint8_t *ip_header)
{
    if (!has(seg, TCP_ACK))
        return;
    // Only the acknowledgement of our SYN completes the handshake: a sender that never saw
    // the SYN+ACK (a forged source address) cannot give it. Any other gets a reset, and the
    // half-open connection waits on for the right one (RFC 793, 3.4). snd_una is our SYN's
    // number for as long as the handshake lasts; snd_nxt is not, after a repeated SYN+ACK.
    if (seg->ack != s->snd_una + 1) {
        tcp_send_reset(seg, ip_header);
        return;
    }
    bool syn = has(seg, TCP_SYN);
    if (!syn && seg->seq != s->rcv_nxt)
        return;
    s->snd_nxt = seg->ack;
    s->snd_una = s->snd_nxt;
    s->tx_flags = TCP_ACK;
    if (syn) {
        // The peer repeats its SYN with an acknowledgement of ours: acknowledge it, from the
        // sequence number that follows our SYN.
        s->rcv_nxt = seg->seq + 1;
        tcp_send_control(s);
    }
    tcp_set_state(s, TCP_STATE_ESTABLISHED);
    tcp_notify(s, TCP_EVENT_CONNECTED, s->remote_port);
}

static void input_syn_sent(TcpSocket *s, const TcpSegment *seg, const uint8_t *segment,
                           const uint8_t *ip_header)
{
    bool syn = has(seg, TCP_SYN), ack = has(seg, TCP_ACK);
    if (syn && ack && seg->ack != s->snd_una + 1) {
        // A SYN+ACK for another SYN than ours: reset it and wait on for the real one.
        tcp_send_reset(seg, ip_header);
        return;
    }
    if (syn && ack) {
        s->snd_nxt = seg->ack;
        s->rcv_nxt = seg->seq + 1;
        s->snd_una = s->snd_nxt;
        s->peer_mss = tcp_parse_mss(segment + TCP_HEADER_LENGTH,
                                    uint16_t(seg->header_length - TCP_HEADER_LENGTH));
        tcp_set_state(s, TCP_STATE_ESTABLISHED);
        s->tx_flags = TCP_ACK;
        tcp_send_control(s);
        tcp_notify(s, TCP_EVENT_CONNECTED, s->remote_port);
    } else if (ack) {
        tcp_abort(s);
    }
}

// After the application closed the connection in an ACK event of a segment that also
// carries the peer's FIN: both sides are closing.
static void closed_in_ack_event(TcpSocket *s, const TcpSegment *seg, uint16_t data_length)
{
    if (!has(seg, TCP_FIN) || s->state != TCP_STATE_FIN_WAIT_1)
        return;  // released, aborted or closing later: the socket is the application's now
    tcp_handle_fin(seg, s, data_length, TCP_ACK);
    tcp_set_state(s, TCP_STATE_CLOSING);
}

static void input_established(TcpSocket *s, const TcpSegment *seg, uint8_t *data,
                              uint16_t data_length)
{
    bool ack = has(seg, TCP_ACK);
    // 1. The peer repeats its SYN+ACK: our ACK was lost.
    if (has(seg, TCP_SYN) && ack) {
        if (seg->seq + 1 == s->rcv_nxt && seg->ack == s->snd_nxt) {
            s->tx_flags = TCP_ACK;
            tcp_send_control(s);
        }
        return;
    }

    // 2. Acknowledgement of our data. A retransmission sets snd_nxt back to snd_una, so the
    // peer may acknowledge beyond snd_nxt what it got before: that covers all we have sent
    // since. An acknowledgement older than snd_una acknowledges nothing new.
    int r = 0;
    if (s->snd_una != s->snd_nxt) {
        if (!ack)
            return;
        // A shut window keeps the probes going, also when the answer to a probe leaves its
        // octet unacknowledged (RFC 1122 section 4.2.2.17: the probing goes on for as long
        // as the receiver answers). Stopping here would leave the probe's octet to the
        // retransmission timer, whose regeneration finds the window shut and gives up.
        if (s->tx_window == 0)
            start_probes(s);
        else
            stop_probes(s);
        uint32_t acked = seg->ack;
        if (int32_t(acked - s->snd_nxt) > 0)
            acked = s->snd_nxt;
        else if (int32_t(acked - s->snd_una) < 0)
            acked = s->snd_una;
        if (acked == s->snd_nxt) {
            s->snd_una = s->snd_nxt;
            r |= tcp_notify(s, TCP_EVENT_ACK, s->remote_port);
            if ((r & TCP_APP_CLOSED) != 0) {
                closed_in_ack_event(s, seg, data_length);
                return;
            }
            if (s->tx_window == 0)
                start_probes(s);
        } else {
            r |= tcp_notify(s, TCP_EVENT_PARTIAL_ACK, uint16_t(s->snd_nxt - acked));
            if ((r & TCP_APP_CLOSED) != 0) {
                closed_in_ack_event(s, seg, data_length);
                return;
            }
            r |= PARTIAL;
        }
    } else if (ack) {
        if (output_held(s))
            start_probes(s);
        else
            stop_probes(s);
        // Also the window update that opens a shut window: the listener sends what waited.
        tcp_notify(s, TCP_EVENT_IDLE_ACK, s->remote_port);
    }

    // 3. Data, in order only.
    if (data_length > 0 && seg->seq == s->rcv_nxt) {
        s->tx_flags = TCP_ACK;
        s->rcv_nxt += data_length;
        r |= tcp_notify_data(s, TCP_EVENT_DATA, data, data_length);
        if ((r & (TCP_APP_CLOSED | TCP_APP_REJECT)) != 0) {
            s->rcv_nxt -= data_length;
            return;
        }
    } else if ((r & PARTIAL) != 0 || seg->seq == s->rcv_nxt) {
        r = TCP_APP_SENT;  // nothing to acknowledge: no bare ACK for it
    }

    // 4. The peer's FIN, once everything before it has arrived. A FIN behind missing data
    // would end the connection without it; it waits for the peer's retransmission.
    if (has(seg, TCP_FIN) && seg->seq + data_length == s->rcv_nxt) {
        int stay = tcp_notify(s, TCP_EVENT_CLOSE, s->remote_port);
        if (stay == 0) {
            s->tx_flags = TCP_FIN | TCP_ACK;
            tcp_set_state(s, TCP_STATE_LAST_ACK);
        } else {
            s->tx_flags = TCP_ACK;
            tcp_set_state(s, TCP_STATE_CLOSE_WAIT);
        }
        s->rcv_nxt += 1;
        s->snd_nxt += 1;  // our FIN to come
        tcp_send_control(s);
        return;
    }

    // 5. Acknowledge, and re-arm the timer, retries and idle countdown. A listener that
    // changed the state without saying so keeps its state. A segment without ACK is not
    // one a synchronized peer sends (RFC 793 section 3.9): it keeps nothing alive.
    if ((r & TCP_APP_SENT) == 0) {
        s->tx_flags = TCP_ACK;
        tcp_send_control(s);
    }
    if (s->state == TCP_STATE_ESTABLISHED && ack)
        tcp_set_state(s, TCP_STATE_ESTABLISHED);
}

static void input_closing_states(TcpSocket *s, const TcpSegment *seg, uint16_t data_length)
{
    bool ack = has(seg, TCP_ACK), fin = has(seg, TCP_FIN);
    bool ours_acked = ack && seg->ack == s->snd_nxt;
    switch (s->state) {
    case TCP_STATE_FIN_WAIT_1:
        if (fin && ours_acked) {
            s->rcv_nxt = seg->seq + 1 + data_length;
            s->snd_una = s->snd_nxt;
            s->tx_flags = TCP_ACK;
            tcp_send_control(s);
            tcp_set_state(s, TCP_STATE_TIME_WAIT);
        } else if (fin) {
            tcp_handle_fin(seg, s, data_length, TCP_ACK);
            tcp_set_state(s, TCP_STATE_CLOSING);
        } else if (ours_acked) {
            s->snd_una = s->snd_nxt;
            tcp_set_state(s, TCP_STATE_FIN_WAIT_2);
        }
        break;
    case TCP_STATE_FIN_WAIT_2:
        if (tcp_handle_fin(seg, s, data_length, TCP_ACK))
            tcp_set_state(s, TCP_STATE_TIME_WAIT);
        break;
    case TCP_STATE_CLOSING:
        if (ours_acked) {
            s->snd_una = s->snd_nxt;
            tcp_set_state(s, TCP_STATE_TIME_WAIT);
        } else if (!ack) {
            tcp_handle_fin(seg, s, data_length, TCP_ACK);
        }
        break;
    case TCP_STATE_LAST_ACK:
        if (ours_acked) {
            s->snd_una = s->snd_nxt;
            tcp_set_state(s, TCP_STATE_CLOSED);
            tcp_notify(s, TCP_EVENT_CLOSED, s->remote_port);
        } else if (!ack) {
            tcp_handle_fin(seg, s, data_length, TCP_FIN | TCP_ACK);
        }
        break;
    case TCP_STATE_TIME_WAIT:
        tcp_handle_fin(seg, s, data_length, TCP_ACK);
        break;
    default:
        break;  // close-wait: the peer has nothing more to say
    }
}

// A RST ends the connection only when it can come from the peer. In SYN-sent it must
// acknowledge our SYN (RFC 793 section 3.9). Otherwise its sequence number must be the one
// we expect; one elsewhere inside the receive window gets a challenge ACK, which a real
// peer answers with a RST that matches, and one outside it is dropped (RFC 5961 section 3.2),
// so that a blind RST with a guessed sequence number cannot end a session.
static void input_reset(TcpSocket *s, const TcpSegment *seg)
{
    if (s->state == TCP_STATE_SYN_SENT) {
        if (!has(seg, TCP_ACK) || seg->ack != s->snd_nxt)
            return;
    } else if (seg->seq != s->rcv_nxt) {
        uint32_t offset = seg->seq - s->rcv_nxt;
        if (offset < s->rx_window) {
            s->tx_flags = TCP_ACK;
            tcp_send_control(s);
        }
        return;
    }
    tcp_set_state(s, TCP_STATE_CLOSED);
    tcp_notify(s, TCP_EVENT_ABORT, s->remote_port);
}

void tcp_input(uint8_t *segment, uint8_t *ip_header, uint16_t length)
{
    // The segment must lie inside the IP datagram: the caller derives `length` from the
    // IP header, whose fields are the peer's.
    uint16_t ip_header_length = uint16_t((ip_header[0] & 0x0F) * 4);
    uint16_t ip_total = get_be16(ip_header + 2);
    if (ip_total < ip_header_length || length > ip_total - ip_header_length)
        return;
    if (length < TCP_HEADER_LENGTH)
        return;
    // A connection has two unicast ends: a segment to a broadcast or multicast address is
    // dropped without a word, a SYN above all (RFC 1122 section 4.2.3.10), or one SYN to the
    // subnet's broadcast address would have every listener answer it.
    if (mem_differs(ip_header + IP_DESTINATION, network_params.ip_address, 4) != 0)
        return;
    if (tcp_checksum(ip_header + IP_SOURCE, ip_header + IP_DESTINATION, segment, length) != 0)
        return;

    TcpSegment seg;
    seg.source_port = get_be16(segment);
    seg.destination_port = get_be16(segment + 2);
    seg.seq = get_be32(segment + 4);
    seg.ack = get_be32(segment + 8);
    uint16_t offset_flags = get_be16(segment + 12);
    uint16_t header_length = uint16_t((offset_flags >> 10) & 0x3C);
    seg.flags = uint8_t(offset_flags);
    seg.window = get_be16(segment + 14);
    if (header_length < TCP_HEADER_LENGTH || header_length > length || header_length > 60)
        return;
    seg.header_length = uint8_t(header_length);
    uint16_t data_length = uint16_t(length - header_length);
    uint8_t *data = segment + header_length;

    tcp_table();
    TcpSocket *s = tcp_find_socket(&seg, ip_header);
    if (s == nullptr) {
        if (!syn_dropped)
            tcp_send_reset(&seg, ip_header);
        return;
    }
    tcp_current_socket = s;
    if (s->state == TCP_STATE_FREE || s->state == TCP_STATE_ALLOCATED ||
        s->state == TCP_STATE_CLOSED) {
        tcp_send_reset(&seg, ip_header);
        return;
    }
    if (has(&seg, TCP_RST)) {
        input_reset(s, &seg);
        return;
    }
    s->tx_window = seg.window;
    switch (s->state) {
    case TCP_STATE_LISTEN:
        input_listen(s, &seg, segment, ip_header);
        break;
    case TCP_STATE_SYN_RCVD:
        input_syn_received(s, &seg, ip_header);
        break;
    case TCP_STATE_SYN_SENT:
        input_syn_sent(s, &seg, segment, ip_header);
        break;
    case TCP_STATE_ESTABLISHED:
        input_established(s, &seg, data, data_length);
        break;
    default:
        input_closing_states(s, &seg, data_length);
        break;
    }
}

bool tcp_retry_timer(TcpSocket *s)
{
    if (s->timer != 0) {
        --s->timer;
        return false;
    }
    if (s->retries != 0) {
        --s->retries;
        s->timer = TCP_RETRANSMIT_SECONDS;
        return true;
    }
    tcp_abort(s);
    return false;
}

static void poll_established(TcpSocket *s)
{
    // 1. A close that waited for the last acknowledgement.
    if ((s->sock_flags & TCP_SOCK_CLOSE_PENDING) != 0 && s->snd_una == s->snd_nxt) {
        s->snd_nxt += 1;
        s->tx_flags = TCP_FIN | TCP_ACK;
        tcp_send_control(s);
        tcp_set_state(s, TCP_STATE_FIN_WAIT_1);
        s->sock_flags &= uint8_t(~TCP_SOCK_CLOSE_PENDING);
        return;
    }
    // 2. The peer's window is shut: the application probes it at growing intervals. The
    // idle countdown runs on, so that a peer which has gone away while its window was shut
    // does not hold the connection for ever; every segment it sends re-arms it.
    if (s->probe_count != 0 && s->idle_count != 0) {
        if (s->idle_count != TCP_NO_IDLE_TIMEOUT)
            --s->idle_count;
        if (--s->probe_count == 0) {
            s->probe_count = TCP_PROBE_INTERVALS[s->probe_step];
            if (s->probe_step < 5)
                ++s->probe_step;
            tcp_notify(s, TCP_EVENT_WINDOW_PROBE, s->remote_port);
        }
        return;
    }
    // 3. Idle too long.
    if (s->idle_count == 0) {
        s->snd_nxt += 1;
        s->tx_flags = TCP_FIN | TCP_ACK;
        tcp_send_control(s);
        tcp_set_state(s, TCP_STATE_FIN_WAIT_1);
        tcp_notify(s, TCP_EVENT_CLOSE, s->remote_port);
        return;
    }
    // 4. Retransmission.
    if (s->idle_count != TCP_NO_IDLE_TIMEOUT)
        --s->idle_count;
    bool due = (s->sock_flags & TCP_SOCK_WINDOW_WAIT) != 0 ||
               (s->snd_una != s->snd_nxt && (s->timer == 0 || tcp_buffer_frame_timeout(s)));
    if (!due) {
        --s->timer;  // keeps running, and wraps, while nothing is outstanding
        return;
    }
    // A window wait that finds the window shut: sending now would send nothing and end the
    // wait, and the output would stay in the ring. The probes ask until the window opens.
    if (s->snd_una == s->snd_nxt && output_held(s)) {
        start_probes(s);
        return;
    }
    if (s->retries == 0) {
        tcp_abort(s);
        return;
    }
    // Every accepted segment re-arms the retries, so only a peer that stays silent through
    // all of them loses the connection.
    --s->retries;
    uint16_t n = uint16_t(s->snd_nxt - s->snd_una);
    s->snd_nxt = s->snd_una;
    // With nothing outstanding the pass only ends a window wait; an application that had
    // nothing to send then (the window is still shut) has given nothing up.
    if (tcp_notify_data(s, TCP_EVENT_REGENERATE, nullptr, n) != 0 || n == 0)
        s->timer = TCP_RETRANSMIT_SECONDS;
    else
        tcp_abort(s);
}

// The states whose timers the poll runs; for a socket in any other (free, closed,
// listening, close-wait) a poll changes nothing and sends nothing.
static bool polled(uint8_t state)
{
    switch (state) {
    case TCP_STATE_TIME_WAIT:
    case TCP_STATE_SYN_SENT:
    case TCP_STATE_SYN_RCVD:
    case TCP_STATE_FIN_WAIT_1:
    case TCP_STATE_CLOSING:
    case TCP_STATE_LAST_ACK:
    case TCP_STATE_FIN_WAIT_2:
    case TCP_STATE_ESTABLISHED:
        return true;
    default:
        return false;
    }
}

bool tcp_poll_has_work()
{
    if (tcp_sockets == nullptr)
        return false;
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i)
        if (polled(tcp_sockets[i].state))
            return true;
    return false;
}

void tcp_poll()
{
    if (tcp_sockets == nullptr)
        return;
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i) {
        TcpSocket *s = &tcp_sockets[i];
        if (!polled(s->state))
            continue;
        switch (s->state) {
        case TCP_STATE_TIME_WAIT:
            if (s->timer != 0)
                --s->timer;
            else
                tcp_set_state(s, TCP_STATE_CLOSED);
            break;
        case TCP_STATE_SYN_SENT:
            if (tcp_retry_timer(s)) {
                s->timer = 2;
                tcp_send_syn(s, TCP_SYN);
            }
            break;
        case TCP_STATE_SYN_RCVD:
            if (tcp_retry_timer(s))
                tcp_send_syn(s, TCP_SYN | TCP_ACK);
            break;
        case TCP_STATE_FIN_WAIT_1:
        case TCP_STATE_CLOSING:
        case TCP_STATE_LAST_ACK:
            if (tcp_retry_timer(s)) {
                s->tx_flags = TCP_FIN | TCP_ACK;
                tcp_send_control(s);
            }
            break;
        case TCP_STATE_FIN_WAIT_2:
            tcp_retry_timer(s);
            break;
        case TCP_STATE_ESTABLISHED:
            poll_established(s);
            break;
        default:
            break;
        }
    }
}
