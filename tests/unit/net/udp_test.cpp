/*
 * Exercises the UDP sockets in both directions. Outgoing datagrams are sent with udp_send and read
 * back from nic.sent; incoming frames go through dispatch to the listener record, which logs them
 * in events. The set-up teaches ARP the peer's address, so a send to PEER_IP leaves at once while
 * other hosts must be resolved first. Checksums are verified by summing the data with the checksum
 * field included, which must give 0xFFFF.
 */
#include "net_fixture.h"

#include "app/params.h"
#include "net/arp.h"
#include "net/eth.h"
#include "net/ip.h"
#include "net/udp.h"

namespace {

struct Event {
    int8_t socket;
    uint8_t event;
    Ip remote_ip;
    uint16_t remote_port;
    // A copy, since the buffer dispatch builds is gone when it returns.
    Bytes data;
    // Tells a null pointer from an empty datagram, as both leave data empty.
    bool data_null;
};
std::vector<Event> events;

int record(int8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
           uint8_t *data, uint16_t length)
{
    Event e{socket, event, {remote_ip[0], remote_ip[1], remote_ip[2], remote_ip[3]},
            remote_port, {}, data == nullptr};
    if (data != nullptr)
        e.data.assign(data, data + length);
    events.push_back(e);
    return 0;
}

class Udp : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        events.clear();
        // This has to follow the base set-up, which creates the ARP table.
        arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    }
    // A bound socket with the options every user of UDP asks for.
    static int8_t bound(uint16_t port, uint8_t options = UDP_OPT_SEND_CHECKSUM | UDP_OPT_CHECK_CHECKSUM)
    {
        int8_t s = udp_get_socket(0x10, record, options);
        // EXPECT is used because ASSERT cannot return from a function with a result; a failure
        // here lets the test go on.
        EXPECT_GE(s, 0);
        EXPECT_EQ(udp_bind(s, port), s);
        return s;
    }
};

Bytes data_bytes(size_t n)
{
    Bytes b;
    // Gives 1, 8, 15 and so on, wrapping at 256, so shifted or missing bytes show up in a
    // comparison.
    for (size_t i = 0; i < n; ++i)
        b.push_back(uint8_t(i * 7 + 1));
    return b;
}

// Checks the UDP datagram in a frame the device sent and returns it (header and data).
Bytes sent_udp(const SentFrame &s)
{
    const Bytes &f = s.bytes;
    EXPECT_EQ(ethertype(f), 0x0800);
    EXPECT_EQ(f[23], 17);
    EXPECT_EQ(f[15], 0);       // sent with TOS 0 whatever the socket's
    EXPECT_EQ(f[22], 128);     // TTL
    // Offset 34 is 14 bytes of Ethernet plus a 20-byte IP header, so this holds only for frames
    // sent without IP options.
    return slice(f, 34, f.size() - 34);
}

// Partial sum to start ref_sum with. The order of the two addresses does not change it.
uint16_t pseudo_sum(const Ip &a, const Ip &b, uint16_t length)
{
    Bytes p(a.begin(), a.end());
    p.insert(p.end(), b.begin(), b.end());
    p.insert(p.end(), {0, 17, uint8_t(length >> 8), uint8_t(length)});
    return ref_sum(p);
}

TEST_F(Udp, every_error_result)
{
    auto send = [](int8_t s, const Ip &to, uint16_t port) {
        // The caller leaves 8 bytes in front of the data for the UDP header.
        uint8_t buffer[8 + 4] = {};
        return udp_send(s, to.data(), port, buffer, 4, 'a');
    };
    // Before any socket exists.
    EXPECT_EQ(udp_release_socket(0), UDP_INVALID_SOCKET);
    EXPECT_EQ(udp_bind(0, 68), UDP_INVALID_SOCKET);
    // udp_send returns its errors as unsigned 16-bit values: 0xFFF3 is -13.
    EXPECT_EQ(send(0, PEER_IP, 53), 0xFFF3);
    EXPECT_EQ(udp_find_socket(68), UDP_NO_TABLE);
    EXPECT_EQ(udp_get_socket(0x10, nullptr, 3), UDP_NO_LISTENER);

    int8_t s = udp_get_socket(0x10, record, 3);
    // Socket 0 shows that the refused call without a listener took up no slot.
    ASSERT_EQ(s, 0);
    EXPECT_EQ(udp_find_socket(68), UDP_PORT_NOT_BOUND);
    EXPECT_EQ(send(s, PEER_IP, 53), 0xFFEF);  // allocated, not bound
    // Valid numbers are 0 to 3, so 4 is the first one past the table.
    for (int8_t bad : {int8_t(-1), int8_t(4), int8_t(100)}) {
        EXPECT_EQ(udp_release_socket(bad), UDP_INVALID_SOCKET);
        EXPECT_EQ(udp_bind(bad, 68), UDP_INVALID_SOCKET);
        EXPECT_EQ(send(bad, PEER_IP, 53), 0xFFF3);
    }
    EXPECT_EQ(udp_bind(s, 0), UDP_INVALID_PORT);
    EXPECT_EQ(udp_bind(1, 68), UDP_INVALID_SOCKET);  // free: no listener to call
    ASSERT_EQ(udp_bind(s, 68), s);
    EXPECT_EQ(send(s, Ip{0, 0, 0, 0}, 53), 0xFFF1);
    EXPECT_EQ(send(s, PEER_IP, 0), 0xFFF0);
    udp_sockets[s].local_port = 0;  // bound without a port: unreachable through udp_bind
    EXPECT_EQ(send(s, PEER_IP, 53), 0xFFEE);
    EXPECT_TRUE(nic.sent.empty());
    EXPECT_EQ(eth_get_statistic(ETH_STAT_UDP_SENT), 0u);

    // Signed values as the socket calls return them.
    EXPECT_EQ(UDP_NO_LISTENER, -11);
    // As signed bytes, 0xED is -19 and 0xEC is -20.
    EXPECT_EQ(uint8_t(UDP_PORT_NOT_BOUND), 0xED);
    EXPECT_EQ(uint8_t(UDP_NO_TABLE), 0xEC);
}

TEST_F(Udp, fifth_socket_is_refused_until_one_is_released)
{
    for (int8_t i = 0; i < 4; ++i)
        EXPECT_EQ(udp_get_socket(0x10, record, 3), i);
    EXPECT_EQ(udp_get_socket(0x10, record, 3), UDP_NO_SOCKET);
    EXPECT_EQ(udp_release_socket(2), 2);
    EXPECT_EQ(udp_sockets[2].state, UDP_STATE_FREE);
    EXPECT_EQ(udp_get_socket(0x10, record, 3), 2);
}

TEST_F(Udp, sent_datagram_carries_ports_length_and_a_valid_checksum)
{
    int8_t s = bound(68);
    Bytes buffer(8, 0);
    Bytes data = data_bytes(31);
    buffer.insert(buffer.end(), data.begin(), data.end());
    // The result counts the whole frame: 14 Ethernet, 20 IP and 39 UDP bytes (8 of header, 31 of
    // data) make 73.
    EXPECT_EQ(udp_send(s, PEER_IP.data(), 67, buffer.data(), 31, 'D'), 14 + 20 + 39);
    ASSERT_EQ(nic.sent.size(), 1u);
    EXPECT_EQ(nic.sent[0].pieces, 2);
    Bytes u = sent_udp(nic.sent[0]);
    ASSERT_EQ(u.size(), 39u);
    EXPECT_EQ(be16_at(u, 0), 68);
    EXPECT_EQ(be16_at(u, 2), 67);
    EXPECT_EQ(be16_at(u, 4), 39);
    EXPECT_NE(be16_at(u, 6), 0);
    EXPECT_EQ(ref_sum(u, pseudo_sum(DEVICE_IP, PEER_IP, 39)), 0xFFFF);
    EXPECT_EQ(slice(u, 8, 31), data);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_UDP_SENT), 1u);
}

TEST_F(Udp, without_the_send_option_the_checksum_field_is_zero)
{
    int8_t s = bound(68, UDP_OPT_CHECK_CHECKSUM);
    uint8_t buffer[8 + 3] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    udp_send(s, PEER_IP.data(), 67, buffer, 3, 'D');
    ASSERT_EQ(nic.sent.size(), 1u);
    EXPECT_EQ(be16_at(sent_udp(nic.sent[0]), 6), 0);
}

TEST_F(Udp, computed_checksum_of_zero_goes_out_as_ffff)
{
    int8_t s = bound(68);
    // Two data bytes chosen so that the whole sum is 0xFFFF, whose complement is 0.
    Bytes header = {0, 68, 0, 67, 0, 10, 0, 0};
    // With these addresses and ports the partial sum is 0x820A, so the data word becomes 0x7DF5
    // and the two add up to 0xFFFF.
    uint16_t partial = ref_sum(header, pseudo_sum(DEVICE_IP, PEER_IP, 10));
    uint16_t word = uint16_t(~partial);
    Bytes buffer = header;
    buffer.insert(buffer.end(), {uint8_t(word >> 8), uint8_t(word)});
    ASSERT_EQ(ref_sum(buffer, pseudo_sum(DEVICE_IP, PEER_IP, 10)), 0xFFFF);
    buffer[5] = 0;  // length is written by udp_send

    udp_send(s, PEER_IP.data(), 67, buffer.data(), 2, 'D');
    ASSERT_EQ(nic.sent.size(), 1u);
    EXPECT_EQ(be16_at(sent_udp(nic.sent[0]), 6), 0xFFFF);
}

TEST_F(Udp, long_data_is_cut_to_a_udp_length_of_1472)
{
    int8_t s = bound(137);
    Bytes buffer(8, 0);
    Bytes data = data_bytes(2000);
    buffer.insert(buffer.end(), data.begin(), data.end());
    // Of the 2000 bytes, 1464 go out: with 8 of UDP header they make 1472, and with 20 of IP
    // header 1492. The other 536 are dropped, not sent in a second frame.
    EXPECT_EQ(udp_send(s, PEER_IP.data(), 137, buffer.data(), 2000, 'a'), 14 + 20 + 1472);
    ASSERT_EQ(nic.sent.size(), 1u);
    Bytes u = sent_udp(nic.sent[0]);
    ASSERT_EQ(u.size(), 1472u);
    EXPECT_EQ(be16_at(nic.sent[0].bytes, 16), 1492);  // IP total length
    EXPECT_EQ(be16_at(u, 4), 1472);
    EXPECT_EQ(slice(u, 8, 1464), slice(data, 0, 1464));
    EXPECT_EQ(ref_sum(u, pseudo_sum(DEVICE_IP, PEER_IP, 1472)), 0xFFFF);
}

TEST_F(Udp, unresolved_destination_tells_the_caller_with_the_socket_number)
{
    // Takes socket 0, so that the number expected in the message below is 1 and cannot be mistaken
    // for a zeroed byte.
    bound(67);
    int8_t s = bound(68);
    ASSERT_EQ(s, 1);
    const Ip other = {192, 168, 0, 99};
    uint8_t buffer[8 + 1] = {};
    EXPECT_EQ(udp_send(s, other.data(), 67, buffer, 1, 'a'), IP_NOT_RESOLVED);
    // An ARP reply giving the missing address; the tick after it lets the ARP task run.
    dispatch(arp_frame(2, PEER_MAC, other, DEVICE_IP, DEVICE_MAC, DEVICE_MAC));
    advance(1);
    // Task 'A' writes to 'a', the letter passed to udp_send, with 2 content bytes: the outcome and
    // the socket number.
    EXPECT_EQ(take_messages('a'), (std::vector<Bytes>{{0, 0, 'a', 'A', 2, ARP_RESOLVED, 1}}));
}

TEST_F(Udp, received_datagram_reaches_the_listener)
{
    int8_t s = bound(53);
    dispatch(udp_frame(4000, 53, data_bytes(5)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].socket, s);
    EXPECT_EQ(events[0].event, UDP_EVENT_RXDATA);
    EXPECT_EQ(events[0].remote_ip, PEER_IP);
    EXPECT_EQ(events[0].remote_port, 4000);
    EXPECT_EQ(events[0].data, data_bytes(5));
    EXPECT_TRUE(nic.sent.empty());
    EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_UDP), 1u);
}

TEST_F(Udp, input_goes_to_the_lowest_numbered_socket_bound_to_the_port)
{
    // Fills socket 0 with another port, so delivery to socket 1 proves that the port was matched.
    bound(999);
    int8_t first = bound(53);
    bound(53);
    dispatch(udp_frame(4000, 53, data_bytes(1)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].socket, first);
}

TEST_F(Udp, checksum_is_checked_only_when_asked_and_present)
{
    struct Case {
        const char *name;
        uint8_t options;
        bool with_checksum;
        bool spoil;
        bool delivered;
    };
    const Case cases[] = {
        {"good checksum", UDP_OPT_CHECK_CHECKSUM, true, false, true},
        {"bad checksum", UDP_OPT_CHECK_CHECKSUM, true, true, false},
        {"zero checksum field", UDP_OPT_CHECK_CHECKSUM, false, true, true},
        {"bad checksum, not checked", UDP_OPT_SEND_CHECKSUM, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs fresh sockets: one left on port 53 by the case before has a lower number
        // and would take the datagram with its old options.
        SetUp();
        bound(53, c.options);
        Ipv4 d;
        d.protocol = 17;
        d.payload = udp_datagram(PEER_IP, DEVICE_IP, 4000, 53, data_bytes(6), c.with_checksum);
        if (c.spoil)
            d.payload[9] ^= 0x10;  // a data byte
        dispatch(ipv4_frame(d));
        EXPECT_EQ(events.size(), c.delivered ? 1u : 0u);
        EXPECT_TRUE(nic.sent.empty());
    }
}

// Lengths from the wire that do not fit the datagram: dropped without an answer.
TEST_F(Udp, impossible_udp_lengths_are_dropped)
{
    struct Case {
        const char *name;
        uint16_t udp_length;
        size_t datagram_bytes;  // UDP bytes actually carried
    };
    const Case cases[] = {
        {"UDP length below 8", 7, 14},
        {"UDP length beyond the datagram", 15, 14},
        {"UDP length far beyond the datagram", 0xFFFF, 14},
        {"UDP header cut short", 8, 4},
    };
    bound(53);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The unbound port matters because a well-formed datagram to it would be answered with
        // port unreachable.
        for (uint16_t port : {uint16_t(53), uint16_t(54)}) {  // bound and unbound
            // Built without a checksum, so a drop cannot be put down to a checksum mismatch.
            Bytes u = udp_datagram(PEER_IP, DEVICE_IP, 4000, port, data_bytes(6), false);
            u[4] = uint8_t(c.udp_length >> 8);
            u[5] = uint8_t(c.udp_length);
            // Cut before ipv4_frame runs, so the IP total length agrees with the bytes carried and
            // only the UDP length is wrong.
            u.resize(c.datagram_bytes);
            Ipv4 d;
            d.protocol = 17;
            d.payload = u;
            dispatch(ipv4_frame(d));
        }
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(nic.sent.empty());
}

TEST_F(Udp, unicast_to_a_closed_port_is_answered_with_port_unreachable)
{
    bound(53);
    Ipv4 d;
    d.protocol = 17;
    // Four option bytes make the IP header 24 bytes long, so an answer that quoted a fixed 20
    // would fail.
    d.options = {0x01, 0x01, 0x01, 0x00};
    d.payload = udp_datagram(PEER_IP, DEVICE_IP, 4000, 54, data_bytes(30));
    Bytes frame = ipv4_frame(d);
    dispatch(frame);

    ASSERT_EQ(nic.sent.size(), 1u);
    Bytes icmp = slice(nic.sent[0].bytes, 34, nic.sent[0].bytes.size() - 34);
    EXPECT_EQ(nic.sent[0].bytes[23], 1);
    EXPECT_EQ(ip_at(nic.sent[0].bytes, 30), PEER_IP);
    // 8 bytes of ICMP header, 24 of quoted IP header and 8 of UDP make 40; the 30 data bytes are
    // not quoted.
    ASSERT_EQ(icmp.size(), 24u + 16u);
    EXPECT_EQ(slice(icmp, 0, 2), (Bytes{3, 3}));
    EXPECT_EQ(slice(icmp, 4, 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(slice(icmp, 8, 24), slice(frame, 14, 24));   // the IP header with its options
    EXPECT_EQ(slice(icmp, 32, 8), slice(frame, 38, 8));    // the first 8 UDP bytes
    EXPECT_EQ(ref_sum(icmp), 0xFFFF);
    EXPECT_TRUE(events.empty());
}

TEST_F(Udp, broadcast_to_a_closed_port_gets_no_answer)
{
    for (const Ip &to : {SUBNET_BROADCAST, LIMITED_BROADCAST_IP})
        dispatch(udp_frame(4000, 54, data_bytes(3), to));
    EXPECT_TRUE(nic.sent.empty());
    // Both frames were counted as UDP, so the silence is not due to an earlier drop.
    EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_UDP), 2u);
}

Bytes port_unreachable_frame(uint16_t our_port, uint16_t their_port, uint8_t embedded_ihl = 5)
{
    Ipv4 sent;  // the datagram we sent, as the peer quotes it
    sent.source = DEVICE_IP;
    sent.destination = PEER_IP;
    sent.protocol = 17;
    // embedded_ihl counts 32-bit words and must be at least 5; 6 adds four no-operation option
    // bytes.
    sent.options.assign((embedded_ihl - 5) * 4u, 0x01);
    sent.payload = udp_datagram(DEVICE_IP, PEER_IP, our_port, their_port, data_bytes(4));
    // Quotes the IP header and the 8-byte UDP header, which holds the ports: 28 bytes for 5 words,
    // 32 for 6.
    Bytes quoted = slice(ipv4_frame(sent), 14, embedded_ihl * 4u + 8);
    Bytes icmp = {3, 3, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    uint16_t c = uint16_t(~ref_sum(icmp));
    icmp[2] = uint8_t(c >> 8);
    icmp[3] = uint8_t(c);
    Ipv4 d;
    d.payload = icmp;
    return ipv4_frame(d);
}

TEST_F(Udp, port_unreachable_reaches_the_sending_socket)
{
    bound(53);
    int8_t s = bound(1025);
    // With 6 words the quoted ports start at byte 24 instead of 20, so the quoted header length
    // has to be honoured.
    for (uint8_t ihl : {uint8_t(5), uint8_t(6)}) {
        SCOPED_TRACE(int(ihl));
        events.clear();
        dispatch(port_unreachable_frame(1025, 5353, ihl));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].socket, s);
        EXPECT_EQ(events[0].event, UDP_EVENT_PORT_UNREACHABLE);
        EXPECT_EQ(events[0].remote_port, 5353);
        EXPECT_EQ(events[0].remote_ip, DEVICE_IP);
        EXPECT_TRUE(events[0].data_null);
    }
    events.clear();
    dispatch(port_unreachable_frame(1026, 5353));  // no socket on that port
    EXPECT_TRUE(events.empty());
    // An ICMP error must not be answered with another one, even when no socket matches.
    EXPECT_TRUE(nic.sent.empty());
}

TEST_F(Udp, port_unreachable_whose_quoted_header_overruns_the_message_is_ignored)
{
    // A socket that would match, so the missing event comes from the bad header length and not
    // from an unknown port.
    bound(1025);
    Bytes frame = port_unreachable_frame(1025, 5353);
    // Claim a 60-byte quoted header inside a message that carries 20 + 8 bytes.
    frame[34 + 8] = 0x4F;
    frame[34 + 2] = frame[34 + 3] = 0;
    Bytes icmp = slice(frame, 34, frame.size() - 34);
    // The ICMP checksum is made valid again, as the message could otherwise be dropped for that
    // reason alone.
    uint16_t c = uint16_t(~ref_sum(icmp));
    frame[36] = uint8_t(c >> 8);
    frame[37] = uint8_t(c);
    dispatch(frame);
    EXPECT_TRUE(events.empty());
}

}  // namespace
