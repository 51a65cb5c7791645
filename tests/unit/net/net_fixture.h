// Shared pieces of the network stack tests: a recording Ethernet driver, frame builders, a
// dispatcher shaped like the Ethernet task's, and a fixture with ARP running on the kernel.
#pragma once

#include "ref_checksum.h"

#include "firmware_fixture.h"
#include "kernel/task.h"

#include <array>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ip = std::array<uint8_t, 4>;

inline constexpr Mac DEVICE_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
inline constexpr Ip DEVICE_IP = {192, 168, 0, 3};
inline constexpr Ip DEVICE_MASK = {255, 255, 254, 0};
inline constexpr Ip GATEWAY_IP = {192, 168, 0, 1};
inline constexpr Ip SUBNET_BROADCAST = {192, 168, 1, 255};
inline constexpr Ip LIMITED_BROADCAST_IP = {255, 255, 255, 255};
inline constexpr Mac BROADCAST_MAC_ADDRESS = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr Mac PEER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
inline constexpr Ip PEER_IP = {192, 168, 0, 10};
inline constexpr Mac GATEWAY_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// One frame as the stack handed it to the driver: its bytes, the pieces it came in and the
// kernel tick at which it was sent.
struct SentFrame {
    Bytes bytes;
    int pieces;
    uint32_t tick;
};

struct TestNic {
    std::vector<SentFrame> sent;
    Bytes pending;
    int pending_pieces = 0;
    bool refuse = false;    // refuse every write, like a busy transmitter
    int writes_refused = 0;
};
extern TestNic nic;

// A frame builder for IPv4 datagrams; fields left alone make a valid datagram.
struct Ipv4 {
    Mac source_mac = PEER_MAC;
    Mac destination_mac = DEVICE_MAC;
    Ip source = PEER_IP;
    Ip destination = DEVICE_IP;
    uint8_t protocol = 1;
    uint8_t ttl = 64;
    uint16_t identification = 0x1234;
    uint16_t flags_fragment = 0;
    Bytes options;
    Bytes payload;
};


Bytes arp_frame(uint16_t operation, const Mac &sender_mac, const Ip &sender_ip,
                const Ip &target_ip, const Mac &target_mac = {},
                const Mac &destination = BROADCAST_MAC_ADDRESS);
Bytes ipv4_frame(const Ipv4 &d);
Bytes icmp_echo(uint8_t type, uint16_t identifier, uint16_t sequence, const Bytes &data);
// UDP header and data; the checksum covers the pseudo-header of the given addresses unless
// `with_checksum` is false (field 0).
Bytes udp_datagram(const Ip &source, const Ip &destination, uint16_t source_port,
                   uint16_t destination_port, const Bytes &data, bool with_checksum = true);
// A whole frame carrying a UDP datagram from the peer to `destination`.
Bytes udp_frame(uint16_t source_port, uint16_t destination_port, const Bytes &data,
                const Ip &destination = DEVICE_IP);

// Passes a frame to the stack as the Ethernet task does, in an exactly sized buffer.
void dispatch(Bytes frame);

// Accessors for frames the device sent.
inline uint16_t ethertype(const Bytes &f) { return uint16_t(f[12] << 8 | f[13]); }
Bytes slice(const Bytes &f, size_t offset, size_t length);
inline Mac mac_at(const Bytes &f, size_t offset)
{
    Mac m;
    for (size_t i = 0; i < 6; ++i)
        m[i] = f[offset + i];
    return m;
}
inline Ip ip_at(const Bytes &f, size_t offset)
{
    Ip a;
    for (size_t i = 0; i < 4; ++i)
        a[i] = f[offset + i];
    return a;
}
inline uint16_t be16_at(const Bytes &f, size_t offset)
{
    return uint16_t(f[offset] << 8 | f[offset + 1]);
}

// Messages waiting in a task's input queue, each as header and content.
std::vector<Bytes> take_messages(char letter);

class NetTest : public FirmwareTest {
protected:
    void SetUp() override;
    // The test NIC, the heap and the given tasks (ARP among them), with the device's
    // addresses; what SetUp does after the firmware reset, for fixtures with other tasks.
    static void start_stack(const TaskConfig *tasks, const uint8_t *start_list);
    // Advances kernel time tick by tick, running a scheduler pass after each tick.
    static void advance(uint32_t ticks);
    static uint32_t now();
};
