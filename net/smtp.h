// The SMTP client (RFC 5321, with AUTH LOGIN of RFC 4954): one mail at a time over one TCP
// connection to port 25, one command per server reply, every text asked of the
// application's callback. The task "SMTP" only reports the 30 s time-out; everything else
// runs in the TCP listener.
#pragma once

#include <cstdint>

struct TaskEntry;

constexpr uint8_t SMTP_OPT_LOGIN = 0x01;  // log in with AUTH LOGIN before MAIL FROM

constexpr uint8_t SMTP_STATE_UNUSED = 0;
constexpr uint8_t SMTP_STATE_IDLE = 1;
constexpr uint8_t SMTP_STATE_CONNECT = 2;
constexpr uint8_t SMTP_STATE_CONNECTING = 3;
constexpr uint8_t SMTP_STATE_GREETING = 4;
constexpr uint8_t SMTP_STATE_EHLO = 5;
constexpr uint8_t SMTP_STATE_AUTH = 6;
constexpr uint8_t SMTP_STATE_USER = 7;
constexpr uint8_t SMTP_STATE_PASSWORD = 8;
constexpr uint8_t SMTP_STATE_MAIL_FROM = 9;
constexpr uint8_t SMTP_STATE_RCPT_TO = 10;
constexpr uint8_t SMTP_STATE_DATA = 11;
constexpr uint8_t SMTP_STATE_HEADER = 12;
constexpr uint8_t SMTP_STATE_BODY = 13;
constexpr uint8_t SMTP_STATE_END_OF_DATA = 14;
constexpr uint8_t SMTP_STATE_QUIT = 15;

// Requests of the client to the application's callback.
constexpr uint8_t SMTP_GET_DOMAIN = 1;
constexpr uint8_t SMTP_GET_SENDER = 2;
constexpr uint8_t SMTP_GET_RECIPIENT = 3;
constexpr uint8_t SMTP_GET_SUBJECT = 4;
constexpr uint8_t SMTP_GET_BODY = 5;
constexpr uint8_t SMTP_GET_USER = 6;
constexpr uint8_t SMTP_GET_PASSWORD = 7;
// Results, reported with a null pointer. SMTP_MAIL_DONE comes once per mail, when the
// server took it; an error ends the mail instead.
constexpr uint8_t SMTP_MAIL_DONE = 8;
constexpr uint8_t SMTP_ERROR_NO_ARP = 10;
constexpr uint8_t SMTP_ERROR_TIMEOUT = 11;       // 30 s without a step forward
constexpr uint8_t SMTP_ERROR_ABORTED = 12;       // reset, closed early, or a reply line too long
constexpr uint8_t SMTP_ERROR_LOGIN_FAILED = 13;  // 535 to the password
constexpr uint8_t SMTP_ERROR_NO_AUTH = 14;       // 501 to AUTH LOGIN
constexpr uint8_t SMTP_ERROR_RECIPIENT = 15;     // 550 to RCPT TO

constexpr uint16_t SMTP_PORT = 25;
constexpr uint16_t SMTP_TIMEOUT = 600;     // ticks: 30 s
constexpr uint16_t SMTP_BODY_CHUNK = 300;  // body octets per segment
constexpr uint16_t SMTP_LINE_MAX = 300;    // longest command or line the client sends
constexpr uint16_t SMTP_REPLY_LINE_MAX = 512;  // RFC 5321 section 4.5.3.1.5, CR LF included

// Gives the text the client asks for: a NUL-terminated text, except for SMTP_GET_BODY,
// where the u16 carries the body offset in and the count of octets available from it out
// (0: the body is complete). The user name and password end at their first character of
// 0x26 ('&') or below or of 0x80 or above, as they are stored.
using SmtpCallback = const char *(*)(uint8_t request, uint16_t *value);

// Starts sending one mail to `server`: 0 started, -1 no TCP socket, -2 a mail is being sent.
// The client holds a TCP socket only while a mail goes out and its connection closes.
int8_t smtp_send_mail(const uint8_t *server, uint8_t options, SmtpCallback callback);

// The TCP listener of the client's socket.
int smtp_listener(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value);

// Base64 (RFC 4648) of `text` up to its first character of 0x26 or below or of 0x80 or
// above, into `output` without a NUL; at most `room` octets are written (whole groups of
// 4). Result: the octets written.
uint16_t b64_encode(const char *text, char *output, uint16_t room);

// A reply code from its first three characters, the digits read as hexadecimal digits:
// "250" gives 0x250.
uint16_t smtp_reply_code(const uint8_t *text);

uint8_t smtp_state();
// The TCP socket the client holds, -1 when none.
int8_t smtp_socket();
// Read-only views for the host's monitor: the server of the mail being sent (or last
// sent), the code of the server's last reply (as smtp_reply_code gives it, 0 before one)
// and the body octets acknowledged.
const uint8_t *smtp_server();
uint16_t smtp_last_reply();
uint16_t smtp_body_acknowledged();

void smtp_task(TaskEntry *self);

void smtp_reset_state();
