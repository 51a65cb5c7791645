#include "app/http.h"

#include "app/params.h"
#include "kernel/file.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "net/tcp.h"
#include "sim/flash.h"

#include <cstring>

namespace {

constexpr uint16_t TX_BUFFER_SIZE = HTTP_TX_HEADER_ROOM + HTTP_MAX_FRAME;
constexpr uint8_t HTTP_TOS = 0x08;
constexpr uint16_t HTTP_IDLE_TIMEOUT = 120;

const char NO_FILE_PAGE[] =
    "<html><head><title>Qalmore No file</title></head><body bgcolor=#ff9000 text=#000000 "
    "topmargin=3 marginheight=3><center><td valign=top class=h><font color=#ff0000 "
    "style=font-size:30px><b style='mso-bidi-font-weight:normal'>Qalmore</font> - Error "
    "404</i></b></td><br></td><td align=left><br><br>The requested file has not been found on "
    "the server. Please check that html files have been loaded correctly.<br></font></td></tr>"
    "</body></html>";
static_assert(sizeof NO_FILE_PAGE == 438);  // sent with its terminating zero

const char UNAUTHORIZED_REPLY[] = "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Qalmore\r\n\r\n";
constexpr uint16_t UNAUTHORIZED_LENGTH = sizeof UNAUTHORIZED_REPLY - 1;
static_assert(UNAUTHORIZED_LENGTH == 55);

const char NOT_IMPLEMENTED_REPLY[] = "HTTP/1.0 501 Not Implemented\r\n\r\n";
constexpr uint16_t NOT_IMPLEMENTED_LENGTH = sizeof NOT_IMPLEMENTED_REPLY - 1;

const char AUTH_KEYWORD[] = "Authorization: Basic ";
constexpr uint8_t AUTH_KEYWORD_LENGTH = sizeof AUTH_KEYWORD - 1;

// What the bytes of the upload's header are, in HttpConnection::scan.
constexpr uint8_t SCAN_LINE = 0;      // inside a header line, looking for "boundary="
constexpr uint8_t SCAN_NAME = 1;      // at a line start, matching "content-length:"
constexpr uint8_t SCAN_LENGTH = 2;    // the Content-Length value
constexpr uint8_t SCAN_BOUNDARY = 3;  // the boundary token
constexpr uint8_t FOUND_LENGTH = 0x01;
constexpr uint8_t FOUND_BOUNDARY = 0x02;
constexpr uint8_t FOUND_DIGIT = 0x04;
constexpr uint8_t FOUND_QUOTE = 0x08;

const char LENGTH_KEYWORD[] = "content-length:";
const char BOUNDARY_KEYWORD[] = "boundary=";
const char HEADER_END[] = "\r\n\r\n";
// RFC 2046 allows 70 boundary characters; trailer_length must stay within a byte.
constexpr uint8_t BOUNDARY_MAX = 200;

// Results of one step of the authorization scan.
constexpr int AUTH_PENDING = 0;
constexpr int AUTH_PASSED = 1;
constexpr int AUTH_FAILED = -1;

struct HttpServer {
    HttpConnection *connections;  // HTTP_CONNECTIONS records from the heap; null before
    uint8_t *tx_buffer;           // TX_BUFFER_SIZE bytes shared by all connections
    WebFormHandler form;
    WebCheckHandler check;
    WebInsertHandler insert;
    uint8_t flags;
    // The target of an authenticated GET whose Authorization line is still to come.
    uint8_t *pending_target;
    uint16_t pending_length;
    int8_t pending_socket;  // the connection that holds it; -1 none
};

HttpServer server;

uint8_t *payload() { return server.tx_buffer + HTTP_TX_HEADER_ROOM; }

// The largest frame for the peer: its MSS, as for the buffered send.
uint16_t frame_limit(const TcpSocket *s)
{
    return s->peer_mss != 0 && s->peer_mss < HTTP_MAX_FRAME ? s->peer_mss : HTTP_MAX_FRAME;
}

// What the next frame may hold: the peer's window within its MSS.
uint16_t frame_room(const TcpSocket *s)
{
    uint16_t limit = frame_limit(s);
    return s->tx_window < limit ? s->tx_window : limit;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Copies content bytes into `destination`, from program memory when the content lives
// there (the built-in page, pages the web interface prepared), else from flash.
void content_read(const HttpConnection *c, uint32_t offset, uint8_t *destination, uint16_t n)
{
    if (n == 0)
        return;
    flash_read_direct = c->direct != 0;
    flash_read(c->data + offset, destination, n);
}

// ---- marker replacement ----

// Replaces the markers of one frame of `length` bytes. `covered` holds the content bytes
// the frame was read from and is lowered by the bytes left for the next frame. A frame
// never grows beyond `capacity`: its read length, except for the frame that ends the
// content, which may grow up to what the payload and the peer's window take (otherwise a
// marker at the content's end could never be replaced). Returns the new length.
uint16_t http_insert_values(uint8_t *frame, uint16_t length, uint16_t capacity, bool final,
                            HttpConnection *c, uint16_t *covered)
{
    if (c->file_type != FILE_TYPE_HTM || (server.flags & HTTP_INSERT_VALUES) == 0)
        return length;
    const uint16_t read = *covered;
    uint16_t i = 0;
    while (i < length) {
        if (frame[i] != WEB_MARKER) {
            ++i;
            continue;
        }
        uint16_t left = length - i;
        // Once a longer text has pushed content into the next frame, this frame no longer
        // ends the content, however it was read.
        bool ends = final && *covered == read;
        if (left < 4 && ends)
            break;  // the content ends inside it: not a marker
        if (left < 5 && !(ends && left == 4)) {
            // The marker may continue in the next frame: it starts that frame instead.
            *covered -= left;
            return i;
        }
        // The handlers get a copy, so that a condition that reads further than the marker's
        // two arguments never reads past the frame.
        char marker[8] = {char(frame[i + 1]), char(frame[i + 2]), char(frame[i + 3]), 0, 0, 0, 0, 0};
        const char *text = nullptr;
        uint16_t text_length = 0;
        switch (marker[0]) {
        case 'D':
        case 'd':
        case 's':
            if (server.check != nullptr) {
                uint8_t r = server.check(marker[0] == 's' ? marker + 1 : marker);
                if (r == WEB_CHECKED) {
                    text = "checked";
                    text_length = 7;
                } else if (r == WEB_DISABLED) {
                    text = "disabled";
                    text_length = 8;
                } else if (r != 0) {
                    text = "selected";
                    text_length = 8;
                }
            }
            break;
        case 'v':
        case 'H':
            if (server.insert != nullptr)
                text = server.insert(marker + 1, marker[0] == 'H' ? left : 0, &text_length);
            break;
        default:
            break;
        }
        if (text == nullptr) {
            i += 4;  // unknown letter, no handler or no text: the marker stays
            continue;
        }
        if (uint32_t(i) + text_length >= capacity) {
            // The text would reach the frame's end: the marker starts the next frame.
            *covered -= left;
            return i;
        }
        if (text_length >= 4) {
            // The rest moves right; what is pushed past the frame's end follows in the next
            // frame.
            uint16_t shift = text_length - 4;
            uint16_t grown = length + shift;
            if (grown > capacity) {
                *covered -= grown - capacity;
                grown = capacity;
            }
            std::memmove(frame + i + text_length, frame + i + 4, grown - i - text_length);
            length = grown;
        } else {
            std::memmove(frame + i + text_length, frame + i + 4, length - i - 4);
            length -= 4 - text_length;
        }
        mem_copy(frame + i, text, text_length);
        i += text_length;
    }
    return length;
}

// Reads `size` content bytes at content offset `offset` into the payload and replaces the
// markers; `window` is what the peer takes. Insertion leaves a frame empty only when the
// window is too small for the marker at its start: then nothing is sent (0), and the next
// acknowledgement, which an opening window brings, tries the same content position again.
// Filler sent instead would end up in the page, again at every acknowledgement for as long
// as the window stays small. A window probe still needs its byte: it becomes one space
// covering nothing, which a peer with a closed window drops.
uint16_t build_frame(HttpConnection *c, uint32_t offset, uint16_t size, uint16_t window,
                     uint16_t *covered, bool probe = false)
{
    content_read(c, offset, payload(), size);
    *covered = size;
    bool final = offset + size >= c->length;
    uint16_t capacity = size;
    if (final && window > capacity)
        capacity = window;  // the caller's room, within the peer's MSS
    c->first_frame_read = size;
    c->first_frame_capacity = capacity;
    uint16_t n = http_insert_values(payload(), size, capacity, final, c, covered);
    if (n == 0) {
        *covered = 0;
        if (probe) {
            payload()[0] = ' ';
            n = 1;
        }
    }
    return n;
}

// ---- sending ----

// Adds a second frame behind the first one in flight (`first_length` octets from
// snd_una), while the peer's window has room. A regeneration passes the content bytes the
// second frame covered and its length when it first went out (else 0): it is rebuilt from
// the same bytes and must come out the same, or the octets at its sequence numbers would
// not be the ones sent before. False only for such a mismatch.
bool http_add_second(HttpConnection *c, TcpSocket *s, uint16_t first_length, uint16_t read_before = 0,
                     uint16_t capacity_before = 0, uint16_t raw_before = 0, uint16_t length_before = 0)
{
    int32_t room = int32_t(s->tx_window) - first_length;
    if (c->sent + c->in_flight >= c->length || room <= 0)
        return true;
    if (room > frame_limit(s))
        room = frame_limit(s);
    uint32_t rest = c->length - c->sent - c->in_flight;
    uint16_t n = rest > frame_limit(s) ? frame_limit(s) : uint16_t(rest);
    bool push2 = n == rest;
    if (n > room) {
        n = uint16_t(room);
        push2 = true;
    }
    uint32_t offset = c->sent + c->in_flight;
    bool final = offset + n >= c->length;
    uint16_t capacity = final ? uint16_t(room) : n;
    if (capacity < n)
        capacity = n;
    // Again as it was built, when the window still takes it.
    bool again = read_before != 0 && read_before <= rest && capacity_before <= room &&
                 read_before <= frame_limit(s);
    if (again) {
        n = read_before;
        capacity = capacity_before;
        final = offset + n >= c->length;
        push2 = n == rest || push2;
    }
    content_read(c, offset, payload(), n);
    uint16_t raw = n;
    c->second_frame_read = n;
    c->second_frame_capacity = capacity;
    uint16_t n2 = http_insert_values(payload(), n, capacity, final, c, &raw);
    if (again && (raw != raw_before || n2 != length_before))
        return false;
    if (n2 == 0)
        return true;  // the second frame would be empty: its content goes with the next pair
    s->send_offset = first_length;  // the second frame's sequence number follows the first
    c->in_flight += raw;
    c->second_frame_raw = raw;
    c->second_frame_length = int16_t(n2);
    tcp_send(c->socket, server.tx_buffer, n2, push2 ? TCP_PSH : 0);
    return true;
}

// Sends the prepared first frame and, while the peer's window has room, a second one at
// once. 0 when the first could not be sent.
int http_send_frames(HttpConnection *c, TcpSocket *s, uint16_t length, bool push)
{
    if (tcp_send(c->socket, server.tx_buffer, length, push ? TCP_PSH : 0) == 0)
        return 0;
    c->first_frame_length = length;
    c->first_frame_raw = c->in_flight;
    ++c->frames_out;
    if (c->frames_out >= 2)
        return 1;
    http_add_second(c, s, length);
    return 1;
}

// A reply of its own, sent whole: the acknowledgement closes the connection, a
// regeneration sends it again.
int http_send_reply(HttpConnection *c, TcpSocket *s, uint8_t state, const char *reply,
                    uint16_t length)
{
    c->state = state;
    c->data = 0;
    c->upload = 0;
    c->in_flight = length;
    s->send_offset = 0;
    mem_copy(payload(), reply, length);
    tcp_send(c->socket, server.tx_buffer, length, TCP_PSH);
    return TCP_APP_SENT;
}

int http_send_unauthorized(HttpConnection *c, TcpSocket *s)
{
    return http_send_reply(c, s, HTTP_STATE_UNAUTHORIZED, UNAUTHORIZED_REPLY, UNAUTHORIZED_LENGTH);
}

// HEAD and every other method but GET and POST (RFC 1945 section 9.5; the server sends no
// header lines, so it has none to give without the body either).
int http_send_not_implemented(HttpConnection *c, TcpSocket *s)
{
    return http_send_reply(c, s, HTTP_STATE_NOT_IMPLEMENTED, NOT_IMPLEMENTED_REPLY,
                           NOT_IMPLEMENTED_LENGTH);
}

bool replied(const HttpConnection *c)
{
    return c->state == HTTP_STATE_UNAUTHORIZED || c->state == HTTP_STATE_NOT_IMPLEMENTED;
}

// The next frame after an acknowledgement, a regenerated frame (everything unacknowledged
// rebuilt from `sent`) or a window probe of one content byte.
int http_next_frame(HttpConnection *c, TcpSocket *s, uint8_t event)
{
    if (c->state == HTTP_STATE_UNAUTHORIZED) {
        s->snd_nxt = s->snd_una;
        return http_send_unauthorized(c, s);
    }
    if (c->state == HTTP_STATE_NOT_IMPLEMENTED) {
        s->snd_nxt = s->snd_una;
        return http_send_not_implemented(c, s);
    }
    if (c->state < HTTP_STATE_CONNECTED || c->upload != 0 || c->data == 0)
        return 0;
    if (c->sent >= c->length) {
        tcp_close(c->socket);
        return TCP_APP_CLOSED;
    }
    uint32_t rest = c->length - c->sent;
    uint16_t size = rest > frame_limit(s) ? frame_limit(s) : uint16_t(rest);
    bool push = rest <= frame_limit(s);
    // What a regeneration must send again as it went out: the frames in flight.
    uint16_t first_read = 0, first_capacity = 0, first_raw = 0, first_length = 0;
    uint16_t second_read = 0, second_capacity = 0, second_raw = 0, second_length = 0;
    if (event == TCP_EVENT_REGENERATE && c->in_flight != 0) {
        first_read = c->first_frame_read;
        first_capacity = c->first_frame_capacity;
        first_raw = c->first_frame_raw;
        first_length = c->first_frame_length;
        if (c->second_frame_length > 0) {
            second_read = c->second_frame_read;
            second_capacity = c->second_frame_capacity;
            second_raw = c->second_frame_raw;
            second_length = uint16_t(c->second_frame_length);
        }
    }
    // The first frame again as it was built, when the window still takes it.
    bool again = first_read != 0 && first_read <= rest && first_capacity <= s->tx_window &&
                 first_read <= frame_limit(s);
    if (again) {
        size = first_read;
        push = first_read == rest;
    }
    c->probe_out = event == TCP_EVENT_WINDOW_PROBE ? 1 : 0;
    if (event == TCP_EVENT_WINDOW_PROBE) {
        size = 1;
        push = false;
        c->frames_out = 1;
    } else {
        if (s->tx_window < size)
            size = s->tx_window;
        if (size == 0)
            return 0;
    }
    s->send_offset = 0;
    // Everything unacknowledged is rebuilt. A probe goes at snd_una too: the octet of the
    // last probe, which the shut window did not take, is the same octet.
    if (event == TCP_EVENT_REGENERATE || event == TCP_EVENT_WINDOW_PROBE)
        s->snd_nxt = s->snd_una;
    c->second_frame_length = 0;
    uint16_t room = again ? first_capacity : frame_room(s);
    uint16_t length = build_frame(c, c->sent, size, room, &c->in_flight,
                                  event == TCP_EVENT_WINDOW_PROBE);
    // A live value whose text changed its length since the frame first went out: the
    // octets at these sequence numbers cannot be sent again, and the browser may hold the
    // ones behind them. The connection ends (RST) rather than deliver a garbled page.
    if (again && (c->in_flight != first_raw || length != first_length))
        return 0;
    if (length == 0)
        return 0;
    if (!again || second_read == 0)
        return http_send_frames(c, s, length, push) != 0 ? TCP_APP_SENT : 0;
    // The pair goes again whole: its second frame is rebuilt alike too.
    if (tcp_send(c->socket, server.tx_buffer, length, push ? TCP_PSH : 0) == 0)
        return 0;
    c->first_frame_length = length;
    c->first_frame_raw = c->in_flight;
    ++c->frames_out;
    if (!http_add_second(c, s, length, second_read, second_capacity, second_raw, second_length)) {
        tcp_abort(s);
        return TCP_APP_CLOSED;
    }
    return TCP_APP_SENT;
}

// Starts sending the file named by `*name`, or with null the content the form handler
// prepared in the record.
int http_start_content(const char *name, HttpConnection *c)
{
    TcpSocket *s = tcp_socket(c->socket);
    if (s == nullptr)
        return 0;
    if (name != nullptr) {
        char ch = *name;
        if (static_cast<signed char>(ch) < '0')
            ch = '0';
        uint32_t address = file_address(&ch);
        uint32_t length = file_length(address);
        if (length == 0) {
            c->data = reinterpret_cast<uintptr_t>(NO_FILE_PAGE);
            c->length = sizeof NO_FILE_PAGE;
            c->file_type = FILE_TYPE_HTM;
            c->direct = 1;
        } else {
            uint8_t type = 0;
            flash_read(address + 4, &type, 1);
            c->data = address + FILE_HEADER_SIZE;
            c->length = length;
            c->file_type = type;
            c->direct = 0;
        }
    } else {
        c->direct = 1;
    }
    c->state = HTTP_STATE_CONNECTED;
    c->upload = 0;
    c->sent = 0;
    c->in_flight = 0;
    c->frames_out = 0;
    c->second_frame_length = 0;
    uint16_t size = c->length > frame_limit(s) ? frame_limit(s) : uint16_t(c->length);
    bool push = c->length <= frame_limit(s);
    if (s->tx_window < size)
        size = s->tx_window;
    if (size == 0)
        return 0;  // window closed: the next acknowledgement or probe starts the content
    s->send_offset = 0;
    uint16_t length = build_frame(c, 0, size, frame_room(s), &c->in_flight);
    if (length == 0)
        return 0;  // the window is too small for the first marker: as for a closed one
    return http_send_frames(c, s, length, push) != 0 ? TCP_APP_SENT : 0;
}

// The browser has acknowledged exactly the first frame of a pair. The second one stays in
// flight as it is and becomes the first; a new second frame may follow it. Rebuilding it
// from the live values of now could give the octets at its sequence numbers other texts
// (a counter that has grown a digit) than the ones the browser may already hold.
int http_first_frame_delivered(HttpConnection *c, TcpSocket *s)
{
    uint16_t second_raw = c->second_frame_raw;
    uint16_t second_length = uint16_t(c->second_frame_length);
    c->sent += c->in_flight - second_raw;
    c->in_flight = second_raw;
    s->snd_una += s->send_offset;
    s->send_offset = 0;
    c->first_frame_read = c->second_frame_read;
    c->first_frame_capacity = c->second_frame_capacity;
    c->first_frame_raw = second_raw;
    c->first_frame_length = second_length;
    c->second_frame_raw = 0;
    c->second_frame_length = 0;
    c->frames_out = 1;
    uint32_t una = s->snd_una;
    http_add_second(c, s, second_length);
    return s->snd_nxt != una + second_length ? TCP_APP_SENT : 0;
}

// ---- authorization ----

// Standard base64 (RFC 4648) up to the first CR, in place; characters outside the
// alphabet are skipped, decoding stops after a group with padding. Ends the result with '&'.
void base64_decode_text(const uint8_t *source, uint8_t *destination)
{
    uint32_t group = 0;
    uint8_t places = 0;
    uint8_t padding = 0;
    for (; *source != '\r'; ++source) {
        uint8_t ch = *source;
        uint32_t v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else if (ch == '=') {
            v = 0;
            ++padding;
        } else
            continue;
        group = (group << 6) | v;
        if (++places < 4)
            continue;
        *destination++ = uint8_t(group >> 16);
        if (padding < 2)
            *destination++ = uint8_t(group >> 8);
        if (padding < 1)
            *destination++ = uint8_t(group);
        if (padding != 0)
            break;
        group = 0;
        places = 0;
    }
    *destination = '&';
}

// The stored value's characters up to its '&', at most 8, must equal the given ones; the
// given text must end there too, unless the stored value fills all 8 characters.
bool http_compare_credential(const char *stored, const uint8_t *given)
{
    uint8_t i = 0;
    for (; i < LOGIN_FIELD_SIZE && stored[i] != LOGIN_END; ++i) {
        if (given[i] != uint8_t(stored[i]))
            return false;
    }
    return i == LOGIN_FIELD_SIZE || given[i] == uint8_t(LOGIN_END);
}

// "name:password&", decoded: checked against the login of the parameters in force.
bool http_check_credentials(uint8_t *text)
{
    if (user_params == nullptr)
        return false;
    uint8_t *colon = text;
    while (*colon != ':') {
        if (*colon == uint8_t(LOGIN_END))
            return false;
        ++colon;
    }
    *colon = uint8_t(LOGIN_END);
    return http_compare_credential(user_params->login_name, text) &&
           http_compare_credential(user_params->login_password, colon + 1);
}

// One byte of the header scan for "Authorization: Basic <credentials>", resumable across
// segments; the scan state is `*state`, the keyword or value position auth_index.
int http_auth_step(HttpConnection *c, uint8_t *state, uint8_t byte)
{
    switch (*state) {
    case HTTP_STATE_AUTH_LINE:
        if (byte == '\r')
            *state = HTTP_STATE_AUTH_CR;
        break;
    case HTTP_STATE_AUTH_CR:
        if (byte == '\n') {
            *state = HTTP_STATE_AUTH_LINE_START;
            c->auth_index = 0;
        } else if (byte != '\r') {
            *state = HTTP_STATE_AUTH_LINE;
        }
        break;
    case HTTP_STATE_AUTH_LINE_START:
        if (byte == '\r') {
            // An empty line ends the header; a CR inside a line only ends that line.
            *state = c->auth_index == 0 ? HTTP_STATE_AUTH_END_CR : HTTP_STATE_AUTH_CR;
            c->auth_index = 0;
        } else if (byte == uint8_t(AUTH_KEYWORD[c->auth_index])) {
            if (++c->auth_index == AUTH_KEYWORD_LENGTH) {
                *state = HTTP_STATE_AUTH_VALUE;
                c->auth_index = 0;
            }
        } else {
            *state = HTTP_STATE_AUTH_LINE;
            c->auth_index = 0;
        }
        break;
    case HTTP_STATE_AUTH_END_CR:
        if (byte == '\n')
            return AUTH_FAILED;  // the header ended without credentials
        *state = HTTP_STATE_AUTH_LINE;
        break;
    case HTTP_STATE_AUTH_VALUE:
        c->auth_buffer[c->auth_index++] = byte;
        if (byte == '\r') {
            base64_decode_text(c->auth_buffer, c->auth_buffer);
            return http_check_credentials(c->auth_buffer) ? AUTH_PASSED : AUTH_FAILED;
        }
        if (c->auth_index >= HTTP_AUTH_BUFFER_SIZE)
            return AUTH_FAILED;  // longer than any login the parameters can hold
        break;
    default:
        return AUTH_FAILED;
    }
    return AUTH_PENDING;
}

// ---- requests ----

// Acts on a GET whose request target starts at `target` (the name character), `n` bytes
// up to the first space or the segment's end.
int http_serve_get(HttpConnection *c, const uint8_t *target, uint16_t n)
{
    char name = n > 0 ? char(target[0]) : ' ';
    if (name == ' ' || (server.flags & HTTP_FORM_PARAMETERS) == 0 || server.form == nullptr)
        return http_start_content(&name, c);

    // The handlers read their values as terminated texts: they get a copy of the target in
    // the transmit buffer (free until the first frame is built), ended by zeros.
    constexpr uint16_t TERMINATOR = 4;
    if (n > HTTP_MAX_FRAME - TERMINATOR)
        n = HTTP_MAX_FRAME - TERMINATOR;
    char *text = reinterpret_cast<char *>(payload());
    mem_copy(text, target, n);
    mem_fill(text + n, 0, TERMINATOR);

    int8_t socket = c->socket;
    server.form(WEB_REQUEST_START, text, c);
    int result = 0;
    for (uint16_t i = 1; i < n && result == 0; ++i) {
        if ((text[i] == '?' || text[i] == '&') && text[i + 1] != 0)
            result = server.form(uint8_t(text[i + 1]), text + i + 2, c);
    }
    if (c->socket != socket)
        return TCP_APP_CLOSED;  // a handler stopped the server and released the socket
    if (result == WEB_SEND_PREPARED)
        return http_start_content(nullptr, c);
    if (result != 0) {
        char other = char(result);
        return http_start_content(&other, c);
    }
    return http_start_content(&name, c);
}

// Ends the connection at once with a RST; the record listens again.
int http_refuse(HttpConnection *c)
{
    if (TcpSocket *s = tcp_socket(c->socket))
        tcp_abort(s);
    return TCP_APP_CLOSED;
}

void http_release_pending(const HttpConnection *c)
{
    if (server.pending_socket == c->socket)
        server.pending_socket = -1;
}

// Keeps the request target of `c` until its Authorization line has come; false when it
// cannot be kept (too long, or another request holds the room).
bool http_keep_target(HttpConnection *c, const uint8_t *target, uint16_t n)
{
    if (n > HTTP_PENDING_TARGET_SIZE || server.pending_socket != -1)
        return false;
    mem_copy(server.pending_target, target, n);
    server.pending_length = n;
    server.pending_socket = c->socket;
    return true;
}

// Whether the target carries anything besides the name that the form handler would get.
bool has_parameters(const uint8_t *target, uint16_t n)
{
    if ((server.flags & HTTP_FORM_PARAMETERS) == 0 || server.form == nullptr)
        return false;
    for (uint16_t i = 1; i < n; ++i) {
        if (target[i] == '?' || target[i] == '&')
            return true;
    }
    return false;
}

// Continues the authorization scan of a GET; acts on the request once it has passed.
// `target` is null when the request line was in an earlier segment.
int http_scan_get(HttpConnection *c, const uint8_t *data, uint16_t length, const uint8_t *target,
                  uint16_t target_length)
{
    TcpSocket *s = tcp_socket(c->socket);
    if (s == nullptr)
        return 0;
    for (uint16_t i = 0; i < length; ++i) {
        int r = http_auth_step(c, &c->state, data[i]);
        if (r == AUTH_FAILED) {
            http_release_pending(c);
            return http_send_unauthorized(c, s);
        }
        if (r == AUTH_PASSED) {
            c->state = HTTP_STATE_CONNECTED;
            if (target != nullptr)
                return http_serve_get(c, target, target_length);
            if (server.pending_socket == c->socket) {
                // The request line came in an earlier segment: its parameters were kept.
                // The transmit buffer gets a copy in http_serve_get, so the room is free.
                server.pending_socket = -1;
                return http_serve_get(c, server.pending_target, server.pending_length);
            }
            return http_start_content(&c->name, c);
        }
    }
    // The Authorization line is still to come. Parameters that cannot be kept end the
    // request rather than be dropped without a word.
    if (target != nullptr && has_parameters(target, target_length) &&
        !http_keep_target(c, target, target_length))
        return http_refuse(c);
    return 0;
}

// ---- uploads ----

// Reports the end of an upload to the form handler and sends its reply.
int http_upload_finished(HttpConnection *c, bool stored)
{
    c->data = 0;
    c->upload = 0;
    c->state = HTTP_STATE_CONNECTED;
    int r = 0;
    if (server.form != nullptr)
        r = server.form(stored ? WEB_UPLOAD_DONE : WEB_UPLOAD_FAILED, nullptr, c);
    if (r == WEB_SEND_PREPARED)
        return http_start_content(nullptr, c);
    char name = r != 0 ? char(r) : c->reply_file;
    return http_start_content(&name, c);
}

// The part's header has ended: `c->length` is the rest of the body. Decides whether the
// file can be written and prepares the flash for it.
void http_upload_begin(HttpConnection *c)
{
    uint32_t trailer = uint32_t(c->trailer_length) + 2;  // CR LF -- boundary -- CR LF
    // A target that names no file would be written over another file's blocks.
    bool accept = c->length >= trailer && file_name_valid(c->name);
    if (accept && server.form != nullptr && server.form(WEB_UPLOAD_START, nullptr, c) != 0)
        accept = false;
    if (!accept) {
        c->state = HTTP_STATE_POST_DISCARD;
        return;
    }
    c->length -= trailer;
    // One file is written at a time for the whole device.
    bool busy = file_write(c->file_start, nullptr, 0, c->small_file) != 0;
    for (uint8_t k = 0; k < HTTP_CONNECTIONS; ++k) {
        HttpConnection *other = &server.connections[k];
        if (other != c && other->upload != 0 && other->state == HTTP_STATE_POST_DATA)
            busy = true;
    }
    // A file longer than its name's room would be written over its neighbours.
    if (busy || c->length == 0 || c->length > file_room(&c->name)) {
        c->state = HTTP_STATE_POST_DISCARD;
        return;
    }
    // Flash lines can be programmed once between erasures: a small name's block is erased
    // first, unless that would take another file (one sharing its 32 KB sector, or the
    // file of 'n' for 'o' to 'z'); a large file clears its way as it is written.
    if (file_prepare(&c->name, true) != 0) {
        c->state = HTTP_STATE_POST_DISCARD;
        return;
    }
    c->state = HTTP_STATE_POST_DATA;
}

// One byte of the request header: finds the boundary and the Content-Length in either
// order. True at the header's end.
bool http_post_header_byte(HttpConnection *c, uint8_t b)
{
    bool line_start = c->match_end == 2;
    if (b == uint8_t(HEADER_END[c->match_end]))
        ++c->match_end;
    else
        c->match_end = b == '\r' ? 1 : 0;
    if (c->match_end == 4)
        return true;
    if (b == '\r' || b == '\n') {
        if (c->scan == SCAN_BOUNDARY && c->trailer_length != 0)
            c->found |= FOUND_BOUNDARY;
        if (c->scan == SCAN_LENGTH && (c->found & FOUND_DIGIT) != 0)
            c->found |= FOUND_LENGTH;
        c->scan = SCAN_LINE;
        c->match_boundary = 0;
        return false;
    }
    if (line_start) {
        c->scan = SCAN_NAME;
        c->match_line = 0;
    }
    switch (c->scan) {
    case SCAN_NAME:
        if (lower(char(b)) == LENGTH_KEYWORD[c->match_line]) {
            if (++c->match_line == sizeof LENGTH_KEYWORD - 1) {
                c->scan = SCAN_LENGTH;
                c->length = 0;
                c->found &= uint8_t(~FOUND_DIGIT);
            }
            return false;
        }
        c->scan = SCAN_LINE;
        break;
    case SCAN_LENGTH:
        if (b >= '0' && b <= '9') {
            // Larger than the file system anyway; kept from overflowing.
            if (c->length < 100000000)
                c->length = c->length * 10 + (b - '0');
            c->found |= FOUND_DIGIT;
        } else if (b != ' ' && b != '\t') {
            if ((c->found & FOUND_DIGIT) != 0)
                c->found |= FOUND_LENGTH;
            c->scan = SCAN_LINE;
        }
        return false;
    case SCAN_BOUNDARY:
        if (b == '"' && c->trailer_length == 0 && (c->found & FOUND_QUOTE) == 0) {
            c->found |= FOUND_QUOTE;
            return false;
        }
        if (b == '"' || b == ';' || b == ',' || b == ' ' || b == '\t') {
            if (c->trailer_length != 0)
                c->found |= FOUND_BOUNDARY;
            c->scan = SCAN_LINE;
            return false;
        }
        if (c->trailer_length < BOUNDARY_MAX)
            ++c->trailer_length;
        return false;
    default:
        break;
    }
    // SCAN_LINE: the boundary is a parameter of the Content-Type value.
    if (lower(char(b)) == BOUNDARY_KEYWORD[c->match_boundary]) {
        if (++c->match_boundary == sizeof BOUNDARY_KEYWORD - 1) {
            c->scan = SCAN_BOUNDARY;
            c->trailer_length = 0;
            c->found &= uint8_t(~(FOUND_BOUNDARY | FOUND_QUOTE));
            c->match_boundary = 0;
        }
    } else {
        c->match_boundary = lower(char(b)) == BOUNDARY_KEYWORD[0] ? 1 : 0;
    }
    return false;
}

// The body of a multipart POST, byte by byte across segments: the request header, the
// part's header, then the file bytes (written) or the rest of the body (dropped).
int http_receive_post(HttpConnection *c, const uint8_t *data, uint16_t length)
{
    TcpSocket *s = tcp_socket(c->socket);
    if (s == nullptr)
        return 0;
    bool authenticate = (server.flags & HTTP_AUTHENTICATE) != 0;
    uint16_t i = 0;
    while (i < length) {
        switch (c->state) {
        case HTTP_STATE_POST_HEADER: {
            uint8_t b = data[i++];
            if (authenticate && c->auth_passed == 0) {
                int r = http_auth_step(c, &c->auth_state, b);
                if (r == AUTH_FAILED)
                    return http_send_unauthorized(c, s);
                if (r == AUTH_PASSED)
                    c->auth_passed = 1;
            }
            if (!http_post_header_byte(c, b))
                break;
            if (authenticate && c->auth_passed == 0)
                return http_send_unauthorized(c, s);
            if ((c->found & (FOUND_LENGTH | FOUND_BOUNDARY)) != (FOUND_LENGTH | FOUND_BOUNDARY))
                return http_upload_finished(c, false);  // nothing tells where the file ends
            c->trailer_length = uint8_t(c->trailer_length + 6);
            c->match_end = 0;
            c->state = HTTP_STATE_POST_PART_TYPE;
            break;
        }
        case HTTP_STATE_POST_PART_TYPE: {
            // The part's own Content-Type is not looked at: browsers send the type of the
            // file's extension (text/html for a page, text/css, text/plain, image/jpeg), so
            // taking only application/octet-stream and image/gif would turn away the pages
            // that uploads are for. The stored type comes from the target's extension.
            uint8_t b = data[i++];
            if (c->length == 0)
                return http_upload_finished(c, false);  // the body ended inside the part header
            --c->length;
            if (b == uint8_t(HEADER_END[c->match_end]))
                ++c->match_end;
            else
                c->match_end = b == '\r' ? 1 : 0;
            if (c->match_end == 4)
                http_upload_begin(c);
            break;
        }
        case HTTP_STATE_POST_DATA:
        case HTTP_STATE_POST_DISCARD: {
            uint32_t n = length - i;
            if (n > c->length)
                n = c->length;
            if (c->state == HTTP_STATE_POST_DATA && n != 0) {
                file_write(c->file_start, data + i, n, c->small_file);
                c->data = c->data == c->file_start ? c->file_start + FILE_HEADER_SIZE + n : c->data + n;
            }
            i = uint16_t(i + n);
            c->length -= n;
            if (c->length != 0)
                return 0;
            if (c->state == HTTP_STATE_POST_DISCARD)
                return http_upload_finished(c, false);
            uint32_t expected = uint32_t(c->data - c->file_start) - FILE_HEADER_SIZE;
            uint32_t stored = file_close(c->file_start, &c->file_type);
            if (stored != expected) {
                // Not all of it reached the flash: no truncated file is left behind.
                if (stored != 0)
                    file_erase(c->file_start, stored + FILE_HEADER_SIZE);
                stored = 0;
            }
            return http_upload_finished(c, stored != 0);  // the closing delimiter is ignored
        }
        default:
            return 0;
        }
    }
    // A zero-byte file ends with its part header.
    if (c->state == HTTP_STATE_POST_DATA && c->length == 0)
        return http_upload_finished(c, false);
    if (c->state == HTTP_STATE_POST_DISCARD && c->length == 0)
        return http_upload_finished(c, false);
    return 0;
}

bool starts_with(const uint8_t *data, uint16_t length, const char *word)
{
    uint16_t i = 0;
    for (; word[i] != 0; ++i) {
        if (i >= length || data[i] != uint8_t(word[i]))
            return false;
    }
    return true;
}

// Whether `data` is the start of `word` and shorter: the rest may be in the next segment.
bool begins_word(const uint8_t *data, uint16_t length, const char *word)
{
    uint16_t i = 0;
    for (; i < length; ++i) {
        if (word[i] == 0 || data[i] != uint8_t(word[i]))
            return false;
    }
    return word[i] != 0;
}

bool holds_line_end(const uint8_t *data, uint16_t length)
{
    for (uint16_t i = 0; i < length; ++i) {
        if (data[i] == '\n')
            return true;
    }
    return false;
}

// The request line is in: the rest of the header has until the later deadline.
void http_request_line_in(HttpConnection *c)
{
    c->header_deadline = c->connected_at + uint32_t(HTTP_HEADER_SECONDS) * TCP_POLL_PERIOD;
}

int http_request(HttpConnection *c, uint8_t *data, uint16_t length)
{
    bool post = starts_with(data, length, "POST");
    if (!post && !starts_with(data, length, "GET")) {
        // A method that may still become GET or POST waits for the peer to send more.
        // Any other (HEAD from curl -I, OPTIONS from scanners) is answered at once, so
        // that it holds no connection.
        if (begins_word(data, length, "GET") || begins_word(data, length, "POST"))
            return TCP_APP_REJECT;
        TcpSocket *s = tcp_socket(c->socket);
        return s != nullptr ? http_send_not_implemented(c, s) : 0;
    }
    uint16_t slash = 0;
    while (slash < length && data[slash] != '/')
        ++slash;
    if (slash >= length)
        return holds_line_end(data, length) ? http_refuse(c) : TCP_APP_REJECT;
    uint16_t start = slash + 1;
    uint16_t end = start;
    while (end < length && data[end] != ' ' && data[end] != '\r' && data[end] != '\n')
        ++end;
    char name = start < length ? char(data[start]) : ' ';

    if (post) {
        http_request_line_in(c);
        c->upload = 1;
        c->state = HTTP_STATE_POST_HEADER;
        c->name = name;
        c->file_start = file_address(&name);
        c->data = c->file_start;
        c->reply_file = start + 1 < end ? char(data[start + 1]) : '0';
        c->small_file = file_is_small(&name) ? 1 : 0;
        // The type comes from the request target's extension, read from a terminated copy.
        uint16_t n = end - start;
        if (n > 64)
            n = 64;
        char *target = reinterpret_cast<char *>(payload());
        mem_copy(target, data + start, n);
        target[n] = 0;
        c->file_type = file_type_from_name(target);
        c->auth_state = HTTP_STATE_AUTH_LINE;
        c->auth_index = 0;
        c->auth_passed = 0;
        c->scan = SCAN_LINE;
        c->match_end = 0;
        c->match_line = 0;
        c->match_boundary = 0;
        c->found = 0;
        c->trailer_length = 0;
        c->length = 0;
        if ((server.flags & HTTP_AUTHENTICATE) != 0) {
            // The request line goes through the authorization scan as well.
            for (uint16_t i = 0; i < start; ++i)
                http_auth_step(c, &c->auth_state, data[i]);
        }
        return http_receive_post(c, data + start, length - start);
    }

    if ((server.flags & HTTP_AUTHENTICATE) != 0) {
        http_request_line_in(c);
        c->state = HTTP_STATE_AUTH_LINE;
        c->auth_index = 0;
        c->name = name;
        return http_scan_get(c, data, length, data + start, end - start);
    }
    return http_serve_get(c, data + start, end - start);
}

int http_data(HttpConnection *c, uint8_t *data, uint16_t length)
{
    if (replied(c))
        return 0;  // the rest of a refused request: the reply's acknowledgement closes
    if (c->upload != 0)
        return http_receive_post(c, data, length);
    if (c->state >= HTTP_STATE_AUTH_LINE && c->state <= HTTP_STATE_AUTH_VALUE)
        return http_scan_get(c, data, length, nullptr, 0);
    if (c->data != 0)
        return 0;  // content is being sent: the rest of the request is not looked at
    return http_request(c, data, length);
}

// Whether the request header is still arriving: no request line yet, the authorization
// scan of a GET, or the header of an upload.
bool in_request_header(const HttpConnection *c)
{
    if (c->upload != 0)
        return c->state == HTTP_STATE_POST_HEADER;
    if (c->state >= HTTP_STATE_AUTH_LINE && c->state <= HTTP_STATE_AUTH_VALUE)
        return true;
    return c->state == HTTP_STATE_CONNECTED && c->data == 0;
}

// Every accepted segment restarts TCP's idle countdown, so a client that sends its header
// a byte at a time would hold the connection for as long as it likes. While the header
// arrives, the countdown runs only to the header's deadline; after it, the idle time-out
// holds again (an upload's body keeps the connection while its data flows).
int http_watch_header(HttpConnection *c, TcpSocket *s, int result)
{
    if ((result & TCP_APP_CLOSED) != 0 || c->socket < 0 || s->state != TCP_STATE_ESTABLISHED)
        return result;
    if (!in_request_header(c)) {
        s->idle_timeout = HTTP_IDLE_TIMEOUT;
        return result;
    }
    int32_t left = int32_t(c->header_deadline - kernel_ticks);
    if (left <= 0) {
        tcp_close(c->socket);
        return result | TCP_APP_CLOSED;
    }
    s->idle_timeout = uint16_t((left + TCP_POLL_PERIOD - 1) / TCP_POLL_PERIOD);
    return result;
}

// A new client finds every connection taken: the one that has waited longest for its
// request gives way (a RST ends it, and its socket listens again), unless it has only just
// begun. Connections that have their request are left to finish it. When none gives way,
// the SYN goes unanswered, so that the client tries again a moment later instead of
// being refused (and clients that open connection after connection are slowed down).
int http_reclaim()
{
    HttpConnection *oldest = nullptr;
    for (uint8_t k = 0; k < HTTP_CONNECTIONS; ++k) {
        HttpConnection *c = &server.connections[k];
        TcpSocket *s = tcp_socket(c->socket);
        if (s == nullptr || s->state != TCP_STATE_ESTABLISHED || !in_request_header(c) ||
            kernel_ticks - c->connected_at < HTTP_RECLAIM_GRACE_TICKS)
            continue;
        if (oldest == nullptr || int32_t(c->connected_at - oldest->connected_at) < 0)
            oldest = c;
    }
    if (oldest == nullptr)
        return TCP_IGNORE;
    tcp_abort(tcp_socket(oldest->socket));
    return 0;
}

// An upload cut off by the connection's end leaves no half-written file behind and frees
// the file system's write state for the next writer.
void http_abandon_upload(HttpConnection *c)
{
    if (c->upload == 0 || c->state != HTTP_STATE_POST_DATA || c->data == c->file_start)
        return;
    file_abandon();
}

}  // namespace

void http_start(WebFormHandler form, WebCheckHandler check, WebInsertHandler insert, uint8_t flags)
{
    bool first = server.connections == nullptr;
    if (first) {
        server.connections =
            static_cast<HttpConnection *>(heap_alloc(sizeof(HttpConnection) * HTTP_CONNECTIONS));
        server.tx_buffer = static_cast<uint8_t *>(heap_alloc(TX_BUFFER_SIZE));
        server.pending_target = static_cast<uint8_t *>(heap_alloc(HTTP_PENDING_TARGET_SIZE));
        server.pending_socket = -1;
    }
    for (uint8_t k = 0; k < HTTP_CONNECTIONS; ++k) {
        HttpConnection *c = &server.connections[k];
        if (!first && c->socket != -1)
            continue;
        // A record whose socket was released may still hold its last connection.
        mem_fill(c, 0, sizeof *c);
        c->socket = tcp_get_socket(HTTP_TOS, HTTP_IDLE_TIMEOUT, http_listener);
        if (c->socket < 0) {
            c->socket = -1;  // no socket now: a later call tries again
            continue;
        }
        tcp_listen(c->socket, HTTP_PORT, 0);
    }
    server.form = form;
    server.check = check;
    server.insert = insert;
    server.flags = flags;
}

void http_stop()
{
    if (server.connections == nullptr)
        return;
    for (uint8_t k = 0; k < HTTP_CONNECTIONS; ++k) {
        HttpConnection *c = &server.connections[k];
        if (c->socket == -1)
            continue;
        // Releasing tells TCP's listener nothing: an upload cut off here is ended as at
        // an abort, or the file system's write state would stay taken.
        http_abandon_upload(c);
        http_release_pending(c);
        tcp_release_socket(c->socket);
        c->socket = -1;
    }
}

HttpConnection *http_connection(int8_t socket)
{
    if (server.connections == nullptr || socket < 0)
        return nullptr;
    for (uint8_t k = 0; k < HTTP_CONNECTIONS; ++k) {
        if (server.connections[k].socket == socket)
            return &server.connections[k];
    }
    return nullptr;
}

int http_listener(int8_t socket, uint8_t event, uint8_t *data, uint16_t value)
{
    HttpConnection *c = http_connection(socket);
    if (c == nullptr)
        return 2;
    TcpSocket *s = tcp_socket(socket);
    switch (event) {
    case TCP_EVENT_ABORT:
    case TCP_EVENT_CLOSED:
        http_abandon_upload(c);
        http_release_pending(c);
        mem_fill(c, 0, sizeof *c);
        c->socket = socket;
        tcp_listen(socket, HTTP_PORT, 0);
        return 0;
    case TCP_EVENT_CONREQ:
        if (c->state != HTTP_STATE_FREE)
            return 0;
        if ((server.flags & HTTP_CHECK_CLIENT) != 0 && server.check != nullptr) {
            char text[5] = {'a', char(data[0]), char(data[1]), char(data[2]), char(data[3])};
            if (server.check(text) != 1)
                return TCP_REFUSE;
        }
        c->state = HTTP_STATE_ACCEPTED;
        return 0;
    case TCP_EVENT_CONNECTED:
        c->state = HTTP_STATE_CONNECTED;
        c->connected_at = kernel_ticks;
        c->header_deadline = kernel_ticks + uint32_t(HTTP_REQUEST_SECONDS) * TCP_POLL_PERIOD;
        if (s != nullptr) {
            s->idle_timeout = HTTP_REQUEST_SECONDS;
            s->idle_count = HTTP_REQUEST_SECONDS;
        }
        return 0;
    case TCP_EVENT_PORT_FULL:
        return http_reclaim();
    case TCP_EVENT_DATA:
        if (data == nullptr || value == 0 || s == nullptr)
            return 0;
        return http_watch_header(c, s, http_data(c, data, value));
    case TCP_EVENT_PARTIAL_ACK:
        // The window has opened, but the answer did not take the probe's octet: the
        // content goes on from it at once, rather than after the retransmission time.
        if (s != nullptr && c->probe_out != 0 && s->tx_window != 0 &&
            value == uint16_t(s->snd_nxt - s->snd_una)) {
            c->probe_out = 0;
            c->in_flight = 0;
            c->frames_out = 0;
            s->send_offset = 0;
            s->snd_nxt = s->snd_una;
            return http_next_frame(c, s, TCP_EVENT_ACK);
        }
        // Only a partial acknowledgement of exactly the first frame of a pair is used: the
        // second frame is dropped and rebuilt with the next one.
        if (s == nullptr || c->second_frame_length == 0 || value != uint16_t(c->second_frame_length))
            return 0;
        return http_first_frame_delivered(c, s);
    case TCP_EVENT_ACK:
        if (s == nullptr)
            return 0;
        if (replied(c)) {
            tcp_close(socket);
            return TCP_APP_CLOSED;
        }
        if (c->upload != 0 || c->data == 0)
            return 0;
        c->sent += c->in_flight;
        c->in_flight = 0;
        c->frames_out = 0;
        s->send_offset = 0;
        return http_next_frame(c, s, TCP_EVENT_ACK);
    case TCP_EVENT_IDLE_ACK:
        if (s != nullptr && in_request_header(c))
            return http_watch_header(c, s, 0);  // a bare ACK does not put the deadline off
        // Nothing is outstanding. Also content that a closed window held back at its start
        // goes out now that the window has opened.
        if (c->sent == 0 && !(c->data != 0 && c->upload == 0 && c->in_flight == 0 &&
                              c->state == HTTP_STATE_CONNECTED))
            return 0;
        return http_listener(socket, TCP_EVENT_ACK, data, value);
    case TCP_EVENT_REGENERATE:
    case TCP_EVENT_WINDOW_PROBE:
        if (s == nullptr)
            return 0;
        return http_next_frame(c, s, event);
    default:
        return 0;
    }
}

void http_reset_state() { server = HttpServer{}; }
