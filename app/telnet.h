// Telnet server (RFC 854): one client at a time on one port, option negotiation for ECHO
// and BINARY (RFC 856, 857), command removal from the received data, echo or masked echo
// of what the client types, and output through the TCP buffered send.
#pragma once

#include <cstdint>

// The served application: the TCP events as this layer passes them on (CONREQ with the
// client's address, CONNECTED, ACK, DATA after command removal, CLOSE, CLOSED, ABORT). While
// the server echoes, DATA comes one character at a time (CR LF and CR NUL as one).
using TelnetApplication = int (*)(int8_t socket, uint8_t event, uint8_t *data, uint16_t length);

constexpr uint8_t TELNET_SERVICES = 1;

constexpr uint8_t TELNET_STATE_LISTENING = 0;
constexpr uint8_t TELNET_STATE_ACCEPTED = 1;
constexpr uint8_t TELNET_STATE_CONNECTED = 2;

constexpr uint16_t TELNET_ECHO = 0x0001;             // we echo received data
constexpr uint16_t TELNET_RAW = 0x0004;              // received data passes unprocessed
constexpr uint16_t TELNET_WILL_ECHO_SENT = 0x0010;   // our WILL ECHO awaits an answer
constexpr uint16_t TELNET_MASK = 0x0020;             // one '*' per character instead of the data
constexpr uint16_t TELNET_WONT_ECHO_SENT = 0x0040;   // our WONT ECHO awaits an answer
constexpr uint16_t TELNET_PEER_BINARY = 0x0080;      // the client's WILL BINARY was accepted
constexpr uint16_t TELNET_IAC_PENDING = 0x0100;      // the last segment ended with IAC
constexpr uint16_t TELNET_BINARY = 0x0400;           // binary output, set by the application
constexpr uint16_t TELNET_RAW_STRIP = 0x0800;        // remove commands even in raw mode

constexpr uint8_t TELNET_IAC = 0xFF;
constexpr uint8_t TELNET_WILL = 0xFB;
constexpr uint8_t TELNET_WONT = 0xFC;
constexpr uint8_t TELNET_DO = 0xFD;
constexpr uint8_t TELNET_DONT = 0xFE;
constexpr uint8_t TELNET_OPT_BINARY = 0;
constexpr uint8_t TELNET_OPT_ECHO = 1;

constexpr uint8_t TELNET_CMD_OFFER_ECHO = 0;
constexpr uint8_t TELNET_CMD_REFUSE_ECHO = 1;
constexpr uint8_t TELNET_CMD_MASK_ON = 2;
constexpr uint8_t TELNET_CMD_MASK_OFF = 3;
constexpr uint8_t TELNET_CMD_COOKED = 4;
constexpr uint8_t TELNET_CMD_RAW = 5;
constexpr uint8_t TELNET_CMD_STRIP_ON = 6;
constexpr uint8_t TELNET_CMD_STRIP_OFF = 7;
constexpr uint8_t TELNET_CMD_BINARY_ON = 8;
constexpr uint8_t TELNET_CMD_BINARY_OFF = 9;
constexpr uint8_t TELNET_CMD_RESET = 10;

struct TelnetService {
    TelnetApplication application;
    uint16_t flags;   // TELNET_ECHO ...
    uint16_t port;    // local TCP port
    uint16_t window;  // receive window for tcp_listen; 0 = the TCP default
    int8_t socket;    // -1 when the record is free
    uint8_t state;    // TELNET_STATE_*
    char task;        // woken when the client acknowledges output; 0 = none
};

// The service records, taken from the heap at the first telnet_start; null before.
extern TelnetService *telnet_services;

// Gets a socket and listens on `port`. The socket, or -1 when no record is free (the
// service already runs) or no socket could be had.
int8_t telnet_start(uint16_t port, uint16_t idle_timeout, uint16_t window, char task,
                    TelnetApplication application);
// Ends the service of `socket` at once, an open connection included.
void telnet_release(int8_t socket);
// TELNET_CMD_*: 1 for the two commands that send (offer and refuse echo), else 0.
int telnet_control(int8_t socket, uint8_t command);
// Whether outgoing 0xFF octets of `socket` must be doubled.
bool telnet_is_binary(int8_t socket);
// The TcpListener of the service's socket.
int telnet_listener(int8_t socket, uint8_t event, uint8_t *data, uint16_t length);

// Removes the Telnet commands from `data` in place and answers negotiations; returns the
// remaining length. `sent` is set when an answer was sent.
uint16_t telnet_strip_commands(TelnetService *service, uint8_t *data, uint16_t length, bool *sent);
// Answers one option command; false when the command is none of WILL, WONT, DO, DONT.
bool telnet_negotiate(TelnetService *service, uint8_t command, uint8_t option, bool *sent);
// IAC, command, option, sent raw through the buffered send.
uint16_t telnet_send_command(TelnetService *service, uint8_t command, uint8_t option);

void telnet_reset_state();
