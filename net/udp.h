// UDP (RFC 768): four sockets, each with one listener called synchronously for every
// datagram received on its port. Datagrams for a port without a socket are answered with
// ICMP port unreachable unless they were broadcast.
#pragma once

#include <cstdint>

// Listener events.
constexpr uint8_t UDP_EVENT_RXDATA = 1;            // a datagram: remote IP and port are its source
constexpr uint8_t UDP_EVENT_PORT_UNREACHABLE = 2;  // a datagram we sent to remote port was refused

// Called for each event; the result is ignored. For UDP_EVENT_PORT_UNREACHABLE the data is
// null and `remote_ip` points at the device's own address.
using UdpListener = int (*)(int8_t socket, uint8_t event, const uint8_t *remote_ip,
                            uint16_t remote_port, uint8_t *data, uint16_t length);

constexpr uint8_t UDP_STATE_FREE = 0;
constexpr uint8_t UDP_STATE_ALLOCATED = 1;  // has a listener, not bound
constexpr uint8_t UDP_STATE_BOUND = 2;

constexpr uint8_t UDP_OPT_SEND_CHECKSUM = 0x01;   // checksum sent datagrams
constexpr uint8_t UDP_OPT_CHECK_CHECKSUM = 0x02;  // verify received ones that carry a checksum

struct UdpSocket {
    UdpListener listener;  // never null in a used socket
    uint8_t state;         // UDP_STATE_*
    uint8_t tos;           // as given at allocation; datagrams are sent with TOS 0
    uint16_t local_port;   // 0 until bound
    uint8_t options;       // UDP_OPT_*
};

constexpr uint8_t UDP_SOCKET_COUNT = 4;
constexpr uint16_t UDP_HEADER_LENGTH = 8;
constexpr uint16_t UDP_MAX_LENGTH = 1472;  // largest UDP length sent, header included

// Errors: int8 from the socket calls, their uint16 forms from udp_send.
constexpr int8_t UDP_NO_LISTENER = -11;
constexpr int8_t UDP_NO_SOCKET = -12;
constexpr int8_t UDP_INVALID_SOCKET = -13;
constexpr int8_t UDP_INVALID_PORT = -14;
constexpr int8_t UDP_INVALID_DESTINATION = -15;
constexpr int8_t UDP_INVALID_DEST_PORT = -16;
constexpr int8_t UDP_SOCKET_NOT_BOUND = -17;
constexpr int8_t UDP_NO_LOCAL_PORT = -18;
constexpr int8_t UDP_PORT_NOT_BOUND = -19;
constexpr int8_t UDP_NO_TABLE = -20;

// The socket table, taken from the heap by the first udp_get_socket; null before.
extern UdpSocket *udp_sockets;

// The first free socket, allocated with its listener; or an error.
int8_t udp_get_socket(uint8_t tos, UdpListener listener, uint8_t options);
int8_t udp_release_socket(int8_t socket);
// Binds an allocated socket to a non-zero local port. Input for a port goes to the
// lowest-numbered socket bound to it.
int8_t udp_bind(int8_t socket, uint16_t port);
// `buffer` holds 8 bytes of room for the UDP header, then `length` data bytes; data beyond
// a UDP length of UDP_MAX_LENGTH is not sent. Result: an error as uint16, or the ip_send
// result (IP_NOT_RESOLVED: `task` gets an ARP message whose param is the socket number).
uint16_t udp_send(int8_t socket, const uint8_t *destination, uint16_t destination_port,
                  uint8_t *buffer, uint16_t length, uint8_t task);
int8_t udp_find_socket(uint16_t port);
// A UDP datagram inside a datagram that ip_input accepted.
void udp_input(uint16_t ip_header_length, uint8_t *ip_header);
// ICMP port unreachable for a datagram sent from `local_port` to `remote_port`.
void udp_port_unreachable(uint16_t local_port, uint16_t remote_port);

void udp_reset_state();
