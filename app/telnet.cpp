#include "app/telnet.h"

#include "kernel/heap.h"
#include "kernel/task.h"
#include "net/tcp.h"

TelnetService *telnet_services;

namespace {
constexpr uint8_t TELNET_TOS = 0x10;  // interactive
constexpr uint8_t BACKSPACE = 0x08;
}  // namespace

void telnet_reset_state() { telnet_services = nullptr; }

static TelnetService *service_of(int8_t socket)
{
    if (telnet_services == nullptr || socket < 0)
        return nullptr;
    for (uint8_t i = 0; i < TELNET_SERVICES; ++i) {
        if (telnet_services[i].socket == socket)
            return &telnet_services[i];
    }
    return nullptr;
}

// The buffered send reports 0 when nothing left and 0xFFFF when the frame waits for ARP.
static bool went_out(uint16_t result) { return result != 0 && result != 0xFFFF; }

int8_t telnet_start(uint16_t port, uint16_t idle_timeout, uint16_t window, char task,
                    TelnetApplication application)
{
    if (telnet_services == nullptr) {
        telnet_services =
            static_cast<TelnetService *>(heap_alloc(sizeof(TelnetService) * TELNET_SERVICES));
        for (uint8_t i = 0; i < TELNET_SERVICES; ++i)
            telnet_services[i].socket = -1;
    }
    TelnetService *service = nullptr;
    for (uint8_t i = 0; service == nullptr && i < TELNET_SERVICES; ++i) {
        if (telnet_services[i].socket == -1)
            service = &telnet_services[i];
    }
    if (service == nullptr)
        return -1;
    int8_t socket = tcp_get_socket(TELNET_TOS, idle_timeout, telnet_listener);
    if (socket < 0)
        return -1;
    service->application = application;
    service->flags = 0;
    service->port = port;
    service->window = window;
    service->socket = socket;
    service->state = TELNET_STATE_LISTENING;
    service->task = task;
    tcp_listen(socket, port, window);
    return socket;
}

void telnet_release(int8_t socket)
{
    TelnetService *service = service_of(socket);
    if (service == nullptr)
        return;
    tcp_release_socket(socket);
    service->state = 0;
    service->flags = 0;
    service->socket = -1;
}

int telnet_control(int8_t socket, uint8_t command)
{
    TelnetService *service = service_of(socket);
    if (service == nullptr)
        return 0;
    switch (command) {
    case TELNET_CMD_OFFER_ECHO:
        telnet_send_command(service, TELNET_WILL, TELNET_OPT_ECHO);
        service->flags |= TELNET_WILL_ECHO_SENT;
        return 1;
    case TELNET_CMD_REFUSE_ECHO:
        telnet_send_command(service, TELNET_WONT, TELNET_OPT_ECHO);
        service->flags |= TELNET_WONT_ECHO_SENT;
        return 1;
    case TELNET_CMD_MASK_ON:
        service->flags |= TELNET_MASK;
        break;
    case TELNET_CMD_MASK_OFF:
        service->flags &= uint16_t(~TELNET_MASK);
        break;
    case TELNET_CMD_COOKED:
        service->flags &= uint16_t(~(TELNET_RAW | TELNET_PEER_BINARY));
        break;
    case TELNET_CMD_RAW:
        service->flags |= TELNET_RAW;
        break;
    case TELNET_CMD_STRIP_ON:
        service->flags |= TELNET_RAW_STRIP;
        break;
    case TELNET_CMD_STRIP_OFF:
        service->flags &= uint16_t(~TELNET_RAW_STRIP);
        break;
    case TELNET_CMD_BINARY_ON:
        service->flags |= TELNET_BINARY;
        break;
    case TELNET_CMD_BINARY_OFF:
        service->flags &= uint16_t(~TELNET_BINARY);
        break;
    case TELNET_CMD_RESET:
        service->flags = 0;
        break;
    default:
        break;
    }
    return 0;
}

bool telnet_is_binary(int8_t socket)
{
    const TelnetService *service = service_of(socket);
    return service != nullptr && (service->flags & (TELNET_PEER_BINARY | TELNET_BINARY)) != 0;
}

uint16_t telnet_send_command(TelnetService *service, uint8_t command, uint8_t option)
{
    const uint8_t bytes[3] = {TELNET_IAC, command, option};
    return tcp_buffered_send(service->socket, bytes, sizeof bytes, TCP_BUF_SEND | TCP_BUF_RAW);
}

// Option negotiation for ECHO and BINARY; every other option is refused.
bool telnet_negotiate(TelnetService *service, uint8_t command, uint8_t option, bool *sent)
{
    uint16_t &flags = service->flags;
    uint8_t answer = 0;
    switch (command) {
    case TELNET_WILL:
        if (option == TELNET_OPT_BINARY) {
            answer = TELNET_DO;
            flags = uint16_t((flags | TELNET_PEER_BINARY) & ~TELNET_ECHO);
        } else {
            answer = TELNET_DONT;
        }
        break;
    case TELNET_WONT:
        answer = TELNET_DONT;
        break;
    case TELNET_DO:
        if (option == TELNET_OPT_ECHO) {
            if ((flags & TELNET_WILL_ECHO_SENT) != 0) {
                flags = uint16_t((flags & ~TELNET_WILL_ECHO_SENT) | TELNET_ECHO);
            } else if ((flags & TELNET_ECHO) == 0) {
                answer = TELNET_WILL;
                flags |= TELNET_ECHO;
            }
        } else if (option == TELNET_OPT_BINARY) {
            answer = TELNET_WILL;
        } else {
            answer = TELNET_WONT;
        }
        break;
    case TELNET_DONT:
        if (option != TELNET_OPT_ECHO) {
            answer = TELNET_WONT;
        } else if ((flags & TELNET_WONT_ECHO_SENT) != 0) {
            flags &= uint16_t(~(TELNET_ECHO | TELNET_WONT_ECHO_SENT));
        } else {
            // Only a change of state is confirmed (RFC 854): a DONT that refuses our offer,
            // or one for an echo already off, gets no WONT, or a client that acknowledges
            // every WONT with a DONT would keep both sides sending for ever.
            if ((flags & TELNET_ECHO) != 0)
                answer = TELNET_WONT;
            flags &= uint16_t(~(TELNET_ECHO | TELNET_WILL_ECHO_SENT));
        }
        break;
    default:
        return false;
    }
    if (answer != 0) {
        telnet_send_command(service, answer, option);
        *sent = true;
    }
    return true;
}

uint16_t telnet_strip_commands(TelnetService *service, uint8_t *data, uint16_t length, bool *sent)
{
    bool iac = (service->flags & TELNET_IAC_PENDING) != 0;
    service->flags &= uint16_t(~TELNET_IAC_PENDING);
    uint16_t out = 0;
    for (uint16_t in = 0; in < length; ++in) {
        uint8_t c = data[in];
        if (!iac) {
            if (c == TELNET_IAC)
                iac = true;
            else
                data[out++] = c;
            continue;
        }
        iac = false;
        if (c == TELNET_IAC) {
            data[out++] = TELNET_IAC;
            continue;
        }
        // The option byte must be in this segment; a command split from its option passes
        // on as data.
        if ((service->flags & TELNET_RAW) == 0 && in + 1 < length &&
            telnet_negotiate(service, c, data[in + 1], sent)) {
            ++in;
            continue;
        }
        // The IAC goes back as data in front of c. There is room for it (out < in) unless
        // it came from the previous segment, whose bytes are gone; then only c passes.
        if (out < in)
            data[out++] = TELNET_IAC;
        data[out++] = c;
    }
    if (iac)
        service->flags |= TELNET_IAC_PENDING;
    return out;
}

static void wake_task(const TelnetService *service)
{
    if (service->task != 0)
        task_state_change(uint8_t(service->task), TASK_STATE_SCHEDULED);
}

static void listen_again(TelnetService *service)
{
    service->state = TELNET_STATE_LISTENING;
    service->flags = 0;
    tcp_listen(service->socket, service->port, service->window);
}

// Echoes not yet handed to TCP: the echoes of consecutive characters go out together, as
// one segment, rather than a segment per character.
struct EchoPending {
    uint8_t bytes[64];
    uint16_t count;
};

static int echo_flush(int8_t socket, EchoPending *e)
{
    if (e->count == 0)
        return 0;
    uint16_t r = tcp_buffered_send(socket, e->bytes, e->count, TCP_BUF_SEND);
    e->count = 0;
    return went_out(r) ? TCP_APP_SENT : 0;
}

// The echo of one input character: the character itself, or under the mask a '*' (a
// backspace erases one, a ':' stays as it is). The masked line's end is no character of
// the password: it gets no star, so the stars count what was typed.
static int echo_character(int8_t socket, uint16_t flags, const uint8_t *c, uint16_t n,
                          EchoPending *e)
{
    static const uint8_t erase[3] = {BACKSPACE, ' ', BACKSPACE};
    static const uint8_t colon = ':';
    static const uint8_t star = '*';
    const uint8_t *echo = c;
    if ((flags & TELNET_MASK) != 0) {
        if (c[0] == '\r' || c[0] == '\n' || c[0] == 0) {
            return 0;
        } else if (c[0] == BACKSPACE) {
            echo = erase;
            n = sizeof erase;
        } else {
            echo = c[0] == ':' ? &colon : &star;
            n = 1;
        }
    }
    int result = 0;
    if (e->count + n > sizeof e->bytes)
        result = echo_flush(socket, e);
    for (uint16_t k = 0; k < n; ++k)
        e->bytes[e->count++] = echo[k];
    return result;
}

// A TCP_EVENT_DATA segment: commands out, then echo and application character by character.
// The application may switch the mask or the echo with any character (the login's name line
// ends, and the password follows in the same segment), so each character's echo is decided
// after the application has seen the ones before it. The application answers only control
// characters (a line's end, an erase): the echoes gathered so far go out before it sees one,
// so its output follows them, and goes out before anything the answer does (a reset request
// stops the device at once).
static int telnet_data(TelnetService *service, int8_t socket, uint8_t *data, uint16_t length)
{
    int result = 0;
    uint16_t flags = service->flags;
    bool cooked = (flags & TELNET_RAW) == 0 || (flags & TELNET_RAW_STRIP) != 0;
    if (cooked) {
        bool sent = false;
        length = telnet_strip_commands(service, data, length, &sent);
        if (sent)
            result |= TCP_APP_SENT;
    }
    if (!cooked || length == 0 || (service->flags & TELNET_ECHO) == 0) {
        result |= service->application(socket, TCP_EVENT_DATA, data, length);
        // The application may have ended the service in the call (a command that switches
        // the Telnet service off): the socket is gone, so TCP must stop working on it.
        return service->socket != socket ? TCP_APP_CLOSED : result;
    }
    EchoPending echo;
    echo.count = 0;
    for (uint16_t i = 0; i < length;) {
        // CR LF and CR NUL end a line as one character (RFC 854).
        uint16_t n = 1;
        if (data[i] == '\r' && i + 1 < length && (data[i + 1] == '\n' || data[i + 1] == 0))
            n = 2;
        if ((service->flags & TELNET_ECHO) != 0)
            result |= echo_character(socket, service->flags, data + i, n, &echo);
        if (data[i] < 0x20 || data[i] == 0x7F)
            result |= echo_flush(socket, &echo);
        result |= service->application(socket, TCP_EVENT_DATA, data + i, n);
        if (service->socket != socket)
            return TCP_APP_CLOSED;
        if ((result & TCP_APP_CLOSED) != 0)
            return result;
        i = uint16_t(i + n);
    }
    return result | echo_flush(socket, &echo);
}

int telnet_listener(int8_t socket, uint8_t event, uint8_t *data, uint16_t length)
{
    TelnetService *service = service_of(socket);
    if (service == nullptr)
        return -1;
    switch (event) {
    case TCP_EVENT_CONREQ:
        if (service->state != TELNET_STATE_LISTENING)
            return TCP_REFUSE;
        if (service->application(socket, TCP_EVENT_CONREQ, data, length) == TCP_REFUSE)
            return TCP_REFUSE;
        service->state = TELNET_STATE_ACCEPTED;
        return 0;
    case TCP_EVENT_CONNECTED:
        service->state = TELNET_STATE_CONNECTED;
        return service->application(socket, TCP_EVENT_CONNECTED, data, length);
    case TCP_EVENT_ACK: {
        wake_task(service);
        int result = went_out(tcp_buffered_send(socket, nullptr, 0, TCP_BUF_NEXT)) ? TCP_APP_SENT : 0;
        result |= service->application(socket, TCP_EVENT_ACK, nullptr, 0);
        if (service->socket != socket)
            return TCP_APP_CLOSED;
        if ((result & TCP_APP_CLOSED) != 0) {
            tcp_close(socket);
            return TCP_APP_CLOSED;
        }
        return result;
    }
    case TCP_EVENT_PARTIAL_ACK:
        wake_task(service);
        return went_out(tcp_buffered_send(socket, nullptr, length, TCP_BUF_NEXT)) ? TCP_APP_SENT : 0;
    case TCP_EVENT_REGENERATE: {
        if (tcp_buffered_send(socket, nullptr, 0, TCP_BUF_REPEAT) != 0) {
            tcp_buffered_send(socket, nullptr, 0, TCP_BUF_NEXT | TCP_BUF_KEEP_FRAMES);
            return 1;
        }
        // Nothing went out: a small or shut window held the repeat back. The octets stay
        // in the ring, and the window wait or the probes send them; giving up would end
        // the session of a client that only reads slowly.
        const TcpSocket *s = tcp_socket(socket);
        const TcpBuffer *b = s != nullptr ? s->tx_buffer : nullptr;
        return b != nullptr && b->waiting + b->in_flight != 0 ? 1 : 0;
    }
    case TCP_EVENT_IDLE_ACK: {
        // Nothing is outstanding. Output that a shut window held back goes out now that
        // the window is open again (a window update, or the answer to a probe).
        const TcpSocket *s = tcp_socket(socket);
        if (s == nullptr || s->tx_buffer == nullptr || s->tx_buffer->waiting == 0 ||
            s->tx_window == 0)
            return 0;
        return went_out(tcp_buffered_send(socket, nullptr, 0, TCP_BUF_NEXT | TCP_BUF_KEEP_FRAMES))
                   ? TCP_APP_SENT
                   : 0;
    }
    case TCP_EVENT_WINDOW_PROBE:
        tcp_send_window_probe(socket);
        return 0;
    case TCP_EVENT_DATA:
        return telnet_data(service, socket, data, length);
    case TCP_EVENT_CLOSE:
        return service->application(socket, TCP_EVENT_CLOSE, data, length);
    case TCP_EVENT_CLOSED:
        service->application(socket, TCP_EVENT_CLOSED, data, length);
        if (service->socket == socket)
            listen_again(service);
        return 0;
    case TCP_EVENT_ABORT:
        listen_again(service);
        service->application(socket, TCP_EVENT_ABORT, data, length);
        return service->application(socket, TCP_EVENT_CLOSE, data, length);
    default:
        return 0;
    }
}
