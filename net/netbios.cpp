// NetBIOS name query responder (RFC 1002 4.2.12 and 4.2.13).
#include "net/netbios.h"

#include "app/file_type.h"
#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/text.h"
#include "net/udp.h"

namespace {
constexpr uint16_t NAME_LENGTH_AT = 12;
constexpr uint8_t ENCODED_LENGTH = 32;
constexpr uint8_t NAME_OCTETS = 16;
constexpr uint16_t TYPE_NB = 0x0020;
constexpr uint16_t CLASS_IN = 0x0001;

struct NetbiosState {
    const char *name;  // the device name of the user parameters
    int8_t socket;
};
NetbiosState netbios{nullptr, -1};
}  // namespace

void netbios_reset_state() { netbios = NetbiosState{nullptr, -1}; }

bool netbios_name_matches(const uint8_t *encoded, const char *device_name)
{
    // One octet more than a name holds, zero, so that the compare ends inside the buffer
    // whatever the device name's length.
    uint8_t decoded[NAME_OCTETS + 1] = {};
    for (uint8_t i = 0; i < NAME_OCTETS; ++i)
        decoded[i] = uint8_t((encoded[2 * i] - 'A') * 16 + (encoded[2 * i + 1] - 'A'));
    uint16_t at = text_prefix_nocase(reinterpret_cast<const char *>(decoded), device_name);
    // An empty name, or one that is not a prefix, matches nothing.
    if (at == 0)
        return false;
    for (; at < NAME_OCTETS; ++at) {
        if (decoded[at] == 0x00)
            return true;
        if (decoded[at] != ' ')
            return false;
    }
    return false;
}

int netbios_listener(int8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
                     uint8_t *data, uint16_t length)
{
    if (socket != netbios.socket || event != UDP_EVENT_RXDATA || data == nullptr ||
        length < NETBIOS_QUERY_LENGTH || netbios.name == nullptr)
        return 0;
    // A query: not a response, opcode 0, one question.
    if ((data[2] & 0xF8) != 0 || data[4] != 0 || data[5] != 1 ||
        data[NAME_LENGTH_AT] != ENCODED_LENGTH || data[NAME_LENGTH_AT + 1 + ENCODED_LENGTH] != 0)
        return 0;
    // Only an NB question in class IN gets an NB answer; a node status query is not one.
    if (get_be16(data + 46) != TYPE_NB || get_be16(data + 48) != CLASS_IN)
        return 0;
    if (!netbios_name_matches(data + NAME_LENGTH_AT + 1, netbios.name))
        return 0;

    // Built apart from the query, which is shorter than the response.
    uint8_t buffer[UDP_HEADER_LENGTH + NETBIOS_RESPONSE_LENGTH] = {};
    uint8_t *r = buffer + UDP_HEADER_LENGTH;
    r[0] = data[0];
    r[1] = data[1];
    r[2] = 0x85;  // response, authoritative, recursion desired
    r[3] = 0x00;
    put_be16(r + 6, 1);  // one answer
    mem_copy(r + NAME_LENGTH_AT, data + NAME_LENGTH_AT, 2 + ENCODED_LENGTH);
    put_be16(r + 46, TYPE_NB);
    put_be16(r + 48, CLASS_IN);
    put_be32(r + 50, NETBIOS_TTL);
    put_be16(r + 54, 6);
    put_be16(r + 56, 0x0000);  // unique name, B-node
    mem_copy(r + 58, network_params.ip_address, 4);
    return udp_send(socket, remote_ip, remote_port, buffer, NETBIOS_RESPONSE_LENGTH, 0) != 0;
}

int8_t netbios_start(const char *name)
{
    int8_t s = udp_get_socket(0x10, netbios_listener, UDP_OPT_SEND_CHECKSUM | UDP_OPT_CHECK_CHECKSUM);
    if (s < 0)
        return -1;
    netbios.socket = s;
    netbios.name = name;
    udp_bind(s, NETBIOS_NAME_PORT);
    return 0;
}
