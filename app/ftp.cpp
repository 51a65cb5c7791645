#include "app/ftp.h"

#include "app/login_delay.h"
#include "app/file_type.h"
#include "app/params.h"
#include "kernel/file.h"
#include "kernel/heap.h"
#include "kernel/text.h"
#include "net/addr_text.h"
#include "net/tcp.h"
#include "sim/flash.h"

namespace {

constexpr FtpServer stopped_server()
{
    FtpServer s{};
    s.control_socket = -1;
    s.data_socket = -1;
    return s;
}

}  // namespace

// Stopped from the start, before any reset of the firmware state.
FtpServer ftp_server = stopped_server();

namespace {

FtpServer &srv = ftp_server;

constexpr uint8_t CONTROL_TOS = 0x10;  // interactive
constexpr uint8_t DATA_TOS = 0x08;     // bulk
constexpr uint16_t TX_ROOM = 20;       // TCP header room before the payload
constexpr uint16_t TX_BUFFER_SIZE = TX_ROOM + FTP_DATA_FRAME;
constexpr uint16_t LIST_LINE_ROOM = 47;  // the longest line a frame must still take
// Ports below this belong to services: a PORT naming one would make the server talk to them.
constexpr uint16_t FIRST_CLIENT_PORT = 1024;

// Control reply texts by number, from FTP_REPLY_WELCOME.
const char *const REPLY_TEXTS[] = {
    "220 Welcome LPC23XX FTP.\r\n",  // 10
    "226 OK.\r\n",                   // 11
    "331 Enter pass.\r\n",           // 12
    "230 Log OK.\r\n",               // 13
    "530 Log BAD.\r\n",              // 14
    "150 Data.\r\n",                 // 15
    "215 UNIX Type: L8\r\n",         // 16
    "550 Denied.\r\n",               // 17
    "257 \"/\"\r\n",                 // 18
    "200 OK.\r\n",                   // 19
    "250 Dir changed.\r\n",          // 20
    "500 What?.\r\n",                // 21
    "250 Del OK.\r\n",               // 22
    nullptr,                         // 23: SIZE, built
    nullptr,                         // 24: PASV, built
    "425 Bad data port\r\n",         // 25
    nullptr,                         // 26: not used
    "221 Bye\r\n",                   // 27
    nullptr,                         // 28: too large, built
    nullptr,                         // 29: in the way, built
    nullptr,                         // 30: too large after data, built
};
constexpr uint8_t LAST_REPLY = FTP_REPLY_TOO_LARGE_ERASED;

const char EMPTY_LISTING[] = "-r Empty\r\n";

uint8_t *payload() { return srv.tx_buffer + TX_ROOM; }

char *put_text(char *out, const char *text)
{
    while (*text != 0)
        *out++ = *text++;
    return out;
}

char *put_decimal(char *out, uint32_t value) { return text_format_decimal(value, FMT_NO_TERMINATOR, out); }

// A file's name as the listing shows it: "6.HTM".
char *put_file_name(char *out, char name, uint8_t attribute)
{
    *out++ = name;
    *out++ = '.';
    // The two-letter extension ends the name: a NUL in its place would reach the client.
    return put_text(out, file_type_names[attribute < FILE_TYPE_OTHER ? attribute : uint8_t(FILE_TYPE_OTHER)]);
}

// The text of a control reply into the payload; its length, 0 for a number without text.
uint16_t reply_text(uint8_t number)
{
    char *start = reinterpret_cast<char *>(payload());
    char *out = start;
    if (number == FTP_REPLY_SIZE) {
        out = put_text(out, "213 ");
        out = put_decimal(out, srv.offset);
        out = put_text(out, "\r\n");
    } else if (number == FTP_REPLY_PASV) {
        out = put_text(out, "227 PASV MODE (");
        for (uint8_t i = 0; i < 4; ++i) {
            out = put_decimal(out, network_params.ip_address[i]);
            *out++ = ',';
        }
        out = put_decimal(out, srv.data_port >> 8);
        *out++ = ',';
        out = put_decimal(out, srv.data_port & 0xFF);
        out = put_text(out, ").\r\n");
    } else if (number == FTP_REPLY_TOO_LARGE || number == FTP_REPLY_TOO_LARGE_ERASED) {
        out = put_text(out, "550 Denied: more than the ");
        out = put_decimal(out, srv.room);
        out = put_text(out, " bytes its name takes");
        // The data cannot wait for its end in the device: it went to flash as it came.
        if (number == FTP_REPLY_TOO_LARGE_ERASED)
            out = put_text(out, "; the files in its way are erased as it arrives");
        out = put_text(out, ".\r\n");
    } else if (number == FTP_REPLY_IN_THE_WAY) {
        out = put_text(out, "550 Denied: ");
        out = put_file_name(out, srv.in_way_name, srv.in_way_type);
        out = put_text(out, " is in the way.\r\n");
    } else if (number >= FTP_REPLY_WELCOME && number <= LAST_REPLY &&
               REPLY_TEXTS[number - FTP_REPLY_WELCOME] != nullptr) {
        out = put_text(out, REPLY_TEXTS[number - FTP_REPLY_WELCOME]);
    }
    return uint16_t(out - start);
}

// One listing line: "-rwxrwxrwx 1 502 502 <length> Jan 1 2007  <name>.<type>\r\n", or for
// NLST the name alone.
uint16_t list_line(uint8_t *destination, uint32_t address, uint32_t length, uint8_t attribute)
{
    char *start = reinterpret_cast<char *>(destination);
    char *out = start;
    if (srv.list_names == 0) {
        out = put_text(out, "-rwxrwxrwx 1 502 502 ");
        out = put_decimal(out, length);
        out = put_text(out, " Jan 1 2007  ");
    }
    out = put_file_name(out, file_name_of_small(address), attribute);
    out = put_text(out, "\r\n");
    return uint16_t(out - start);
}

// The data of the next data transfer into the payload; 0 when there is nothing more.
uint16_t data_frame(uint8_t transfer)
{
    if (transfer == FTP_TRANSFER_LIST)
        return ftp_list_frame(payload());
    if (transfer != FTP_TRANSFER_FILE)
        return 0;
    uint32_t n = file_read(srv.file, srv.offset, payload(), FTP_DATA_FRAME);
    srv.last_frame = uint16_t(n);
    return uint16_t(n);
}

bool went_out(uint16_t result) { return result != 0 && result != 0xFFFF; }

// Sends control reply, data transfer or repeat `number`; true when the frame went out.
bool send_reply(uint8_t number)
{
    if (number == FTP_REPEAT_DATA)
        number = srv.data_transfer;
    else if (number == FTP_REPEAT_REPLY)
        number = srv.outstanding_reply;
    if (number == 0 || srv.tx_buffer == nullptr)
        return false;
    if (number == FTP_TRANSFER_LIST || number == FTP_TRANSFER_FILE) {
        srv.data_transfer = number;
        uint16_t n = data_frame(number);
        return n != 0 && went_out(tcp_send(srv.data_socket, srv.tx_buffer, n, TCP_PSH));
    }
    srv.outstanding_reply = number;
    uint16_t n = reply_text(number);
    return went_out(tcp_send(srv.control_socket, srv.tx_buffer, n, TCP_PSH));
}

// With a reply outstanding the number waits (replacing one that waited); otherwise it goes
// out at once. Commands answer through here too: a segment starts at the first
// unacknowledged octet, so a reply sent while the last is unacknowledged would take its
// place on the wire.
bool queue_reply(uint8_t number)
{
    if (srv.outstanding_reply != 0) {
        srv.queued_reply = number;
        return false;
    }
    srv.queued_reply = 0;
    return send_reply(number);
}

uint8_t take_queued_reply()
{
    if (srv.outstanding_reply != 0)
        return 0;
    uint8_t number = srv.queued_reply;
    srv.queued_reply = 0;
    return number;
}

int sent_result(bool sent) { return sent ? TCP_APP_SENT : 0; }

// ---- files ----

// Remembers the file in the way for the reply that names it (kept as it is now, so that the
// reply is rebuilt the same). True when there is one.
bool in_the_way(uint32_t address)
{
    if (address == 0)
        return false;
    srv.in_way_name = file_name_of_small(address);
    srv.in_way_type = 0xFF;
    flash_read(address + 4, &srv.in_way_type, 1);
    return true;
}

// Flash erases whole sectors (32 KB below 0x78000): the erase of a file must not take the
// other files of its sectors with it. A sector is free to erase when no file whose header
// lies outside [own_from, own_to) reaches into it; else the first such file's address.
uint32_t sector_taken_by(uint32_t sector, uint32_t own_from, uint32_t own_to)
{
    uint32_t from = flash_sector_address(sector);
    uint32_t to = from + flash_sector_size(sector);
    for (uint32_t a = FS_START; a < FS_END && a < to; a += FS_SMALL_BLOCK) {
        if (a >= own_from && a < own_to)
            continue;
        uint32_t length = file_length(a);
        if (length != 0 && a + FILE_HEADER_SIZE + length > from)
            return a;
    }
    return 0;
}

// Erases the file at [address, address + n) when its sectors hold no other file; else
// erases nothing and gives the address of a file in the way. What lies inside its own
// extent is its data.
uint32_t erase_alone(uint32_t address, uint32_t n)
{
    uint32_t last = flash_sector_of(address + n - 1);
    for (uint32_t s = flash_sector_of(address); s <= last; ++s)
        if (uint32_t other = sector_taken_by(s, address, address + n); other != 0)
            return other;
    file_erase(address, n);
    return 0;
}

// A store that ends without its file: what it wrote goes (the file system keeps it only in
// a sector shared with another file), and the write state goes back to the next writer.
void abandon_store(uint8_t reason)
{
    if (srv.store_failed == 0 && srv.offset != 0)
        file_abandon();
    if (srv.store_failed == 0)
        srv.store_failed = reason;
}

// Ends whatever the data connection does: a file being stored is dropped, a listening or
// connecting socket closed, a connection reset.
void drop_data()
{
    if (srv.data_state == FTP_DATA_STOR_RECEIVING)
        abandon_store(FTP_REPLY_DENIED);
    srv.data_state = FTP_DATA_NONE;
    srv.passive_flags = 0;
    TcpSocket *d = tcp_socket(srv.data_socket);
    if (d == nullptr || d->listener != ftp_data_listener)
        return;
    if (d->state == TCP_STATE_LISTEN || d->state == TCP_STATE_SYN_SENT)
        tcp_close(srv.data_socket);
    else if ((d->state & 7) == 0)
        tcp_abort(d);
}

// ---- commands ----

// The text after a command word, up to the end of the line.
const char *argument(const char *line, uint16_t word) { return line + word; }

// The given text (ended by the line's end) against a login field (ended by '&' or its 8
// bytes); case matters.
bool login_matches(const char *stored, const char *given, uint8_t given_length)
{
    uint8_t n = 0;
    while (n < LOGIN_FIELD_SIZE && stored[n] != LOGIN_END)
        ++n;
    return n == given_length && mem_differs(stored, given, n) == 0;
}

// The active data connection to the last PORT. Without a valid one there is nowhere to
// connect to: the answer is 425 and nothing goes out. 0 when the connection is on its
// way, else the reply to give.
uint8_t data_connect()
{
    if (srv.port_valid == 0)
        return FTP_REPLY_BAD_PORT;
    if (tcp_connect(srv.data_socket, srv.data_address, srv.data_port, FTP_DATA_PORT, 0) < 0)
        return FTP_REPLY_DENIED;
    return 0;
}

int command_pasv()
{
    if ((srv.passive_flags & FTP_PASSIVE) != 0) {
        // A second PASV while passive ends the session.
        tcp_close(srv.control_socket);
        drop_data();
        return TCP_APP_REJECT;
    }
    srv.port_valid = 0;
    uint16_t port = tcp_next_port();
    if (port == 0 || tcp_listen(srv.data_socket, port, 0) != srv.data_socket)
        return sent_result(queue_reply(FTP_REPLY_BAD_PORT));
    srv.data_port = port;
    srv.passive_flags = FTP_PASSIVE;
    return sent_result(queue_reply(FTP_REPLY_PASV));
}

int command_port(char *text)
{
    // PORT leaves passive mode.
    if ((srv.passive_flags & FTP_PASSIVE) != 0)
        drop_data();
    srv.port_valid = ftp_parse_port(text) ? 1 : 0;
    return sent_result(send_reply(srv.port_valid != 0 ? FTP_REPLY_COMMAND_OK : FTP_REPLY_BAD_PORT));
}

int transfer_done();

// The first frame of a listing on the connected data connection. A list of names of an
// empty file system has none: the transfer ends at once.
int start_listing()
{
    srv.listing_position = 0;
    srv.data_transfer = FTP_TRANSFER_LIST;
    uint16_t n = ftp_list_frame(payload());
    if (n == 0)
        return transfer_done();
    went_out(tcp_send(srv.data_socket, srv.tx_buffer, n, TCP_PSH));
    return 0;
}

// LIST, or NLST (names only: the names LIST shows, one a line).
int command_list(uint8_t names)
{
    srv.list_names = names;
    if ((srv.passive_flags & FTP_PASSIVE) != 0) {
        bool sent = queue_reply(FTP_REPLY_DATA);
        srv.listing_position = 0;
        srv.data_state = FTP_DATA_LIST;
        if ((srv.passive_flags & FTP_DATA_CONNECTED) != 0)
            start_listing();
        return sent_result(sent);
    }
    if (uint8_t refused = data_connect(); refused != 0)
        return sent_result(queue_reply(refused));
    srv.data_state = FTP_DATA_LIST;
    return 0;
}

// Refuses a store before anything is erased, so that the client knows at once: a name that
// is no file, a size announced by ALLO beyond the name's room, a small name whose block
// cannot be readied without taking another file. Only with data does anything change: a
// small name's old file goes at the first data, a large file clears its way as it comes.
int command_stor(const char *name)
{
    bool passive = (srv.passive_flags & FTP_PASSIVE) != 0;
    uint32_t room = file_room(name);
    uint8_t refused = 0;
    // One file is written at a time for the whole device; a name that is no file would be
    // written over another file's blocks.
    if (room == 0 || file_write(0, nullptr, 0, 0) != 0) {
        refused = FTP_REPLY_DENIED;
    } else if (srv.announced != 0 && srv.announced - 1 > room) {
        srv.room = room;
        refused = FTP_REPLY_TOO_LARGE;
    } else if (in_the_way(file_prepare(name, false))) {
        refused = FTP_REPLY_IN_THE_WAY;
    } else if (!passive) {
        refused = data_connect();
    }
    srv.announced = 0;
    if (refused != 0) {
        // Nothing will be taken from a passive data connection the client may have opened,
        // and the client's next PASV must not find passive mode still on.
        if (passive)
            drop_data();
        return sent_result(queue_reply(refused));
    }
    srv.file = file_address(name);
    srv.name = name[0];
    srv.file_type = file_type_from_name(name);
    srv.small_file = file_is_small(name) ? 1 : 0;
    srv.room = room;
    srv.offset = 0;
    srv.store_failed = 0;
    if (!passive) {
        srv.data_state = FTP_DATA_STOR_CONNECTING;
        return 0;
    }
    srv.data_state = FTP_DATA_STOR_RECEIVING;
    return sent_result(queue_reply(FTP_REPLY_DATA));
}

// ALLO: the size of the file the next STOR sends (lftp sends it by default).
int command_allo(const char *text)
{
    uint32_t n = 0;
    uint8_t digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
        if (n > 100000000)
            n = 100000000;  // larger than the file system anyway; kept from overflowing
        n = n * 10 + uint32_t(*text - '0');
    }
    if (digits == 0)
        return sent_result(queue_reply(FTP_REPLY_WHAT));
    srv.announced = n + 1;
    return sent_result(queue_reply(FTP_REPLY_COMMAND_OK));
}

int command_dele(const char *name)
{
    uint32_t address = file_address(name);
    uint32_t length = file_name_valid(name[0]) ? file_length(address) : 0;
    if (length == 0)
        return sent_result(queue_reply(FTP_REPLY_DENIED));
    if (in_the_way(erase_alone(address, length + FILE_HEADER_SIZE)))
        return sent_result(queue_reply(FTP_REPLY_IN_THE_WAY));
    return sent_result(queue_reply(FTP_REPLY_DELETED));
}

int command_size(const char *name)
{
    if (name[0] == '/')
        return sent_result(queue_reply(FTP_REPLY_DENIED));
    srv.offset = file_name_valid(name[0]) ? file_length(file_address(name)) : 0;
    return sent_result(queue_reply(FTP_REPLY_SIZE));
}

int command_retr(const char *name)
{
    bool passive = (srv.passive_flags & FTP_PASSIVE) != 0;
    uint32_t address = file_address(name);
    bool present = name[0] != '/' && file_name_valid(name[0]) && file_length(address) != 0;
    if (!present) {
        // Nothing will come on a passive data connection the client may have opened.
        if (passive || name[0] == '/')
            drop_data();
        return sent_result(queue_reply(FTP_REPLY_DENIED));
    }
    srv.file = address;
    srv.offset = 0;
    if (!passive) {
        if (uint8_t refused = data_connect(); refused != 0)
            return sent_result(queue_reply(refused));
        srv.data_state = FTP_DATA_RETR_CONNECTING;
        return 0;
    }
    // Clients wait for a preliminary reply before they read the data.
    bool sent = queue_reply(FTP_REPLY_DATA);
    if ((srv.passive_flags & FTP_DATA_CONNECTED) != 0) {
        send_reply(FTP_TRANSFER_FILE);
        srv.data_state = FTP_DATA_RETR_SENDING;
    } else {
        srv.data_state = FTP_DATA_RETR_CONNECTING;
    }
    return sent_result(sent);
}

// A line may come in pieces (a long one always does): its first bytes are kept until the
// segment with its end arrives, and only then is it a command, answered once. What follows
// the end in the same segment is not looked at. True when the line in srv.line is complete.
bool take_line(const uint8_t *data, uint16_t length)
{
    for (uint16_t i = 0; i < length; ++i) {
        uint8_t c = data[i];
        if (c == '\r' || c == '\n') {
            if (srv.line_received == 0)
                continue;  // the LF of a CR LF that came apart, or an empty line
            return true;
        }
        if (srv.line_received < FTP_LINE_SIZE - 2)
            srv.line[srv.line_received] = char(c);
        if (srv.line_received < 0xFFFF)
            ++srv.line_received;
    }
    return false;
}

void clear_line()
{
    mem_fill(srv.line, 0, FTP_LINE_SIZE);
    srv.line_received = 0;
}

// Nothing but the login is done before it. Clients ask for features (FEAT, AUTH TLS) before
// they log in and wait for the answer: without one they would never get to USER.
int refuse_before_login() { return sent_result(queue_reply(FTP_REPLY_WHAT)); }

void login_refused(int8_t socket)
{
    if (socket == srv.control_socket && srv.control_state == FTP_CTRL_WAIT_USER)
        queue_reply(FTP_REPLY_LOGIN_BAD);
}

int command(uint8_t *data, uint16_t length)
{
    // Not taken while a failed login waits for its answer: the client sends it again, and
    // a client that sends its next guess at once gains nothing.
    if (login_delay_pending(srv.control_socket))
        return TCP_APP_REJECT;
    if (!take_line(data, length))
        return 0;
    // Zero-padded: a parser reading past the line's end meets zeros.
    char line[FTP_LINE_SIZE];
    mem_copy(line, srv.line, FTP_LINE_SIZE);
    uint8_t n = uint8_t(srv.line_received < FTP_LINE_SIZE - 2 ? srv.line_received : FTP_LINE_SIZE - 2);
    clear_line();
    uint16_t w = 0;

    if (srv.control_state == FTP_CTRL_WAIT_USER) {
        if ((w = text_prefix_nocase(line, "USER ")) == 0)
            return refuse_before_login();
        uint8_t k = uint8_t(n - w);
        if (k > FTP_USER_SIZE)
            k = FTP_USER_SIZE;
        mem_copy(srv.user, line + w, k);
        srv.user_length = k;
        srv.control_state = FTP_CTRL_WAIT_PASS;
        return sent_result(queue_reply(FTP_REPLY_PASS));
    }
    if (srv.control_state == FTP_CTRL_WAIT_PASS) {
        if ((w = text_prefix_nocase(line, "PASS ")) == 0)
            return refuse_before_login();
        bool good = user_params != nullptr &&
                    login_matches(user_params->login_name, srv.user, srv.user_length) &&
                    login_matches(user_params->login_password, line + w, uint8_t(n - w));
        srv.control_state = good ? FTP_CTRL_LOGGED_IN : FTP_CTRL_WAIT_USER;
        if (good)
            return sent_result(queue_reply(FTP_REPLY_LOGGED_IN));
        // The refusal waits out the login delay; the commands after it wait with it.
        if (login_delay_defer(srv.control_socket, login_delay_failure(srv.client_ip, "FTP"),
                              login_refused))
            return 0;
        return sent_result(queue_reply(FTP_REPLY_LOGIN_BAD));
    }
    if (srv.control_state != FTP_CTRL_LOGGED_IN)
        return 0;

    if (text_prefix_nocase(line, "syst") != 0)
        return sent_result(queue_reply(FTP_REPLY_SYSTEM));
    if (text_prefix_nocase(line, "site") != 0)
        return sent_result(queue_reply(FTP_REPLY_DENIED));
    if (text_prefix_nocase(line, "PWD") != 0)
        return sent_result(queue_reply(FTP_REPLY_PWD));
    if (text_prefix_nocase(line, "PASV") != 0)
        return command_pasv();
    if (text_prefix_nocase(line, "noop") != 0)
        return sent_result(queue_reply(FTP_REPLY_COMMAND_OK));
    if (text_prefix_nocase(line, "CWD") != 0)
        return sent_result(queue_reply(FTP_REPLY_CWD));
    if (text_prefix_nocase(line, "TYPE ") != 0)
        return sent_result(queue_reply(FTP_REPLY_COMMAND_OK));
    if ((w = text_prefix_nocase(line, "PORT ")) != 0)
        return command_port(line + w);
    if (text_prefix_nocase(line, "LIST") != 0)
        return command_list(0);
    if (text_prefix_nocase(line, "NLST") != 0)
        return command_list(1);
    if ((w = text_prefix_nocase(line, "ALLO ")) != 0)
        return command_allo(argument(line, w));
    if ((w = text_prefix_nocase(line, "STOR ")) != 0)
        return command_stor(argument(line, w));
    if ((w = text_prefix_nocase(line, "DELE ")) != 0)
        return command_dele(argument(line, w));
    if ((w = text_prefix_nocase(line, "SIZE ")) != 0)
        return command_size(argument(line, w));
    if ((w = text_prefix_nocase(line, "RETR ")) != 0)
        return command_retr(argument(line, w));
    if (text_prefix_nocase(line, "QUIT") != 0)
        return sent_result(queue_reply(FTP_REPLY_BYE));
    return sent_result(queue_reply(FTP_REPLY_WHAT));
}

// ---- data connection ----

// The last frame of a transfer was acknowledged: the reply follows, the connection closes.
int transfer_done()
{
    queue_reply(FTP_REPLY_OK);
    srv.data_state = FTP_DATA_NONE;
    tcp_close(srv.data_socket);
    return TCP_APP_CLOSED;
}

int store_data(const uint8_t *data, uint16_t length)
{
    if (srv.store_failed != 0 || length == 0)
        return 0;
    if (srv.offset == 0) {
        // Someone else (an HTTP upload) holds the write state.
        if (file_write(srv.file, nullptr, 0, srv.small_file) != 0) {
            srv.store_failed = FTP_REPLY_DENIED;
            return 0;
        }
        // The old file of a small name goes now that the new one comes.
        const char name[2] = {srv.name, 0};
        if (in_the_way(file_prepare(name, true))) {
            srv.store_failed = FTP_REPLY_IN_THE_WAY;
            return 0;
        }
    }
    // Refused before it reaches the name's neighbours.
    if (length > srv.room - srv.offset) {
        abandon_store(FTP_REPLY_TOO_LARGE_ERASED);
        return 0;
    }
    uint32_t written = file_write(srv.file, data, length, srv.small_file);
    if (written != srv.offset + length) {
        if (written != 0)
            srv.offset = written;
        abandon_store(FTP_REPLY_DENIED);
        return 0;
    }
    srv.offset = written;
    return 0;
}

int store_closed()
{
    srv.data_state = FTP_DATA_NONE;
    uint32_t stored = 0;
    if (srv.store_failed == 0 && srv.offset != 0)
        stored = file_close(srv.file, &srv.file_type);
    if (stored == 0 || stored != srv.offset) {
        if (srv.store_failed == 0)
            srv.store_failed = FTP_REPLY_DENIED;
        return sent_result(queue_reply(srv.store_failed));
    }
    return sent_result(queue_reply(FTP_REPLY_OK));
}

}  // namespace

void ftp_reset_state()
{
    srv = stopped_server();
}

void ftp_start(uint16_t idle_timeout, uint8_t option)
{
    (void)option;
    if (srv.control_socket >= 0)
        return;
    if (srv.tx_buffer == nullptr)
        srv.tx_buffer = static_cast<uint8_t *>(heap_alloc(TX_BUFFER_SIZE));
    int8_t control = tcp_get_socket(CONTROL_TOS, idle_timeout, ftp_control_listener);
    if (control < 0)
        return;
    int8_t data = tcp_get_socket(DATA_TOS, FTP_DATA_IDLE_TIMEOUT, ftp_data_listener);
    if (data < 0) {
        tcp_release_socket(control);
        return;
    }
    srv.control_socket = control;
    srv.data_socket = data;
    srv.control_state = FTP_CTRL_IDLE;
    srv.data_state = FTP_DATA_NONE;
    srv.passive_flags = 0;
    srv.outstanding_reply = 0;
    srv.queued_reply = 0;
    tcp_listen(control, FTP_CONTROL_PORT, 0);
}

void ftp_stop()
{
    if (srv.control_socket < 0)
        return;
    if (srv.data_state == FTP_DATA_STOR_RECEIVING)
        abandon_store(FTP_REPLY_DENIED);
    tcp_release_socket(srv.control_socket);
    tcp_release_socket(srv.data_socket);
    srv.control_socket = -1;
    srv.data_socket = -1;
    srv.control_state = FTP_CTRL_IDLE;
    srv.data_state = FTP_DATA_NONE;
    srv.passive_flags = 0;
}

int ftp_control_listener(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    if (socket != srv.control_socket)
        return TCP_REFUSE;
    switch (event) {
    case TCP_EVENT_CONREQ:
        return srv.control_state == FTP_CTRL_IDLE ? 0 : TCP_REFUSE;  // one client at a time
    case TCP_EVENT_CONNECTED:
        mem_copy(srv.client_ip, pointer, 4);
        srv.port_valid = 0;
        srv.announced = 0;
        srv.control_state = FTP_CTRL_WAIT_USER;
        srv.data_state = FTP_DATA_NONE;
        srv.passive_flags = 0;
        srv.outstanding_reply = 0;
        srv.queued_reply = 0;
        clear_line();
        send_reply(FTP_REPLY_WELCOME);
        return 0;
    case TCP_EVENT_ACK:
        srv.outstanding_reply = 0;
        if (srv.data_state != FTP_DATA_LIST)
            return sent_result(send_reply(take_queued_reply()));
        return 0;
    case TCP_EVENT_REGENERATE:
        send_reply(FTP_REPEAT_REPLY);
        return 1;
    case TCP_EVENT_ABORT:
    case TCP_EVENT_CLOSED:
        // The client is gone: a half-stored file goes with it, and the next one may come.
        drop_data();
        srv.control_state = FTP_CTRL_IDLE;
        srv.outstanding_reply = 0;
        srv.queued_reply = 0;
        tcp_listen(srv.control_socket, FTP_CONTROL_PORT, 0);
        return 0;
    case TCP_EVENT_CLOSE:
        return 0;
    case TCP_EVENT_DATA:
        return command(pointer, value);
    case TCP_EVENT_PARTIAL_ACK:
        return 0;  // the rest of the reply is still to come
    default:
        return -1;
    }
}

int ftp_data_listener(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    if (socket != srv.data_socket)
        return TCP_REFUSE;
    tcp_reset_idle_timer(srv.control_socket);
    switch (event) {
    case TCP_EVENT_CONREQ:
        // Only the client of the control connection may open the passive data connection.
        if ((srv.passive_flags & FTP_PASSIVE) == 0 || srv.control_state != FTP_CTRL_LOGGED_IN ||
            mem_differs(pointer, srv.client_ip, 4) != 0)
            return TCP_REFUSE;
        return 0;
    case TCP_EVENT_CONNECTED:
        if ((srv.passive_flags & FTP_PASSIVE) != 0)
            srv.passive_flags |= FTP_DATA_CONNECTED;
        else
            queue_reply(FTP_REPLY_DATA);
        if (srv.data_state == FTP_DATA_LIST) {
            return start_listing();
        } else if (srv.data_state == FTP_DATA_STOR_CONNECTING) {
            srv.data_state = FTP_DATA_STOR_RECEIVING;
        } else if (srv.data_state == FTP_DATA_RETR_CONNECTING) {
            send_reply(FTP_TRANSFER_FILE);
            srv.data_state = FTP_DATA_RETR_SENDING;
        }
        return 0;
    case TCP_EVENT_DATA:
        if (srv.data_state == FTP_DATA_STOR_RECEIVING)
            return store_data(pointer, value);
        return 0;
    case TCP_EVENT_ACK: {
        uint8_t transfer = 0;
        if (srv.data_state == FTP_DATA_LIST) {
            transfer = FTP_TRANSFER_LIST;
        } else if (srv.data_state == FTP_DATA_RETR_SENDING) {
            srv.offset += srv.last_frame;
            transfer = FTP_TRANSFER_FILE;
        } else {
            return 0;
        }
        srv.data_transfer = transfer;
        uint16_t n = data_frame(transfer);
        if (n == 0)
            return transfer_done();
        return sent_result(went_out(tcp_send(srv.data_socket, srv.tx_buffer, n, TCP_PSH)));
    }
    case TCP_EVENT_REGENERATE:
        if (srv.data_transfer == FTP_TRANSFER_LIST && srv.listing_position != 0)
            srv.listing_position = uint8_t(srv.listing_position - FTP_LIST_LINES);
        if (srv.data_state == FTP_DATA_LIST || srv.data_state == FTP_DATA_RETR_SENDING)
            send_reply(FTP_REPEAT_DATA);
        return 1;
    case TCP_EVENT_CLOSED:
        srv.passive_flags = 0;
        if (srv.data_state == FTP_DATA_STOR_RECEIVING)
            return store_closed();
        if (srv.data_state == FTP_DATA_LIST || srv.data_state == FTP_DATA_RETR_SENDING ||
            srv.data_state == FTP_DATA_RETR_CONNECTING) {
            // The client ended the transfer before its end.
            srv.data_state = FTP_DATA_NONE;
            queue_reply(FTP_REPLY_DENIED);
            return 0;
        }
        send_reply(take_queued_reply());
        return 0;
    case TCP_EVENT_ABORT:
        if (srv.data_state != FTP_DATA_NONE) {
            if (srv.data_state == FTP_DATA_STOR_RECEIVING)
                abandon_store(FTP_REPLY_DENIED);
            srv.data_state = FTP_DATA_NONE;
            queue_reply(FTP_REPLY_DENIED);
        }
        srv.passive_flags = 0;
        return 0;
    case TCP_EVENT_CLOSE:
        // The client's FIN: the whole file is in. It is stored now, not when our own FIN is
        // acknowledged; if that acknowledgement is lost, the connection ends in an abort.
        if (srv.data_state == FTP_DATA_STOR_RECEIVING)
            store_closed();
        return 0;
    case TCP_EVENT_PARTIAL_ACK:
        return 0;
    default:
        return -1;
    }
}

uint16_t ftp_list_frame(uint8_t *out)
{
    uint16_t n = 0;
    uint8_t lines = 0;
    uint8_t entry = 0;
    uint32_t length = 0;
    uint8_t attribute = 0;
    for (uint32_t a = file_next(0, &length, &attribute, 1); a != 0 && lines < FTP_LIST_LINES;
         a = file_next(a, &length, &attribute, 1), ++entry) {
        if (entry < srv.listing_position)
            continue;
        if (n + LIST_LINE_ROOM > FTP_DATA_FRAME)
            break;
        n = uint16_t(n + list_line(out + n, a, length, attribute));
        ++lines;
    }
    // A list of names of nothing is empty.
    if (lines == 0 && srv.listing_position == 0 && srv.list_names == 0) {
        mem_copy(out, EMPTY_LISTING, sizeof EMPTY_LISTING - 1);
        n = sizeof EMPTY_LISTING - 1;
    }
    // Every frame moves the position by a whole frame, so that going back by one frame
    // rebuilds exactly the frame that was lost, the last one too.
    if (n != 0)
        srv.listing_position = uint8_t(srv.listing_position + FTP_LIST_LINES);
    return n;
}

bool ftp_parse_port(char *text)
{
    uint8_t address[4] = {0, 0, 0, 0};
    char *rest = ip_text_to_bin(text, address);
    if (rest == nullptr)
        return false;
    // The separator after the fourth number may have been the line's end.
    if (rest > text + text_length(text))
        return false;
    uint32_t p1 = 0;
    uint32_t p2 = 0;
    char *p = rest;
    uint8_t digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits)
        p1 = p1 * 10 + uint32_t(*p - '0');
    if (digits == 0 || digits > 3 || *p == 0)
        return false;
    ++p;
    digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits)
        p2 = p2 * 10 + uint32_t(*p - '0');
    if (digits == 0 || digits > 3 || p1 > 255 || p2 > 255)
        return false;
    uint16_t port = uint16_t(p1 * 256 + p2);
    // Data goes only to the client itself, and never to a service port: otherwise a PORT
    // command makes the device connect wherever the client likes (RFC 2577).
    if (mem_differs(address, "\0\0\0\0", 4) == 0 || mem_differs(address, srv.client_ip, 4) != 0 ||
        port < FIRST_CLIENT_PORT)
        return false;
    mem_copy(srv.data_address, address, 4);
    srv.data_port = port;
    return true;
}
