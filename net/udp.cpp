// UDP sockets, output with the optional checksum, and input with the checksum check and
// port-unreachable answers (RFC 768, RFC 1122 4.1.3.1).
#include "net/udp.h"

#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/heap.h"
#include "kernel/text.h"
#include "net/eth.h"
#include "net/ip.h"

// Keeps a small table of UDP sockets and moves datagrams between it and the IP layer. A socket is
// allocated with a listener, then bound to a port; only a bound one can send or be found for
// input. Sending writes the header into the room at the front of the caller's buffer and hands the
// whole to ip_send. Input finds the socket by destination port and calls its listener directly, or
// answers with an ICMP message when no socket has the port. The table pointer stays null until the
// first allocation, so the lookups test it first.
UdpSocket *udp_sockets;

namespace {
constexpr uint16_t IP_MAX_HEADER_LENGTH = 60;
}

// Clears only the pointer: until udp_get_socket allocates a new table, every socket number is
// invalid and no port is found.
void udp_reset_state() { udp_sockets = nullptr; }

static bool valid_socket(int8_t socket)
{
    return udp_sockets != nullptr && socket >= 0 && socket < UDP_SOCKET_COUNT;
}

int8_t udp_get_socket(uint8_t tos, UdpListener listener, uint8_t options)
{
    if (listener == nullptr)
        return UDP_NO_LISTENER;
    if (udp_sockets == nullptr)
        udp_sockets = static_cast<UdpSocket *>(heap_alloc(UDP_SOCKET_COUNT * sizeof(UdpSocket)));
    for (int8_t i = 0; i < UDP_SOCKET_COUNT; ++i) {
        UdpSocket &s = udp_sockets[i];
        if (s.state != UDP_STATE_FREE)
            continue;
        s.listener = listener;
        s.state = UDP_STATE_ALLOCATED;
        s.tos = tos;
        s.local_port = 0;
        s.options = options;
        return i;
    }
    return UDP_NO_SOCKET;
}

int8_t udp_release_socket(int8_t socket)
{
    if (!valid_socket(socket))
        return UDP_INVALID_SOCKET;
    // The empty value has state 0, UDP_STATE_FREE, so the slot can be allocated again and port
    // lookups pass over it.
    udp_sockets[socket] = UdpSocket{};
    return socket;
}

int8_t udp_bind(int8_t socket, uint16_t port)
{
    // A free socket has no listener to call, so it cannot be bound.
    if (!valid_socket(socket) || udp_sockets[socket].state == UDP_STATE_FREE)
        return UDP_INVALID_SOCKET;
    if (port == 0)
        return UDP_INVALID_PORT;
    // Binding a socket that is already bound simply moves it to the new port.
    udp_sockets[socket].state = UDP_STATE_BOUND;
    udp_sockets[socket].local_port = port;
    return socket;
}

int8_t udp_find_socket(uint16_t port)
{
    // Both failure results are negative, so callers need only test for a value below 0.
    if (udp_sockets == nullptr)
        return UDP_NO_TABLE;
    for (int8_t i = 0; i < UDP_SOCKET_COUNT; ++i) {
        if (udp_sockets[i].state == UDP_STATE_BOUND && udp_sockets[i].local_port == port)
            return i;
    }
    return UDP_PORT_NOT_BOUND;
}

// The sum over the pseudo-header: the two addresses, protocol 17 and the UDP length.
static uint16_t pseudo_header_sum(const uint8_t *first, const uint8_t *second, uint16_t length)
{
    uint8_t rest[4] = {0x00, IP_PROTOCOL_UDP, 0, 0};
    put_be16(rest + 2, length);
    // Each partial sum seeds the next. The result is not complemented, so the caller can go on
    // adding the UDP header and data.
    uint16_t sum = ip_checksum(0, first, 4);
    sum = ip_checksum(sum, second, 4);
    return ip_checksum(sum, rest, sizeof rest);
}

uint16_t udp_send(int8_t socket, const uint8_t *destination, uint16_t destination_port,
                  uint8_t *buffer, uint16_t length, uint8_t task)
{
    const uint8_t zero_ip[4] = {0, 0, 0, 0};
    if (!valid_socket(socket))
        return uint16_t(UDP_INVALID_SOCKET);
    if (mem_differs(destination, zero_ip, 4) == 0)
        return uint16_t(UDP_INVALID_DESTINATION);
    if (destination_port == 0)
        return uint16_t(UDP_INVALID_DEST_PORT);
    // Added in 32 bits because length + 8 can exceed 65535. A length of 2000 gives 2008, cut to
    // 1472: the header and 1464 data bytes.
    uint32_t wanted = uint32_t(length) + UDP_HEADER_LENGTH;
    uint16_t udp_length = wanted > UDP_MAX_LENGTH ? UDP_MAX_LENGTH : uint16_t(wanted);
    const UdpSocket &s = udp_sockets[socket];
    if (s.state != UDP_STATE_BOUND)
        return uint16_t(UDP_SOCKET_NOT_BOUND);
    if (s.local_port == 0)
        return uint16_t(UDP_NO_LOCAL_PORT);

    put_be16(buffer, s.local_port);
    put_be16(buffer + 2, destination_port);
    put_be16(buffer + 4, udp_length);
    // The checksum field must be zero while the sum runs over the header, and stays zero when the
    // socket sends no checksum.
    put_be16(buffer + 6, 0);
    if ((s.options & UDP_OPT_SEND_CHECKSUM) != 0) {
        uint16_t sum = pseudo_header_sum(network_params.ip_address, destination, udp_length);
        uint16_t checksum = uint16_t(~ip_checksum(sum, buffer, udp_length));
        // 0 in the field means "no checksum" (RFC 768).
        put_be16(buffer + 6, checksum == 0 ? 0xFFFF : checksum);
    }
    return ip_send(destination, IP_PROTOCOL_UDP, 0, IP_DEFAULT_TTL, buffer, udp_length, task,
                   uint8_t(socket));
}

void udp_input(uint16_t ip_header_length, uint8_t *ip_header)
{
    const uint16_t total = get_be16(ip_header + 2);
    // ip_input guarantees the datagram lies in the frame; the UDP header must lie in it too.
    if (ip_header_length > IP_MAX_HEADER_LENGTH || total < ip_header_length + UDP_HEADER_LENGTH)
        return;
    uint8_t *udp = ip_header + ip_header_length;
    const uint16_t source_port = get_be16(udp);
    const uint16_t destination_port = get_be16(udp + 2);
    const uint16_t udp_length = get_be16(udp + 4);
    const uint16_t checksum = get_be16(udp + 6);
    // The UDP length may be shorter than the IP payload, and the excess is ignored. With a total
    // of 48 and a 20-byte IP header, 8 to 28 pass and 29 is dropped.
    if (udp_length < UDP_HEADER_LENGTH || udp_length > total - ip_header_length)
        return;

    int8_t socket = udp_find_socket(destination_port);
    if (socket < 0) {
        // No answer to broadcasts (RFC 1122 4.1.3.1).
        if (ip_is_broadcast(ip_header + 16, network_params.subnet_mask))
            return;
        // Type 3, code 3, then the offending IP header and its 8 UDP header bytes. The longest IP
        // header, 60 bytes, fills the array exactly: 8 + 60 + 8 = 76.
        uint8_t message[IP_MAX_HEADER_LENGTH + 16] = {3, 3, 0, 0, 0, 0, 0, 0};
        mem_copy(message + 8, ip_header, ip_header_length);
        mem_copy(message + 8 + ip_header_length, udp, UDP_HEADER_LENGTH);
        icmp_send_unreachable(message, uint16_t(ip_header_length + 16));
        return;
    }
    const UdpSocket &s = udp_sockets[socket];
    if ((s.options & UDP_OPT_CHECK_CHECKSUM) != 0 && checksum != 0) {
        // The sum includes the received checksum, so an intact datagram gives all ones: if the
        // rest sums to 0x1234, the field holds 0xEDCB and the total is 0xFFFF.
        uint16_t sum = pseudo_header_sum(ip_header + 12, ip_header + 16, udp_length);
        if (ip_checksum(sum, udp, udp_length) != 0xFFFF)
            return;
    }
    // The listener gets a pointer into the received datagram, not a copy. A datagram with only a
    // header is delivered with length 0.
    s.listener(socket, UDP_EVENT_RXDATA, ip_header + 12, source_port, udp + UDP_HEADER_LENGTH,
               uint16_t(udp_length - UDP_HEADER_LENGTH));
}

void udp_port_unreachable(uint16_t local_port, uint16_t remote_port)
{
    int8_t socket = udp_find_socket(local_port);
    if (socket < 0)
        return;
    udp_sockets[socket].listener(socket, UDP_EVENT_PORT_UNREACHABLE, network_params.ip_address,
                                 remote_port, nullptr, 0);
}
