/*
 * Drives the IPv4 and ICMP code with frames built field by field and compares what it sends with
 * separately built bytes and checksums. Received datagrams mostly enter as complete Ethernet
 * frames through dispatch; ip_input is called directly where its returned header length matters.
 * Sending depends on ARP, so tests first make the next hop known or check the unresolved result.
 * Identification numbers, counters and the ARP table carry over between the steps of a test, so
 * loops either reset the fixture or allow for running totals.
 */
#include "net_fixture.h"

#include "app/params.h"
#include "net/arp.h"
#include "net/eth.h"
#include "net/ip.h"
#include "net/udp.h"
#include "kernel/text.h"

#include <functional>

namespace {

class Ip4 : public NetTest {};

Bytes letters(size_t n)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(uint8_t('a' + i % 26));
    return b;
}

Ipv4 echo_request(const Bytes &data = letters(32))
{
    Ipv4 d;
    d.payload = icmp_echo(8, 0x4142, 0x0007, data);
    return d;
}

Ip host_unresolved() { return {192, 168, 0, 200}; }

// Looks at the first listed resolved entry alone, so it holds for tests in which the peer is the
// first address learned.
bool peer_learned()
{
    const uint8_t *p = arp_get_entry(1, 1);
    return Ip{p[0], p[1], p[2], p[3]} == PEER_IP;
}

// Checks a frame the device sent as an IP datagram to `to`, and returns its payload.
Bytes expect_datagram(const Bytes &f, uint8_t protocol, const Mac &to_mac, const Ip &to)
{
    EXPECT_GE(f.size(), 34u);
    if (f.size() < 34)
        return {};
    EXPECT_EQ(mac_at(f, 0), to_mac);
    EXPECT_EQ(mac_at(f, 6), DEVICE_MAC);
    EXPECT_EQ(ethertype(f), 0x0800);
    Bytes header = slice(f, 14, 20);
    EXPECT_EQ(header[0], 0x45);
    EXPECT_EQ(header[1], 0);  // TOS
    EXPECT_EQ(be16_at(header, 2), f.size() - 14);
    EXPECT_EQ(be16_at(header, 6), 0);  // no fragment flags
    EXPECT_EQ(header[8], IP_DEFAULT_TTL);
    EXPECT_EQ(header[9], protocol);
    EXPECT_EQ(ref_sum(header), 0xFFFF);
    EXPECT_EQ(ip_at(header, 12), DEVICE_IP);
    EXPECT_EQ(ip_at(header, 16), to);
    return slice(f, 34, f.size() - 34);
}

TEST(IpChecksum, sums_words_with_end_around_carry_and_pads_an_odd_byte)
{
    // The results are plain sums, not complemented. In the last case 0x1234 + 0xABCD = 0xBE01, the
    // odd byte counts as 0xEF00, and the total 0x1AD01 wraps its carry to give 0xAD02.
    struct Case {
        uint16_t initial;
        Bytes data;
        uint16_t expected;
    };
    const Case cases[] = {
        {0, {0x01, 0x02, 0x03}, 0x0402},
        {0, {}, 0x0000},
        {0, {0xFF}, 0xFF00},
        {0xFFFF, {0x00, 0x01}, 0x0001},
        {0x8000, {0x80, 0x00, 0x00, 0x05}, 0x0006},
        {0x1234, {0xAB, 0xCD, 0xEF}, 0xAD02},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_EQ(ip_checksum(c.initial, c.data.data(), uint16_t(c.data.size())), c.expected);
    }
    // Chaining over pieces split at an even offset equals one sum over the whole.
    Bytes whole = letters(1001);
    // The first piece must have an even length: an odd one would be padded in the middle of the
    // data and shift the byte pairs that follow.
    uint16_t chained = ip_checksum(ip_checksum(0, whole.data(), 500), whole.data() + 500, 501);
    EXPECT_EQ(chained, ref_sum(whole));
}

// Every length up to a long frame, from every alignment, with carries: the word-wise sum
// agrees with a plain sum of big-endian byte pairs.
TEST(IpChecksum, agrees_with_a_byte_pair_sum_at_every_length_and_alignment)
{
    Bytes data(1600);
    uint32_t x = 12345;
    for (uint8_t &b : data) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
        // The fixed start value gives the same data on each run.
        b = uint8_t(x >> 16);
    }
    Bytes ones(1600, 0xFF);
    for (const Bytes *source : {&data, &ones}) {
        for (size_t offset = 0; offset < 8; ++offset) {
            // Steps by one up to 40 to cover the short tails, then by 37, an odd step that
            // alternates even and odd lengths.
            for (size_t length = 0; length + offset <= 1514; length += (length < 40 ? 1 : 37)) {
                Bytes piece(source->begin() + long(offset),
                            source->begin() + long(offset + length));
                for (uint16_t initial : {uint16_t(0), uint16_t(0xFFFF), uint16_t(0x8001)}) {
                    ASSERT_EQ(ip_checksum(initial, source->data() + offset, uint16_t(length)),
                              ref_sum(piece, initial))
                        << "offset " << offset << " length " << length << " initial " << initial;
                }
            }
        }
    }
}

TEST(IpBroadcast, needs_every_host_bit_set)
{
    EXPECT_TRUE(ip_is_broadcast(SUBNET_BROADCAST.data(), DEVICE_MASK.data()));
    EXPECT_TRUE(ip_is_broadcast(LIMITED_BROADCAST_IP.data(), DEVICE_MASK.data()));
    const Ip not_quite = {192, 168, 1, 254};
    EXPECT_FALSE(ip_is_broadcast(not_quite.data(), DEVICE_MASK.data()));
    const Ip zero_mask = {0, 0, 0, 0};
    EXPECT_FALSE(ip_is_broadcast(SUBNET_BROADCAST.data(), zero_mask.data()));
    EXPECT_TRUE(ip_is_broadcast(LIMITED_BROADCAST_IP.data(), zero_mask.data()));
}

TEST_F(Ip4, echo_request_is_answered_with_the_same_identifier_sequence_and_data)
{
    Ipv4 request = echo_request();
    dispatch(ipv4_frame(request));
    ASSERT_EQ(nic.sent.size(), 1u);
    EXPECT_EQ(nic.sent[0].pieces, 2);  // headers, then the payload
    Bytes icmp = expect_datagram(nic.sent[0].bytes, 1, PEER_MAC, PEER_IP);
    Bytes expected = icmp_echo(0, 0x4142, 0x0007, letters(32));
    EXPECT_EQ(icmp, expected);

    EXPECT_EQ(eth_get_statistic(ETH_STAT_TOTAL_RX_FRAMES), 1u);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_ICMP), 1u);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_TOTAL_TX_FRAMES), 1u);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_ICMP_SENT), 1u);
}

TEST_F(Ip4, padding_of_a_short_frame_is_not_echoed)
{
    Bytes frame = ipv4_frame(echo_request({}));
    ASSERT_EQ(frame.size(), 42u);
    // An echo request without data is 42 bytes, padded here to 60. The reply must take its length
    // from the IP total length, 28, or the 0xEE bytes would come back.
    frame.resize(60, 0xEE);
    dispatch(frame);
    ASSERT_EQ(nic.sent.size(), 1u);
    EXPECT_EQ(nic.sent[0].bytes.size(), 42u);
    EXPECT_EQ(nic.sent[0].pieces, 2);
}

TEST_F(Ip4, header_options_are_skipped)
{
    Ipv4 request = echo_request();
    request.options = {0x01, 0x01, 0x01, 0x00};  // NOP NOP NOP EOL
    dispatch(ipv4_frame(request));
    ASSERT_EQ(nic.sent.size(), 1u);
    EXPECT_EQ(expect_datagram(nic.sent[0].bytes, 1, PEER_MAC, PEER_IP),
              icmp_echo(0, 0x4142, 0x0007, letters(32)));
}

TEST_F(Ip4, broadcast_pings_are_answered_from_the_device_address)
{
    for (const Ip &to : {SUBNET_BROADCAST, LIMITED_BROADCAST_IP}) {
        SCOPED_TRACE(testing::PrintToString(to));
        nic.sent.clear();
        Ipv4 request = echo_request();
        request.destination = to;
        request.destination_mac = BROADCAST_MAC_ADDRESS;
        dispatch(ipv4_frame(request));
        ASSERT_EQ(nic.sent.size(), 1u);
        expect_datagram(nic.sent[0].bytes, 1, PEER_MAC, PEER_IP);
    }
    EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_ICMP), 2u);
}

TEST_F(Ip4, foreign_address_on_the_device_mac_is_answered_for_icmp_only)
{
    const Ip other = {192, 168, 0, 77};
    Ipv4 request = echo_request();
    request.destination = other;
    dispatch(ipv4_frame(request));
    ASSERT_EQ(nic.sent.size(), 1u);
    expect_datagram(nic.sent[0].bytes, 1, PEER_MAC, PEER_IP);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_FOREIGN_RX_ICMP), 1u);

    dispatch(udp_frame(4000, 9, letters(4), other));  // no socket, yet no unreachable
    Bytes unicast = udp_frame(4000, 9, letters(4), other);
    // The first six bytes are the destination MAC, so this datagram is addressed to the device's
    // MAC but not to its IP address. It is counted as foreign and gets no port unreachable.
    for (size_t i = 0; i < 6; ++i)
        unicast[i] = DEVICE_MAC[i];
    dispatch(unicast);
    EXPECT_EQ(nic.sent.size(), 1u);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_FOREIGN_RX_UDP), 2u);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_UDP), 0u);

    request.destination_mac = PEER_MAC;  // someone else's ping, seen in passing
    dispatch(ipv4_frame(request));
    EXPECT_EQ(nic.sent.size(), 1u);
}

// Each case breaks one thing in a valid echo request. The checks run in a fixed order: what
// fails before classification is not counted, what fails before the checksum is not learned.
TEST_F(Ip4, input_checks_run_in_order)
{
    struct Case {
        const char *name;
        std::function<void(Bytes &)> spoil;
        bool counted;
        bool learned;
    };
    // Recomputes the header checksum after a change, so that the check meets the change itself and
    // not a wrong sum. When the claimed header runs past the frame, the field is left zero.
    auto refresh_checksum = [](Bytes &f) {
        size_t header_length = (f[14] & 0x0F) * 4u;
        f[24] = f[25] = 0;
        if (f.size() < 14 + header_length)
            return;
        uint16_t c = uint16_t(~ref_sum(slice(f, 14, header_length)));
        f[24] = uint8_t(c >> 8);
        f[25] = uint8_t(c);
    };
    // With 32 data bytes the datagram is 60 long, so adding one to byte 17 claims 61. 0x4F claims
    // a 60-byte header in a 50-byte datagram, and 0x46 claims 24 bytes in 22; both fail before the
    // checksum is looked at. The fragment case passes the checksum, so its sender is learned
    // although the datagram is refused.
    const Case cases[] = {
        {"EtherType 0x0801", [](Bytes &f) { f[13] = 0x01; }, false, false},
        {"frame shorter than an IP header", [](Bytes &f) { f.resize(33); }, false, false},
        {"version 6", [&](Bytes &f) { f[14] = 0x65; refresh_checksum(f); }, false, false},
        {"total length beyond the frame",
         [&](Bytes &f) { f[17] = uint8_t(f[17] + 1); refresh_checksum(f); }, false, false},
        {"IHL 4", [&](Bytes &f) { f[14] = 0x44; refresh_checksum(f); }, true, false},
        {"options beyond the frame", [](Bytes &f) { f[14] = 0x4F; f.resize(34 + 30); f[17] = 50; },
         true, false},
        {"header longer than the datagram",
         [&](Bytes &f) { f[14] = 0x46; f[16] = 0; f[17] = 22; refresh_checksum(f); }, true, false},
        {"bad header checksum", [](Bytes &f) { f[24] ^= 0x01; }, true, false},
        {"more fragments", [&](Bytes &f) { f[20] = 0x20; refresh_checksum(f); }, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Bytes frame = ipv4_frame(echo_request());
        c.spoil(frame);
        Bytes buffer = frame;
        EthernetFrame f{uint16_t(buffer.size()), buffer.data()};
        uint16_t total = 0xABCD;
        EXPECT_EQ(ip_input(&f, &total), 0);
        EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_ICMP), c.counted ? 1u : 0u);
        EXPECT_EQ(peer_learned(), c.learned);
        // Sends the same frame through the whole receive path to show that nothing answers it.
        // This comes after the counter check because the frame could be counted a second time.
        dispatch(frame);
        EXPECT_TRUE(nic.sent.empty());
        EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_CHECKSUM_ERRORS), 0u);
    }
}

TEST_F(Ip4, accepted_datagram_reports_header_and_total_length)
{
    Ipv4 request = echo_request(letters(10));
    request.options = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00};
    Bytes frame = ipv4_frame(request);
    frame.resize(frame.size() + 7, 0);  // Ethernet padding
    EthernetFrame f{uint16_t(frame.size()), frame.data()};
    uint16_t total = 0;
    // Eight option bytes make the header 28 long; 8 bytes of ICMP header and 10 of data add 18.
    // The seven padding bytes are in neither number.
    EXPECT_EQ(ip_input(&f, &total), 28);
    EXPECT_EQ(total, 28 + 18);
    EXPECT_TRUE(peer_learned());
}

TEST_F(Ip4, sender_on_another_subnet_is_not_learned_and_is_answered_through_the_gateway)
{
    arp_learn(GATEWAY_IP.data(), GATEWAY_MAC.data(), ARP_FLAG_TEMPORARY);
    Ipv4 request = echo_request();
    request.source = {10, 9, 8, 7};
    request.source_mac = GATEWAY_MAC;
    dispatch(ipv4_frame(request));
    ASSERT_EQ(nic.sent.size(), 1u);
    expect_datagram(nic.sent[0].bytes, 1, GATEWAY_MAC, request.source);
    EXPECT_EQ(arp_get_entry(2, 1)[0], 0);
}

TEST_F(Ip4, echo_reply_reaches_the_task_named_by_its_identifier)
{
    Ipv4 reply;
    reply.source = {10, 20, 30, 40};  // whatever its source
    // The high byte of the identifier names the task, and the high byte of the sequence number,
    // 0x2A, returns as the message's last byte. icmp_ping fills both fields the same way.
    reply.payload = icmp_echo(0, uint16_t('m' << 8), 0x2A00, letters(26));
    dispatch(ipv4_frame(reply));
    EXPECT_EQ(take_messages('m'), (std::vector<Bytes>{{0, 0, 'm', 'i', 2, ICMP_PING_RESULT, 0x2A}}));
    EXPECT_TRUE(nic.sent.empty());
}

TEST_F(Ip4, icmp_with_a_bad_checksum_is_ignored)
{
    Ipv4 request = echo_request();
    request.payload[2] ^= 0x40;
    dispatch(ipv4_frame(request));
    EXPECT_TRUE(nic.sent.empty());
}

TEST_F(Ip4, ping_sends_the_lower_case_alphabet_and_waits_for_arp_first)
{
    // An unresolved ping returns -1 and is not queued: once ARP_RESOLVED arrives, the caller has
    // to ping again.
    EXPECT_EQ(icmp_ping(PEER_IP.data(), 128, 'm', 0xFF), -1);
    ASSERT_EQ(nic.sent.size(), 1u);
    EXPECT_EQ(ethertype(nic.sent[0].bytes), 0x0806);
    dispatch(arp_frame(2, PEER_MAC, PEER_IP, DEVICE_IP, DEVICE_MAC, DEVICE_MAC));
    advance(1);
    EXPECT_EQ(take_messages('m'), (std::vector<Bytes>{{0, 0, 'm', 'A', 2, ARP_RESOLVED, 0xFF}}));

    // Returns the frame length: 34 bytes of Ethernet and IP headers, then 8 of ICMP header and 26
    // letters.
    EXPECT_EQ(icmp_ping(PEER_IP.data(), 128, 'm', 0xFF), 34 + 34);
    ASSERT_EQ(nic.sent.size(), 2u);
    Bytes icmp = expect_datagram(nic.sent[1].bytes, 1, PEER_MAC, PEER_IP);
    EXPECT_EQ(icmp, icmp_echo(8, uint16_t('m' << 8), 0xFF00, letters(26)));
}

TEST_F(Ip4, identification_counts_across_protocols)
{
    arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    auto handler = [](int8_t, uint8_t, const uint8_t *, uint16_t, uint8_t *, uint16_t) { return 0; };
    int8_t s = udp_get_socket(0x10, handler, 0x03);
    ASSERT_EQ(udp_bind(s, 5000), s);
    uint8_t buffer[8 + 4] = {};

    // Fails for want of a MAC and takes no number, so the ping after it still gets 0; the UDP
    // datagram, the echo reply and protocol 99 take 1, 2 and 3.
    EXPECT_EQ(ip_send(host_unresolved().data(), 17, 0, 128, buffer, 4, 0, 0), IP_NOT_RESOLVED);
    icmp_ping(PEER_IP.data(), 128, 'm', 1);
    udp_send(s, PEER_IP.data(), 7, buffer, 4, 'a');
    dispatch(ipv4_frame(echo_request()));
    ip_send(PEER_IP.data(), 99, 0, 128, buffer, 4, 0, 0);
    ASSERT_EQ(nic.sent.size(), 5u);  // the ARP request among them
    std::vector<uint16_t> ids;
    for (const SentFrame &f : nic.sent) {
        if (ethertype(f.bytes) == 0x0800)
            ids.push_back(be16_at(f.bytes, 18));
    }
    EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(ip_identification, 4);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_TOTAL_TX_FRAMES), 5u);  // other protocols count too
}

TEST_F(Ip4, refused_header_sends_nothing_more_and_returns_zero)
{
    arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    nic.refuse = true;
    // Zero means the card refused the frame, while -1 means the address was unresolved. One
    // refused write shows that the payload isn't offered after the header fails.
    EXPECT_EQ(icmp_ping(PEER_IP.data(), 128, 'm', 1), 0);
    EXPECT_EQ(nic.writes_refused, 1);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_ICMP_SENT), 1u);  // counted before the write
}

TEST_F(Ip4, unresolved_destination_sends_nothing_and_takes_no_identification)
{
    // The last two arguments reach ARP as the task to notify and its value, and come back in the
    // failure message. Resolution is checked before the counter and the identification move, so
    // both stay at zero; a refused frame, by contrast, has already been counted.
    EXPECT_EQ(ip_send(PEER_IP.data(), 17, 0, 128, nullptr, 0, 'a', 2), IP_NOT_RESOLVED);
    EXPECT_EQ(ip_identification, 0);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_UDP_SENT), 0u);
    advance(40);
    EXPECT_EQ(take_messages('a'), (std::vector<Bytes>{{0, 0, 'a', 'A', 2, ARP_RESOLUTION_FAILED, 2}}));
}

}  // namespace

namespace {

struct SourceCase {
    const char *name;
    Ip source;
    bool answered;
};

// The device holds 192.168.0.3/23: its subnet's broadcast address is 192.168.1.255.
const SourceCase source_cases[] = {
    {"limited_broadcast", {255, 255, 255, 255}, false},
    {"zero", {0, 0, 0, 0}, false},
    {"subnet_broadcast", {192, 168, 1, 255}, false},
    {"multicast_low", {224, 0, 0, 1}, false},
    {"multicast_high", {239, 255, 255, 250}, false},
    {"reserved", {240, 0, 0, 1}, false},
    {"host_ending_in_255_inside_the_subnet", {192, 168, 0, 255}, true},
    {"host_of_another_network_ending_in_255", {10, 0, 1, 255}, true},
    {"ordinary_peer", {192, 168, 0, 10}, true},
};

TEST_F(Ip4, datagrams_from_broadcast_multicast_or_zero_sources_are_dropped)
{
    for (const SourceCase &c : source_cases) {
        SCOPED_TRACE(c.name);
        nic.sent.clear();
        arp_learn(c.source.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
        Ipv4 request = echo_request();
        request.source = c.source;
        dispatch(ipv4_frame(request));
        EXPECT_EQ(nic.sent.size(), c.answered ? 1u : 0u);
    }
}

TEST_F(Ip4, a_subnet_of_two_addresses_has_no_broadcast_source_to_drop)
{
    const uint8_t pair_mask[4] = {255, 255, 255, 254};
    mem_copy(network_params.subnet_mask, pair_mask, 4);
    const uint8_t own[4] = {10, 0, 0, 2};
    mem_copy(network_params.ip_address, own, 4);
    const Ip partner = {10, 0, 0, 3};
    // Comes after the new address and mask are in place, because arp_learn skips addresses outside
    // the device's subnet.
    arp_learn(partner.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    Ipv4 request = echo_request();
    request.source = partner;
    request.destination = {10, 0, 0, 2};
    dispatch(ipv4_frame(request));
    EXPECT_EQ(nic.sent.size(), 1u);
}

}  // namespace
