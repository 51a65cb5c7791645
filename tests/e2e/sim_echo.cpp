// qalmore-sim-echo: the simulator with a TCP echo service on port 7, for the lab only.
//
// The program is qalmore-sim as it ships plus this file, linked with
// -Wl,--wrap=<tcp_task>: the TCP task's entry as the task table names it comes here first,
// puts the echo listener on a socket whenever none listens (the task's first run, and again
// after every restart of the firmware), and then runs the real task. The shipped program
// is built without this file and without the wrap.
//
// The echo keeps no copy of its own: what it sends back goes through the buffered send,
// whose ring repeats lost frames. Received data that does not fit the ring is rejected,
// and the window it advertises is the room left in the ring.
#include "kernel/task.h"
#include "net/tcp.h"

namespace {
constexpr uint16_t ECHO_PORT = 7;
constexpr uint16_t ECHO_IDLE_SECONDS = 120;

int8_t echo_socket = -1;

int echo_listener(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value);

uint16_t ring_room(int8_t socket) { return tcp_buffered_send(socket, nullptr, 0, TCP_BUF_CHECK); }

uint16_t window_for(uint16_t room) { return room < TCP_DEFAULT_WINDOW ? room : TCP_DEFAULT_WINDOW; }

// After the ring gave room back: a peer held back by a small window hears of the new one
// at once; otherwise the next segment carries it. True when a window update went out.
bool open_window(int8_t socket)
{
    TcpSocket *s = tcp_socket(socket);
    uint16_t window = window_for(ring_room(socket));
    bool held_back = s->rx_window < TCP_DEFAULT_WINDOW / 2;
    if (window <= s->rx_window || !held_back) {
        s->rx_window = window;
        return false;
    }
    tcp_send_window_update(socket, window);
    return true;
}

void listen_again(int8_t socket) { tcp_listen(socket, ECHO_PORT, TCP_DEFAULT_WINDOW); }

int echo_listener(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    switch (event) {
    case TCP_EVENT_CONNECTED:
        return 0;
    case TCP_EVENT_DATA: {
        uint16_t room = ring_room(socket);
        if (value > room)
            return TCP_APP_REJECT;  // not acknowledged: the peer sends it again later
        tcp_set_window(socket, window_for(uint16_t(room - value)));
        uint16_t r = tcp_buffered_send(socket, pointer, value, TCP_BUF_SEND);
        return r != 0 ? TCP_APP_SENT : 0;
    }
    case TCP_EVENT_ACK:
    case TCP_EVENT_PARTIAL_ACK: {
        uint16_t unacked = event == TCP_EVENT_ACK ? 0 : value;
        bool sent = tcp_buffered_send(socket, nullptr, unacked, TCP_BUF_NEXT) != 0;
        sent = open_window(socket) || sent;
        return sent ? TCP_APP_SENT : 0;
    }
    case TCP_EVENT_REGENERATE: {
        uint16_t r = tcp_buffered_send(socket, nullptr, 0, TCP_BUF_REPEAT);
        if (r != 0)
            tcp_buffered_send(socket, nullptr, 0, TCP_BUF_NEXT | TCP_BUF_KEEP_FRAMES);
        // Nothing went out (a shut window, a busy transmitter): the ring still has it all,
        // so the echo does not give up.
        return 1;
    }
    case TCP_EVENT_CLOSE:
        return 0;  // close our side too
    case TCP_EVENT_CLOSED:
    case TCP_EVENT_ABORT:
        listen_again(socket);
        return 0;
    default:
        return 0;
    }
}

void ensure_listening()
{
    TcpSocket *s = tcp_socket(echo_socket);
    if (echo_socket >= 0 && s != nullptr && s->listener == echo_listener)
        return;
    echo_socket = tcp_get_socket(0x08, ECHO_IDLE_SECONDS, echo_listener);
    if (echo_socket >= 0)
        listen_again(echo_socket);
}
}  // namespace

extern "C" void __real__Z8tcp_taskP9TaskEntry(TaskEntry *self);

extern "C" void __wrap__Z8tcp_taskP9TaskEntry(TaskEntry *self)
{
    ensure_listening();
    __real__Z8tcp_taskP9TaskEntry(self);
}
