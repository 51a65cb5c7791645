// The SMTP client: connect, greeting, EHLO, AUTH LOGIN (RFC 4954 section 4 with the LOGIN
// mechanism's two base64 prompts), MAIL FROM, RCPT TO, DATA with the header lines and the
// body in pieces that each wait for the acknowledgement of the one before, and QUIT.
//
// Replies are read line by line whatever the segments look like: the code of a reply's
// first line decides, once its last line (no hyphen after the code, RFC 5321 section 4.2.1)
// is complete. Only the first five octets of a line are kept, so any line length is safe.
#include "net/smtp.h"

#include "kernel/drv.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "net/tcp.h"

namespace {
constexpr uint8_t SMTP_LETTER = 'S';
constexpr uint8_t TIMER_EVENT = 1;
constexpr uint8_t SMTP_TOS = 0x10;
constexpr uint16_t SMTP_IDLE_TIMEOUT = 120;  // seconds
constexpr uint8_t LINE_KEPT = 5;             // three digits, separator, first text octet

struct SmtpClient {
    uint8_t state;           // SMTP_STATE_*
    int8_t socket = -1;      // held from smtp_send_mail until the connection has closed
    uint8_t server[4];
    SmtpCallback callback;
    uint8_t options;         // SMTP_OPT_*
    uint16_t body_offset;    // body octets acknowledged
    uint16_t body_piece;     // octets of the piece in flight
    uint32_t armed_at;       // kernel_ticks when the time-out was last armed
    uint16_t line_length;    // octets of the reply line so far
    uint8_t line[LINE_KEPT];
    bool in_reply;           // a multi-line reply goes on
    uint16_t reply_code;     // its first line's code
    uint8_t reply_text;      // and that line's first text octet
};
SmtpClient smtp;

const char *ask(uint8_t request, uint16_t *value = nullptr)
{
    return smtp.callback != nullptr ? smtp.callback(request, value) : nullptr;
}

void arm()
{
    timer_start(SMTP_LETTER, SMTP_TIMEOUT, TIMER_EVENT);
    smtp.armed_at = kernel_ticks;
}

// The mail has ended: with SMTP_MAIL_DONE or an error.
void finish(uint8_t result)
{
    smtp.state = SMTP_STATE_IDLE;
    timer_stop(SMTP_LETTER);
    ask(result);
}

int smtp_abort(uint8_t error)
{
    tcp_close(smtp.socket);
    finish(error);
    return TCP_APP_CLOSED;
}

// A command line grows between `at` and `end`, never past it.
struct Line {
    char *at;
    char *end;
};

void put(Line &l, const char *literal)
{
    while (*literal != 0 && l.at < l.end)
        *l.at++ = *literal++;
}

// An application text ends at its first control octet, so that no text can end a
// command early or add one of its own.
void put_text(Line &l, const char *text)
{
    if (text == nullptr)
        return;
    while (uint8_t(*text) >= 0x20 && uint8_t(*text) != 0x7F && l.at < l.end)
        *l.at++ = *text++;
}

bool stored_character(char c) { return uint8_t(c) > 0x26 && uint8_t(c) < 0x80; }

// The current state's command, or the body piece at the offset. Result: whether TCP took
// the segment (also while ARP resolves the server: the stack asks again once it has).
uint16_t smtp_send_command()
{
    uint8_t buffer[TCP_HEADER_LENGTH + SMTP_LINE_MAX + 2];
    char *text = reinterpret_cast<char *>(buffer + TCP_HEADER_LENGTH);
    Line l{text, text + SMTP_LINE_MAX};
    uint8_t flags = TCP_PSH;
    switch (smtp.state) {
    case SMTP_STATE_EHLO:
        put(l, "EHLO ");
        put_text(l, ask(SMTP_GET_DOMAIN));
        break;
    case SMTP_STATE_AUTH:
        put(l, "AUTH LOGIN");
        break;
    case SMTP_STATE_USER:
    case SMTP_STATE_PASSWORD: {
        const char *secret = ask(smtp.state == SMTP_STATE_USER ? SMTP_GET_USER : SMTP_GET_PASSWORD);
        l.at += b64_encode(secret != nullptr ? secret : "", l.at, SMTP_LINE_MAX);
        break;
    }
    case SMTP_STATE_MAIL_FROM:
        put(l, "MAIL FROM: <");
        put_text(l, ask(SMTP_GET_SENDER));
        put(l, ">");
        break;
    case SMTP_STATE_RCPT_TO:
        put(l, "RCPT TO: <");
        put_text(l, ask(SMTP_GET_RECIPIENT));
        put(l, ">");
        break;
    case SMTP_STATE_DATA:
        put(l, "DATA");
        break;
    case SMTP_STATE_HEADER:
        put(l, "To: ");
        put_text(l, ask(SMTP_GET_RECIPIENT));
        put(l, "\r\nSubject: ");
        put_text(l, ask(SMTP_GET_SUBJECT));
        put(l, "\r\nFrom: ");
        put_text(l, ask(SMTP_GET_SENDER));
        put(l, "\r\n");  // the CR LF below makes the blank line that ends the header
        smtp.body_offset = 0;
        smtp.body_piece = 0;
        break;
    case SMTP_STATE_BODY:
    case SMTP_STATE_END_OF_DATA: {
        uint16_t available = smtp.body_offset;
        const char *piece = ask(SMTP_GET_BODY, &available);
        if (piece != nullptr && available != 0) {
            uint16_t n = available < SMTP_BODY_CHUNK ? available : SMTP_BODY_CHUNK;
            mem_copy(text, piece, n);
            smtp.body_piece = n;
            return tcp_send(smtp.socket, buffer, n, 0);
        }
        smtp.body_piece = 0;
        put(l, "\r\n.");
        smtp.state = SMTP_STATE_END_OF_DATA;
        break;
    }
    case SMTP_STATE_QUIT:
        put(l, "QUIT");
        break;
    default:
        return 0;
    }
    *l.at++ = '\r';
    *l.at++ = '\n';
    return tcp_send(smtp.socket, buffer, uint16_t(l.at - text), flags);
}

// On to the next state: its command goes out and the 30 s count starts again.
int step(uint8_t state)
{
    smtp.state = state;
    uint16_t sent = smtp_send_command();
    arm();
    return sent != 0 && sent != 0xFFFF ? TCP_APP_SENT : 0;
}

// A 5xx reply: the server will not take the command, however often it is sent.
bool permanent(uint16_t code) { return (code & 0xF00) == 0x500; }

// One whole reply, by the code of its first line and that line's first text octet; a reply
// the state does not expect is ignored (the time-out ends an exchange that is stuck).
int smtp_reply(uint16_t code, uint8_t text)
{
    switch (smtp.state) {
    case SMTP_STATE_GREETING:
        if (code == 0x220)
            return step(SMTP_STATE_EHLO);
        break;
    case SMTP_STATE_EHLO:
        if (code == 0x250)
            return step((smtp.options & SMTP_OPT_LOGIN) != 0 ? SMTP_STATE_AUTH : SMTP_STATE_MAIL_FROM);
        break;
    case SMTP_STATE_AUTH:
        if (code == 0x334 && text == 'V')  // "Username:" in base64
            return step(SMTP_STATE_USER);
        // 501 and every other permanent refusal: servers without the login say 500, 502,
        // 504 or, wanting TLS first, 538; waiting for the time-out would only hide why.
        if (permanent(code))
            return smtp_abort(SMTP_ERROR_NO_AUTH);
        break;
    case SMTP_STATE_USER:
        if (code == 0x334 && text == 'U')  // "Password:" in base64
            return step(SMTP_STATE_PASSWORD);
        break;
    case SMTP_STATE_PASSWORD:
        if (code == 0x235)
            return step(SMTP_STATE_MAIL_FROM);
        if (code == 0x535)
            return smtp_abort(SMTP_ERROR_LOGIN_FAILED);
        break;
    case SMTP_STATE_MAIL_FROM:
        if (code == 0x250)
            return step(SMTP_STATE_RCPT_TO);
        break;
    case SMTP_STATE_RCPT_TO:
        if (code == 0x250)
            return step(SMTP_STATE_DATA);
        if (permanent(code))  // 550, and 551 to 554 (relay denied) alike
            return smtp_abort(SMTP_ERROR_RECIPIENT);
        break;
    case SMTP_STATE_DATA:
        if (code == 0x354)
            return step(SMTP_STATE_HEADER);
        break;
    case SMTP_STATE_END_OF_DATA:
        if (code == 0x250)
            return step(SMTP_STATE_QUIT);
        break;
    case SMTP_STATE_QUIT:
        if (code == 0x221)
            finish(SMTP_MAIL_DONE);
        break;
    default:
        break;
    }
    return 0;
}

bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

// A line has ended with LF after `length` octets (the LF included).
int line_done(uint16_t length)
{
    if (length < 4 || !digit(smtp.line[0]) || !digit(smtp.line[1]) || !digit(smtp.line[2]))
        return 0;  // not a reply line
    if (!smtp.in_reply) {
        smtp.in_reply = true;
        smtp.reply_code = smtp_reply_code(smtp.line);
        smtp.reply_text = length >= 6 ? smtp.line[4] : 0;
    }
    if (length >= 5 && smtp.line[3] == '-')
        return 0;  // more lines of the same reply follow
    smtp.in_reply = false;
    return smtp_reply(smtp.reply_code, smtp.reply_text);
}

int receive(const uint8_t *data, uint16_t length)
{
    if (smtp.state <= SMTP_STATE_IDLE || data == nullptr)
        return 0;
    int result = 0;
    for (uint16_t i = 0; i < length; ++i) {
        uint8_t c = data[i];
        if (smtp.line_length < LINE_KEPT)
            smtp.line[smtp.line_length] = c;
        ++smtp.line_length;
        if (c != '\n') {
            // No room left for the line's end: no server that keeps to the limit sends this.
            if (smtp.line_length >= SMTP_REPLY_LINE_MAX)
                return result | smtp_abort(SMTP_ERROR_ABORTED);
            continue;
        }
        uint16_t n = smtp.line_length;
        smtp.line_length = 0;
        result |= line_done(n);
        if ((result & TCP_APP_CLOSED) != 0 || smtp.state <= SMTP_STATE_IDLE)
            return result;
    }
    return result;
}

// An acknowledgement of everything sent: the header or a body piece has arrived.
void acknowledged()
{
    if (smtp.state == SMTP_STATE_HEADER) {
        step(SMTP_STATE_BODY);
    } else if (smtp.state == SMTP_STATE_BODY) {
        smtp.body_offset = uint16_t(smtp.body_offset + smtp.body_piece);
        step(SMTP_STATE_BODY);
    }
}

void start_reply_lines()
{
    smtp.line_length = 0;
    smtp.in_reply = false;
}

// A new connection, on a fresh socket when the last mail's connection is still closing.
void smtp_connect()
{
    TcpSocket *s = tcp_socket(smtp.socket);
    if (s == nullptr || s->state != TCP_STATE_ALLOCATED) {
        if (smtp.socket >= 0)
            tcp_release_socket(smtp.socket);
        smtp.socket = tcp_get_socket(SMTP_TOS, SMTP_IDLE_TIMEOUT, smtp_listener);
        if (smtp.socket < 0) {
            smtp.socket = -1;
            finish(SMTP_ERROR_ABORTED);
            return;
        }
    }
    start_reply_lines();
    arm();
    if (tcp_connect(smtp.socket, smtp.server, SMTP_PORT, 0, 0) < 0) {
        smtp_abort(SMTP_ERROR_ABORTED);
        return;
    }
    smtp.state = SMTP_STATE_CONNECTING;
}

// Between mails the socket goes back to TCP once its connection has closed.
void release_if_closed()
{
    if (smtp.state > SMTP_STATE_IDLE || smtp.socket < 0)
        return;
    TcpSocket *s = tcp_socket(smtp.socket);
    if (s == nullptr)
        return;
    if (s->state == TCP_STATE_ALLOCATED || s->state == TCP_STATE_CLOSED ||
        s->state == TCP_STATE_TIME_WAIT || s->state == TCP_STATE_FREE) {
        tcp_release_socket(smtp.socket);
        smtp.socket = -1;
    }
}

int smtp_event(uint8_t event, uint8_t *pointer, uint16_t value)
{
    // A new mail waits for the task to connect: what is left of the last connection's
    // events no longer concerns it.
    if (smtp.state == SMTP_STATE_CONNECT)
        return event == TCP_EVENT_REGENERATE ? 0 : 2;
    switch (event) {
    case TCP_EVENT_ABORT:
        if (smtp.state > SMTP_STATE_IDLE)
            return smtp_abort(SMTP_ERROR_ABORTED);
        return 0;
    case TCP_EVENT_CLOSED:
        // Closed after the server took the mail, or before: then the mail did not go.
        if (smtp.state == SMTP_STATE_QUIT)
            finish(SMTP_MAIL_DONE);
        else if (smtp.state > SMTP_STATE_IDLE)
            smtp_abort(SMTP_ERROR_ABORTED);
        return 0;
    case TCP_EVENT_CONNECTED:
        if (smtp.state == SMTP_STATE_CONNECTING) {
            smtp.state = SMTP_STATE_GREETING;
            start_reply_lines();
            arm();
        }
        return 0;
    case TCP_EVENT_ACK:
        acknowledged();
        return 0;
    case TCP_EVENT_CLOSE:
        return 0;  // the connection closes at once
    case TCP_EVENT_DATA:
        return receive(pointer, value);
    case TCP_EVENT_REGENERATE:
        return smtp_send_command() != 0 ? TCP_APP_SENT : 0;
    case TCP_EVENT_ARP_RESOLUTION_FAILED:
        if (smtp.state > SMTP_STATE_IDLE)
            return smtp_abort(SMTP_ERROR_NO_ARP);
        return 0;
    default:
        return 2;
    }
}
}  // namespace

void smtp_reset_state() { smtp = SmtpClient{}; }

uint8_t smtp_state() { return smtp.state; }

int8_t smtp_socket() { return smtp.socket; }

const uint8_t *smtp_server() { return smtp.server; }

uint16_t smtp_last_reply() { return smtp.reply_code; }

uint16_t smtp_body_acknowledged() { return smtp.body_offset; }

uint16_t smtp_reply_code(const uint8_t *text)
{
    return uint16_t((text[0] - '0') * 256 + (text[1] - '0') * 16 + (text[2] - '0'));
}

uint16_t b64_encode(const char *text, char *output, uint16_t room)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint16_t n = 0;
    uint16_t most = uint16_t(room / 4 * 3);
    while (n < most && stored_character(text[n]))
        ++n;
    uint16_t out = 0;
    for (uint16_t i = 0; i < n; i = uint16_t(i + 3)) {
        uint8_t left = uint8_t(n - i);
        uint32_t group = uint32_t(uint8_t(text[i])) << 16;
        if (left > 1)
            group |= uint32_t(uint8_t(text[i + 1])) << 8;
        if (left > 2)
            group |= uint8_t(text[i + 2]);
        output[out++] = ALPHABET[(group >> 18) & 0x3F];
        output[out++] = ALPHABET[(group >> 12) & 0x3F];
        output[out++] = left > 1 ? ALPHABET[(group >> 6) & 0x3F] : '=';
        output[out++] = left > 2 ? ALPHABET[group & 0x3F] : '=';
    }
    return out;
}

int8_t smtp_send_mail(const uint8_t *server, uint8_t options, SmtpCallback callback)
{
    if (smtp.state > SMTP_STATE_IDLE)
        return -2;
    if (smtp.socket < 0) {
        int8_t s = tcp_get_socket(SMTP_TOS, SMTP_IDLE_TIMEOUT, smtp_listener);
        if (s < 0)
            return -1;
        smtp.socket = s;
    }
    mem_copy(smtp.server, server, 4);
    smtp.callback = callback;
    smtp.options = options;
    smtp.state = SMTP_STATE_CONNECT;
    arm();
    // The task connects: this call may come from inside a listener of the last connection.
    task_state_change(SMTP_LETTER, TASK_STATE_SCHEDULED);
    return 0;
}

int smtp_listener(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    if (socket != smtp.socket || socket < 0)
        return 2;
    int result = smtp_event(event, pointer, value);
    release_if_closed();
    return result;
}

void smtp_task(TaskEntry *self)
{
    if (smtp.state == SMTP_STATE_UNUSED)
        return;
    if (self->queue_handle != 0 && self->queue_handle != 0xFF) {
        uint8_t header[MESSAGE_HEADER_LENGTH];
        while (drv_read(self->queue_handle, header, sizeof header) == sizeof header) {
            uint8_t source = header[MSG_SOURCE];
            if (source == TASK_SOURCE_TIMER) {
                // A time-out that ran out just before a step re-armed it is stale.
                if (smtp.state > SMTP_STATE_IDLE && kernel_ticks - smtp.armed_at >= SMTP_TIMEOUT)
                    smtp_abort(SMTP_ERROR_TIMEOUT);
                continue;
            }
            if (source == TASK_SOURCE_INTERRUPT)
                continue;
            drv_read_content(self->queue_handle, header[MSG_LENGTH_OR_EVENT], nullptr, 0);
        }
    }
    if (smtp.state == SMTP_STATE_CONNECT)
        smtp_connect();
    release_if_closed();
}
