// The DHCP client on the test NIC: the tasks "ARP" and "DHCP", a sink "app" that keeps the
// client's events, a server at PEER_IP and builders for its replies.
#pragma once

#include "net/net_fixture.h"

#include <cstdint>
#include <vector>

inline constexpr Ip SERVER_IP = PEER_IP;
inline constexpr Mac SERVER_MAC = PEER_MAC;
inline constexpr Ip OFFERED_IP = {192, 168, 0, 77};
inline constexpr Ip ZERO_IP = {0, 0, 0, 0};

// One DHCP message the device sent, taken apart.
struct SentDhcp {
    Bytes frame;
    Bytes bootp;  // the 300 octets behind the UDP header
    uint32_t tick;
    uint8_t type;          // option 53
    std::vector<uint8_t> order;  // option codes in the order sent, without pad and end
    Bytes option(uint8_t code) const;
    Ip source() const { return ip_at(frame, 26); }
    Ip destination() const { return ip_at(frame, 30); }
};

// A server's reply; fields left alone make an answer to `to`'s last message.
struct Reply {
    uint8_t op = 2;
    Bytes xid = {};
    Mac chaddr = DEVICE_MAC;
    Ip yiaddr = OFFERED_IP;
    Bytes options;  // from octet 240 on, as they go on the wire
};

// Options as code, length, value.
Bytes opt(uint8_t code, const Bytes &value);
Bytes opt32(uint8_t code, uint32_t value);
Bytes opt_ip(uint8_t code, const Ip &ip);

class DhcpTest : public NetTest {
protected:
    void SetUp() override;
    // Every DHCP message the device has sent so far.
    static std::vector<SentDhcp> sent_dhcp();
    static SentDhcp last_dhcp();
    // The BOOTP message of a reply to the device's last message.
    static Bytes reply_bytes(Reply r);
    // Delivers a reply from the server, broadcast or to `destination`.
    static void deliver(const Reply &r, const Ip &destination = LIMITED_BROADCAST_IP);
    static void deliver_bootp(const Bytes &bootp, const Ip &destination = LIMITED_BROADCAST_IP,
                              const Ip &source = SERVER_IP);
    // The events the client sent to the application, in order.
    static std::vector<uint8_t> app_events();
    // Advances until the device has sent `count` more DHCP messages or `limit` ticks passed.
    static bool advance_until_sent(size_t count, uint32_t limit);

    // The standard OFFER and ACK (mask, router, DNS, lease, server; ACK with T1 and T2).
    static Bytes offer_options(uint32_t lease = 120);
    static Bytes ack_options(uint32_t lease, uint32_t t1, uint32_t t2);
    // From dhcp_start to bound with the given ACK options; the probe goes unanswered.
    void bind_with(const Bytes &ack);
    uint32_t bound_at = 0;  // the tick at which bind_with saw the device bound
};
