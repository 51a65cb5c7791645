// TCP (RFC 793) for a device with a handful of connections: the socket table, segment
// output, segment input with the state machine, the once-per-second timer pass of the task
// "TCP", and the buffered send for interactive text.
//
// No receive and no retransmission buffers. Received data is handed to the socket's
// listener straight out of the receive frame, in order only (out-of-order data is dropped
// and re-acknowledged). The application owns every byte it sends: when a segment is lost,
// or could not go out because ARP was still resolving the peer, the stack sets snd_nxt back
// to snd_una and raises TCP_EVENT_REGENERATE with the number of octets to send again. The
// listener must then send the same octets once more, starting at snd_una; a result of 0
// from the timer's regenerate gives up and aborts the connection. Applications that cannot
// rebuild their output use tcp_buffered_send, whose ring keeps the octets until they are
// acknowledged and repeats them on its own.
#pragma once

#include <cstdint>

struct TaskEntry;

// States, as bit patterns so that groups can be tested with masks. A state is closed-like
// when (state & 7) != 0.
constexpr uint8_t TCP_STATE_FREE = 0;
constexpr uint8_t TCP_STATE_ALLOCATED = 1;  // allocated, never connected
constexpr uint8_t TCP_STATE_CLOSED = 2;
constexpr uint8_t TCP_STATE_LISTEN = 3;
constexpr uint8_t TCP_STATE_TIME_WAIT = 4;
constexpr uint8_t TCP_STATE_SYN_RCVD = 8;
constexpr uint8_t TCP_STATE_SYN_SENT = 16;
constexpr uint8_t TCP_STATE_FIN_WAIT_1 = 32;
constexpr uint8_t TCP_STATE_FIN_WAIT_2 = 64;
constexpr uint8_t TCP_STATE_CLOSING = 128;
constexpr uint8_t TCP_STATE_CLOSE_WAIT = 144;
constexpr uint8_t TCP_STATE_LAST_ACK = 160;
constexpr uint8_t TCP_STATE_ESTABLISHED = 176;

// Header flags.
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;
constexpr uint8_t TCP_RST = 0x04;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;

// Listener events. Pointer and value carry the remote IP and port unless noted.
constexpr uint8_t TCP_EVENT_ABORT = 1;
constexpr uint8_t TCP_EVENT_CONNECTED = 2;
constexpr uint8_t TCP_EVENT_ACK = 3;            // result: TCP_APP_SENT, TCP_APP_CLOSED
constexpr uint8_t TCP_EVENT_DATA = 4;           // the data and its length; + TCP_APP_REJECT
constexpr uint8_t TCP_EVENT_CLOSE = 5;          // peer's FIN: non-zero result stays half open
constexpr uint8_t TCP_EVENT_CLOSED = 6;         // value 0 when a lingering socket is taken over
constexpr uint8_t TCP_EVENT_REGENERATE = 7;     // null, octets to send again; 0 = give up
constexpr uint8_t TCP_EVENT_CONREQ = 8;         // result: TCP_REFUSE, TCP_IGNORE, else accept
constexpr uint8_t TCP_EVENT_ARP_RESOLUTION_FAILED = 9;
constexpr uint8_t TCP_EVENT_PARTIAL_ACK = 10;   // value: octets still unacknowledged
constexpr uint8_t TCP_EVENT_IDLE_ACK = 11;
constexpr uint8_t TCP_EVENT_WINDOW_PROBE = 12;  // the peer's window stays shut: send a probe
// A SYN found every socket of the port taken. The pointer is the new client's IP, the value
// its port. The listener of one of the port's connections is asked; it may end one of its
// connections (tcp_abort) and listen again, and the SYN then takes that socket. Otherwise a
// result of TCP_IGNORE drops the SYN without an answer (the client sends it again a little
// later, as to a server whose backlog is full); any other result answers it with RST.
constexpr uint8_t TCP_EVENT_PORT_FULL = 13;

// Listener results.
constexpr int TCP_APP_SENT = 0x01;    // a segment went out in the call and carries the ACK
constexpr int TCP_APP_CLOSED = 0x08;  // the connection was closed or changed: stop processing
constexpr int TCP_APP_REJECT = 0x10;  // data not taken: not acknowledged, the peer resends it
constexpr int TCP_REFUSE = 2;         // for TCP_EVENT_CONREQ: answer with RST
constexpr int TCP_IGNORE = 4;         // for TCP_EVENT_CONREQ: no answer at all

// Called for every event of a socket. May call any operation on the same socket, including
// tcp_close and tcp_release_socket, and must say so with TCP_APP_CLOSED.
using TcpListener = int (*)(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value);

constexpr uint8_t TCP_SOCKET_COUNT = 8;   // sockets 0-7 belong to applications
constexpr uint8_t TCP_RESET_SOCKET = 8;   // internal: sends RST for segments without a socket
constexpr uint16_t TCP_HEADER_LENGTH = 20;
constexpr uint16_t TCP_OWN_MSS = 1460;
constexpr uint16_t TCP_DEFAULT_WINDOW = 1460;
constexpr uint16_t TCP_DEFAULT_PEER_MSS = 512;
constexpr uint16_t TCP_NO_IDLE_TIMEOUT = 0xFFFF;
constexpr uint8_t TCP_RETRIES = 7;
constexpr uint16_t TCP_POLL_PERIOD = 20;   // ticks: 1 s
constexpr uint8_t TCP_POLL_EVENT = 1;
constexpr uint32_t TCP_ISN_STEP = 12500;
constexpr uint16_t TCP_EPHEMERAL_BASE = 0xC000;
constexpr uint16_t TCP_RETRANSMIT_SECONDS = 3;
constexpr uint16_t TCP_TIME_WAIT_SECONDS = 4;
constexpr uint16_t TCP_FIN_WAIT_2_SECONDS = 60;
constexpr uint8_t TCP_PROBE_INTERVALS[6] = {5, 6, 12, 24, 28, 60};  // seconds

// sock_flags bits.
constexpr uint8_t TCP_SOCK_CLOSE_PENDING = 0x01;  // FIN goes out once everything is acked
constexpr uint8_t TCP_SOCK_WINDOW_WAIT = 0x02;    // buffered send waits for the peer's window

// Buffered send.
constexpr uint16_t TCP_BUFFER_SIZE = 2800;
constexpr uint16_t TCP_BUFFER_SEGMENT = 1400;
constexpr uint8_t TCP_BUFFER_FRAMES = 4;
constexpr uint8_t TCP_BUF_SEND = 0x01;         // ordinary data
constexpr uint8_t TCP_BUF_NEXT = 0x02;         // an acknowledgement arrived: release, send on
constexpr uint8_t TCP_BUF_REPEAT = 0x04;       // resend what is unacknowledged
constexpr uint8_t TCP_BUF_CHECK = 0x08;        // ask for room; data[0] is the task to wake
constexpr uint8_t TCP_BUF_QUEUED = 0x10;       // report what was queued when nothing went out
constexpr uint8_t TCP_BUF_RAW = 0x20;          // no IAC doubling; repeated with its boundaries
constexpr uint8_t TCP_BUF_REPEAT_ONE = 0x40;   // with REPEAT: only the oldest frame
constexpr uint8_t TCP_BUF_KEEP_FRAMES = 0x80;  // with NEXT: release no frames
// Interrupt event that wakes the task which asked for room.
constexpr uint8_t TCP_TX_FREE = 0xDF;

struct TcpBufferFrame {
    uint16_t length;    // octets of the frame on the wire
    uint16_t inserted;  // of those, IAC octets added by doubling (not in the ring)
    uint8_t command;    // TCP_BUF_* bits it was sent with
    uint8_t timer;      // TCP timer passes until it counts as lost; 3 when sent
};

constexpr uint8_t TCP_BUFFER_RUNS = 16;

// Consecutive ring octets queued alike: raw ones (TCP_BUF_RAW) never get their IACs
// doubled, whenever and with whatever they are sent.
struct TcpBufferRun {
    uint16_t length;  // ring octets
    uint8_t raw;      // 1 for octets queued with TCP_BUF_RAW
};

// The ring holds, from unacked_ptr, in_flight octets sent, then waiting octets not yet
// sent, ending at write_ptr. Ring octets count what the application gave; sequence space
// (frame lengths, frame_octets) counts wire octets, doubled IACs included. The runs cover
// the same octets in the same order, from unacked_ptr on.
struct TcpBuffer {
    uint8_t *unacked_ptr;    // first octet not yet acknowledged
    uint8_t *write_ptr;      // where the next queued octet goes
    uint16_t in_flight;      // ring octets sent and not acknowledged
    uint16_t waiting;        // ring octets queued and not yet sent
    uint16_t frame_octets;   // wire octets of the outstanding frames
    uint8_t frames_allowed;  // 0-3; at most frames_allowed + 1 frames outstanding
    uint8_t frames;          // outstanding frames, 0-4
    uint8_t next_frame;      // slot for the next frame record
    uint8_t oldest_frame;    // slot of the oldest outstanding frame
    TcpBufferFrame frame[TCP_BUFFER_FRAMES];
    char waiting_task;       // task to wake with TCP_TX_FREE; 0 = none
    uint8_t run_count;       // runs in use, from runs[0]
    TcpBufferRun runs[TCP_BUFFER_RUNS];
    uint8_t data[TCP_BUFFER_SIZE];
};

struct TcpSocket {
    uint32_t snd_nxt;       // just past the last octet (or SYN/FIN) sent
    uint32_t rcv_nxt;       // next sequence number expected; the acknowledgement sent
    uint32_t snd_una;       // oldest unacknowledged sequence number
    TcpListener listener;   // null only for free sockets and the reset socket
    TcpBuffer *tx_buffer;   // buffered send, null until first used
    uint16_t remote_port;
    uint16_t local_port;
    uint16_t idle_timeout;  // seconds without segments before closing; TCP_NO_IDLE_TIMEOUT
    uint16_t idle_count;    // countdown of idle_timeout, reloaded on entering established
    uint16_t timer;         // retransmission/state timer, in poll passes
    uint16_t rx_window;     // window advertised in every segment
    uint8_t probe_count;    // zero-window probe countdown
    uint8_t probe_step;     // index into TCP_PROBE_INTERVALS
    uint16_t tx_window;     // the peer's last window; the buffered send takes from it
    uint16_t peer_mss;      // from the peer's SYN, TCP_DEFAULT_PEER_MSS when absent
    uint16_t send_offset;   // next segment's distance from snd_una without a buffered send
    uint8_t state;
    uint8_t tx_flags;       // flags of the next segment sent
    uint8_t remote_ip[4];
    uint8_t tos;            // IP type of service of every segment
    uint8_t retries;        // retransmissions left in the current state
    uint8_t sock_flags;     // TCP_SOCK_*
    uint8_t number;         // the socket's own number, passed to the listener
};

// A received segment's header fields.
struct TcpSegment {
    uint16_t source_port;
    uint16_t destination_port;
    uint32_t seq;
    uint32_t ack;
    uint8_t header_length;  // data offset * 4
    uint8_t flags;
    uint16_t window;
};

// The table of 9 sockets, taken from the heap at first use; null before.
extern TcpSocket *tcp_sockets;
// The socket whose received segment is being processed, set before any listener call.
extern TcpSocket *tcp_current_socket;

// Sockets. Numbers are int8; -1 is the general failure result.
// A free socket, zeroed and allocated; -1 without a listener, -2 when 0-7 are all in use.
int8_t tcp_get_socket(uint8_t tos, uint16_t idle_timeout, TcpListener listener);
// Frees the socket; 0 for an invalid number. Its ring stays reserved for the same number.
int8_t tcp_release_socket(int8_t socket);
// Listens on `port`; window 0 takes TCP_DEFAULT_WINDOW. -1 unless closed-like, 0 for an
// invalid number.
int8_t tcp_listen(int8_t socket, uint16_t port, uint16_t window);
// Sends a SYN; local port 0 takes the next ephemeral port. From time-wait or FIN-wait-2 the
// old connection is closed first (TCP_EVENT_CLOSED).
int8_t tcp_connect(int8_t socket, const uint8_t *remote_ip, uint16_t remote_port,
                   uint16_t local_port, uint16_t window);
int8_t tcp_close(int8_t socket);
// One segment: `buffer` holds 20 bytes of room for the header, then `length` data bytes.
// 0xFFFF for an invalid socket, else the ip_send result (0xFFFF: next hop being resolved,
// the stack regenerates when it is; 0: refused by the interface).
uint16_t tcp_send(int8_t socket, uint8_t *buffer, uint16_t length, uint8_t flags);
void tcp_send_control(TcpSocket *s);
void tcp_send_syn(TcpSocket *s, uint8_t flags);
// RST, closed, TCP_EVENT_ABORT.
void tcp_abort(TcpSocket *s);
void tcp_reset_idle_timer(int8_t socket);
void tcp_set_window(int8_t socket, uint16_t window);
void tcp_send_window_update(int8_t socket, uint16_t window);
// A zero-window probe that takes no sequence space: the peer answers with its window.
void tcp_send_window_probe(int8_t socket);
// Null for numbers above 8 or negative, and before the table exists.
TcpSocket *tcp_socket(int8_t number);
void tcp_set_state(TcpSocket *s, uint8_t state);
uint32_t tcp_next_seq(const TcpSocket *s);
uint16_t tcp_checksum(const uint8_t *own_ip, const uint8_t *remote_ip, const uint8_t *segment,
                      uint16_t length);
uint32_t tcp_initial_sequence();
// The next free ephemeral port of 0xC000-0xFFFF, 0 when all are taken.
uint16_t tcp_next_port();

// The task "TCP": the one-second poll and the ARP task's messages.
void tcp_task(TaskEntry *self);

// Input. `length` is the IP payload length; the segment lies inside the datagram behind
// `ip_header`, which ip_input accepted.
void tcp_input(uint8_t *segment, uint8_t *ip_header, uint16_t length);
TcpSocket *tcp_find_socket(const TcpSegment *seg, const uint8_t *ip_header);
void tcp_send_reset(const TcpSegment *seg, const uint8_t *ip_header);
bool tcp_handle_fin(const TcpSegment *seg, TcpSocket *s, uint16_t data_length, uint8_t flags);
// The peer's MSS option, TCP_DEFAULT_PEER_MSS without one.
uint16_t tcp_parse_mss(const uint8_t *options, uint16_t length);
void tcp_poll();
// Whether a socket is in a state whose timer the poll runs; when none is, a poll changes
// nothing and sends nothing.
bool tcp_poll_has_work();
bool tcp_retry_timer(TcpSocket *s);

// Buffered send. Result 0 for an invalid or not established socket; CHECK: the free room
// or 0 (then data[0] is woken with TCP_TX_FREE once all queued data has gone out);
// otherwise the octets sent on the wire in this call (0xFFFF while ARP resolves).
uint16_t tcp_buffered_send(int8_t socket, const uint8_t *data, uint16_t length,
                           uint8_t command);
void tcp_buffer_push(TcpBuffer *b, uint16_t length, uint16_t inserted, uint8_t command);
// Releases acknowledged frames; `unacked` wire octets are still outstanding. 1 when no
// frame was outstanding.
uint8_t tcp_buffer_acked(TcpBuffer *b, uint16_t unacked, TcpSocket *s);
void tcp_buffer_reset(TcpBuffer *b);
// Counts down the frame timers; true when one ran out.
bool tcp_buffer_frame_timeout(TcpSocket *s);

void tcp_reset_state();
