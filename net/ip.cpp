// IPv4 input and output. Input checks only what the stack relies on, in a fixed order, so
// that counting and ARP learning see the datagrams they should; output builds a 34-byte
// Ethernet and IP header and writes it in front of the caller's payload.
#include "net/ip.h"

#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/text.h"
#include "net/arp.h"
#include "net/eth.h"

#include <cstring>

uint16_t ip_identification;

namespace {
constexpr uint16_t FRAME_HEADER_LENGTH = ETH_HEADER_LENGTH + IP_HEADER_LENGTH;
constexpr uint8_t IP_MAX_OPTIONS = 40;
constexpr uint8_t IP_FLAG_MORE_FRAGMENTS = 0x20;
const uint8_t LIMITED_BROADCAST[4] = {0xFF, 0xFF, 0xFF, 0xFF};
}  // namespace

void ip_reset_state() { ip_identification = 0; }

// The sum is taken over host-order words, eight bytes at a time, and swapped once at the
// end: the ones'-complement sum does not depend on byte order (RFC 1071, 2.B).
uint16_t ip_checksum(uint16_t initial, const uint8_t *data, uint16_t length)
{
    uint64_t wide = 0;
    uint16_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        wide += (w & 0xFFFFFFFFu) + (w >> 32);
    }
    for (; i + 1 < length; i += 2) {
        uint16_t w;
        std::memcpy(&w, data + i, 2);
        wide += w;
    }
    while ((wide >> 16) != 0)
        wide = (wide & 0xFFFF) + (wide >> 16);
    uint32_t sum = uint32_t(wide);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    sum = ((sum & 0xFF) << 8) | (sum >> 8);
#endif
    sum += initial;
    if (i < length)
        sum += uint32_t(data[i]) << 8;
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

bool ip_is_broadcast(const uint8_t *address, const uint8_t *mask)
{
    for (int i = 0; i < 4; ++i) {
        if ((address[i] | mask[i]) != 0xFF)
            return false;
    }
    return true;
}

// Not 0.0.0.0, a multicast or reserved address (224.0.0.0 and up, the limited broadcast
// among them), nor the broadcast address of our own subnet.
static bool source_is_unicast(const uint8_t *source)
{
    static const uint8_t zero[4] = {0, 0, 0, 0};
    if (mem_differs(source, zero, 4) == 0 || source[0] >= 224)
        return false;
    const uint8_t *own = network_params.ip_address;
    const uint8_t *mask = network_params.subnet_mask;
    for (int i = 0; i < 4; ++i) {
        if (((source[i] ^ own[i]) & mask[i]) != 0)
            return true;  // another network: its broadcast address is not known here
    }
    // Subnets of one or two addresses have no broadcast address (RFC 3021).
    bool has_broadcast = mask[0] != 0xFF || mask[1] != 0xFF || mask[2] != 0xFF || mask[3] < 0xFE;
    return !has_broadcast || !ip_is_broadcast(source, mask);
}

uint16_t ip_input(EthernetFrame *frame, uint16_t *total_length)
{
    const uint8_t *f = frame->data;
    const uint16_t frame_length = frame->length;
    if (f[13] != 0x00 || frame_length < FRAME_HEADER_LENGTH)
        return 0;
    const uint8_t *ip = f + ETH_HEADER_LENGTH;
    if ((ip[0] >> 4) != 4)
        return 0;
    const uint16_t total = get_be16(ip + 2);
    if (total > frame_length - ETH_HEADER_LENGTH)
        return 0;

    const uint8_t protocol = ip[9];
    const uint8_t *destination = ip + 16;
    bool own = mem_differs(destination, network_params.ip_address, 4) == 0 ||
               ip_is_broadcast(destination, network_params.subnet_mask);
    if (own) {
        eth_count_rx_protocol(protocol);
    } else {
        eth_count_rx_protocol(uint8_t(protocol | 0x80));
        // A ping sent to our MAC under another address is answered all the same.
        if (protocol != IP_PROTOCOL_ICMP || mem_differs(f, network_params.mac_address, 6) != 0)
            return 0;
    }

    const uint8_t options = uint8_t((ip[0] & 0x0F) * 4 - IP_HEADER_LENGTH);
    if (options > IP_MAX_OPTIONS || options > frame_length - FRAME_HEADER_LENGTH)
        return 0;
    const uint16_t header_length = uint16_t(IP_HEADER_LENGTH + options);
    // The payload length handed on is total minus header: a header longer than the datagram
    // would make it wrap.
    if (header_length > total)
        return 0;
    if (ip_checksum(0, ip, header_length) != 0xFFFF)
        return 0;
    // No host sends from such an address (RFC 1122 section 3.2.1.3); answering one would
    // make the device a reflector onto a whole network.
    if (!source_is_unicast(ip + 12))
        return 0;
    arp_learn(ip + 12, f + 6, ARP_FLAG_TEMPORARY);
    // Fragments are not reassembled. The offset is not examined, so a last fragment passes
    // as a whole datagram.
    if ((ip[6] & IP_FLAG_MORE_FRAGMENTS) != 0)
        return 0;
    *total_length = total;
    return header_length;
}

uint16_t ip_send(const uint8_t *destination, uint8_t protocol, uint8_t tos, uint8_t ttl,
                 const uint8_t *payload, uint16_t length, uint8_t task, uint8_t param)
{
    const ArpEntry *hop = arp_resolve(destination, task, param);
    if (hop == nullptr)
        return IP_NOT_RESOLVED;

    uint8_t header[FRAME_HEADER_LENGTH];
    mem_copy(header, hop->mac, 6);
    mem_copy(header + 6, network_params.mac_address, 6);
    put_be16(header + 12, ETHERTYPE_IPV4);
    uint8_t *ip = header + ETH_HEADER_LENGTH;
    ip[0] = 0x45;
    ip[1] = tos;
    put_be16(ip + 2, uint16_t(length + IP_HEADER_LENGTH));
    put_be16(ip + 4, ip_identification++);
    put_be16(ip + 6, 0x0000);
    ip[8] = ttl;
    ip[9] = protocol;
    put_be16(ip + 10, 0);
    mem_copy(ip + 12, network_params.ip_address, 4);
    mem_copy(ip + 16, destination, 4);
    put_be16(ip + 10, uint16_t(~ip_checksum(0, ip, IP_HEADER_LENGTH)));

    eth_count_tx_protocol(protocol);
    // The controller takes pieces only while the frame stays below its transmit buffer.
    // A payload it refused after the header would leave the header to go out alone as a
    // truncated datagram (an echo request of more than 1501 bytes asks for just that), so
    // a frame that cannot fit is refused whole.
    if (uint32_t(FRAME_HEADER_LENGTH) + length >= ETH_TX_BUFFER_SIZE)
        return 0;
    if (drv_write(eth_interface, header, sizeof header) == 0)
        return 0;
    if (length != 0)
        drv_write(eth_interface, payload, length);
    return drv_write(eth_interface, nullptr, 0);
}
