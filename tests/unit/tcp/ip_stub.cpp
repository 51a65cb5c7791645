// Stand-in for IP output until it exists: the 34-byte Ethernet and IP header in front of
// the payload, written to the Ethernet interface in the stack's transmit pattern.
#include "app/params.h"
#include "kernel/drv.h"
#include "net/eth.h"
#include "net/ip.h"
#include "tcp_fixture.h"

bool ip_stub_unresolved = false;

uint16_t ip_checksum(uint16_t initial, const uint8_t *data, uint16_t length)
{
    Bytes b(data, data + length);
    return ref_sum(b, initial);
}

uint16_t ip_send(const uint8_t *destination, uint8_t protocol, uint8_t tos, uint8_t ttl,
                 const uint8_t *payload, uint16_t length, uint8_t, uint8_t)
{
    if (ip_stub_unresolved)
        return IP_NOT_RESOLVED;
    Ip source, to;
    for (int i = 0; i < 4; ++i) {
        source[i] = network_params.ip_address[i];
        to[i] = destination[i];
    }
    Bytes frame(12, 0);
    frame.push_back(0x08);
    frame.push_back(0x00);
    Bytes ip = ip_header(source, to, length);
    ip[1] = tos;
    ip[8] = ttl;
    ip[9] = protocol;
    frame.insert(frame.end(), ip.begin(), ip.end());
    if (drv_write(eth_interface, frame.data(), uint16_t(frame.size())) == 0)
        return 0;
    drv_write(eth_interface, payload, length);
    return drv_write(eth_interface, nullptr, 0);
}
