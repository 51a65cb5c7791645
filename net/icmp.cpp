// ICMP (RFC 792): echo replies built in place in the request's frame, the ping sender, and
// port-unreachable messages in both directions.
#include "kernel/bytes.h"
#include "kernel/drv.h"
#include "kernel/text.h"
#include "net/eth.h"
#include "net/ip.h"
#include "net/udp.h"

namespace {
constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_UNREACHABLE = 3;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr uint8_t ICMP_CODE_PORT_UNREACHABLE = 3;
constexpr uint16_t ICMP_HEADER_LENGTH = 8;
constexpr uint16_t ICMP_PING_LENGTH = 34;
}  // namespace

static void icmp_set_checksum(uint8_t *icmp, uint16_t length)
{
    put_be16(icmp + 2, 0);
    put_be16(icmp + 2, uint16_t(~ip_checksum(0, icmp, length)));
}

// Destination unreachable, port unreachable, for a UDP datagram we sent: the embedded header
// and the two port words after it must lie inside the message.
static void icmp_port_unreachable(const uint8_t *icmp, uint16_t length)
{
    if (length < ICMP_HEADER_LENGTH + IP_HEADER_LENGTH || icmp[17] != IP_PROTOCOL_UDP)
        return;
    uint16_t embedded_header = uint16_t((icmp[8] & 0x0F) * 4);
    const uint8_t *ports = icmp + ICMP_HEADER_LENGTH + embedded_header;
    if (ICMP_HEADER_LENGTH + embedded_header + 4 > length)
        return;
    udp_port_unreachable(get_be16(ports), get_be16(ports + 2));
}

void icmp_input(uint8_t *icmp, uint8_t *ip_header, uint16_t length)
{
    if (length < ICMP_HEADER_LENGTH || ip_checksum(0, icmp, length) != 0xFFFF)
        return;
    switch (icmp[0]) {
    case ICMP_ECHO_REQUEST:
        // Identifier, sequence number and data go back unchanged. Without an ARP entry for
        // the requester the reply is lost; the requester pings again.
        icmp[0] = ICMP_ECHO_REPLY;
        icmp_set_checksum(icmp, length);
        ip_send(ip_header + 12, IP_PROTOCOL_ICMP, 0, IP_DEFAULT_TTL, icmp, length, 0, 0);
        break;
    case ICMP_ECHO_REPLY: {
        // The identifier's first byte names the task that pinged, the sequence's its param.
        const uint8_t msg[MESSAGE_HEADER_LENGTH + 2] = {0, 0, icmp[4], 'i', 2, ICMP_PING_RESULT,
                                                        icmp[6]};
        drv_write(INTERNAL_ROUTE, msg, sizeof msg);
        break;
    }
    case ICMP_UNREACHABLE:
        if (icmp[1] == ICMP_CODE_PORT_UNREACHABLE)
            icmp_port_unreachable(icmp, length);
        break;
    default:
        break;
    }
}

int16_t icmp_ping(const uint8_t *destination, uint8_t ttl, uint8_t task, uint8_t param)
{
    uint8_t request[ICMP_PING_LENGTH] = {};
    request[0] = ICMP_ECHO_REQUEST;
    request[4] = task;
    request[6] = param;
    for (uint8_t i = 0; i < 26; ++i)
        request[ICMP_HEADER_LENGTH + i] = uint8_t('a' + i);
    icmp_set_checksum(request, sizeof request);
    return int16_t(ip_send(destination, IP_PROTOCOL_ICMP, 0, ttl, request, sizeof request, task,
                           param));
}

void icmp_send_unreachable(uint8_t *message, uint16_t length)
{
    icmp_set_checksum(message, length);
    ip_send(message + 20, IP_PROTOCOL_ICMP, 0, IP_DEFAULT_TTL, message, length, 0, 0);
}
