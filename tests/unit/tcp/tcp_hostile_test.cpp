// Segments whose lengths lie: every one is checked before use, and nothing is read or
// written outside the segment (the tests hand over exactly sized buffers; the sanitizer
// build catches any access beyond them).
#include <algorithm>
#include <random>

#include "tcp_fixture.h"

namespace {

using TcpHostileTest = TcpTest;

struct MssCase {
    const char *name;
    Bytes options;
    uint16_t mss;
};

const MssCase mss_cases[] = {
    {"none", {}, 512},
    {"plain", {0x02, 0x04, 0x05, 0xB4}, 1460},
    {"after_nops", {0x01, 0x01, 0x02, 0x04, 0x02, 0x18}, 536},
    {"after_window_scale_and_sack_permitted", {0x03, 0x03, 0x07, 0x04, 0x02, 0x02, 0x04, 0x01, 0x00}, 256},
    {"after_timestamps", {0x08, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 0x02, 0x04, 0x01, 0x00}, 256},
    {"last_one_counts", {0x02, 0x04, 0x01, 0x00, 0x02, 0x04, 0x02, 0x00}, 512},
    {"end_stops_the_walk", {0x00, 0x02, 0x04, 0x01, 0x00}, 512},
    {"unknown_kind_stops_the_walk", {0x05, 0x04, 0x00, 0x00, 0x02, 0x04, 0x01, 0x00}, 512},
    {"length_below_2_stops_the_walk", {0x03, 0x01, 0x02, 0x04, 0x01, 0x00}, 512},
    {"length_past_the_options", {0x02, 0x06, 0x01, 0x00}, 512},
    {"kind_without_length_byte", {0x01, 0x01, 0x01, 0x02}, 512},
    {"short_mss_value", {0x02, 0x03, 0x07}, 7},
};

TEST_F(TcpHostileTest, mss_options_are_walked_within_their_bytes)
{
    for (const MssCase &c : mss_cases) {
        SCOPED_TRACE(c.name);
        // Exactly sized, so that a read past the options is seen.
        Bytes options = c.options;
        EXPECT_EQ(tcp_parse_mss(options.empty() ? nullptr : options.data(),
                                uint16_t(options.size())),
                  c.mss);
    }
}

TEST_F(TcpHostileTest, an_mss_option_running_past_the_header_is_not_read_beyond_it)
{
    int8_t s = listener_on();
    Segment syn;
    syn.seq = 1;
    syn.flags = TCP_SYN;
    syn.options = {0x01, 0x01, 0x01, 0x02};  // the MSS kind in the last option byte
    syn.data = {0x04, 0x02, 0x00};            // ... and its "length and value" in the data
    deliver(syn);
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_RCVD);
    EXPECT_EQ(sock(s)->peer_mss, TCP_DEFAULT_PEER_MSS);
}

TEST_F(TcpHostileTest, a_data_offset_beyond_the_segment_or_below_20_is_dropped)
{
    int8_t s = accept_connection();
    for (uint8_t offset : {0x00, 0x40, 0x60, 0xF0}) {
        SCOPED_TRACE(int(offset));
        Segment d;
        d.seq = peer_seq;
        d.ack = device_seq;
        d.flags = TCP_ACK;
        d.data = {'x'};
        Bytes b = segment_bytes(d);  // 21 bytes
        b[12] = offset;
        fix_checksum(b);  // only the offset is wrong
        deliver_bytes(b, uint16_t(b.size()));
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sock(s)->rcv_nxt, peer_seq);
}

TEST_F(TcpHostileTest, a_segment_length_beyond_the_ip_datagram_is_dropped)
{
    int8_t s = accept_connection();
    Segment d;
    d.seq = peer_seq;
    d.ack = device_seq;
    d.flags = TCP_ACK;
    d.data = {'a', 'b', 'c', 'd'};
    Bytes b = segment_bytes(d);
    // The datagram says 10 octets fewer than the length handed over.
    Bytes datagram = ip_header(PEER_IP, DEVICE_IP, uint16_t(b.size() - 10));
    datagram.insert(datagram.end(), b.begin(), b.end() - 10);
    datagram.resize(datagram.size() + 10, 0);  // readable, but not part of the datagram
    tcp_input(datagram.data() + 20, datagram.data(), uint16_t(b.size()));
    // A datagram whose total length is below its header length.
    Bytes short_ip = ip_header(PEER_IP, DEVICE_IP, 0);
    short_ip[3] = 10;
    short_ip.insert(short_ip.end(), b.begin(), b.end());
    tcp_input(short_ip.data() + 20, short_ip.data(), uint16_t(b.size()));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sock(s)->rcv_nxt, peer_seq);
}

TEST_F(TcpHostileTest, segments_shorter_than_a_header_are_dropped)
{
    accept_connection();
    for (uint16_t n : {0, 1, 12, 19}) {
        Bytes b = segment_bytes(Segment{});
        b.resize(n);
        deliver_bytes(b, n);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(TcpHostileTest, mutated_and_truncated_segments_stay_inside_their_buffers)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        if (round % 300 == 0) {
            SetUp();
            accept_connection();
            listener_on(81);
        }
        Segment seg;
        seg.seq = peer_seq + uint32_t(rng() % 8);
        seg.ack = device_seq + uint32_t(rng() % 8) - 4;
        seg.flags = uint8_t(rng());
        seg.destination_port = rng() % 2 ? SERVER_PORT : 81;
        seg.options.resize(rng() % 12);
        for (auto &o : seg.options)
            o = uint8_t(rng() % 10);
        seg.data.resize(rng() % 40);
        for (auto &d : seg.data)
            d = uint8_t(rng());
        Bytes b = segment_bytes(seg);
        // Mutate any byte, the data offset included, and often cut the segment short; the
        // checksum is made right again so that the parser sees every mutation.
        int mutations = int(rng() % 3);
        for (int m = 0; m < mutations; ++m)
            b[rng() % b.size()] = uint8_t(rng());
        if (rng() % 4 == 0)
            b[12] = uint8_t(rng());
        if (rng() % 4 == 0)
            b.resize(rng() % (b.size() + 1));
        fix_checksum(b);
        deliver_bytes(b, uint16_t(b.size()));
        if (rng() % 10 == 0)
            seconds(1);
    }
    const uint8_t states[] = {TCP_STATE_FREE, TCP_STATE_ALLOCATED, TCP_STATE_CLOSED,
                              TCP_STATE_LISTEN, TCP_STATE_TIME_WAIT, TCP_STATE_SYN_RCVD,
                              TCP_STATE_SYN_SENT, TCP_STATE_FIN_WAIT_1, TCP_STATE_FIN_WAIT_2,
                              TCP_STATE_CLOSING, TCP_STATE_CLOSE_WAIT, TCP_STATE_LAST_ACK,
                              TCP_STATE_ESTABLISHED};
    for (int8_t n = 0; n <= TCP_RESET_SOCKET; ++n)
        EXPECT_NE(std::find(std::begin(states), std::end(states), sock(n)->state), std::end(states));
}

}  // namespace

// A SYN to a broadcast or multicast address must not open anything: RFC 1122 4.2.3.10.
// Other segments to such an address belong to no connection either.
TEST_F(TcpHostileTest, segments_to_broadcast_and_multicast_addresses_are_dropped_silently)
{
    struct Case {
        const char *name;
        Ip destination;
        uint8_t flags;
        uint16_t port;
    };
    const Case cases[] = {
        {"syn_to_the_subnet_broadcast", {192, 168, 1, 255}, TCP_SYN, SERVER_PORT},
        {"syn_to_the_limited_broadcast", {255, 255, 255, 255}, TCP_SYN, SERVER_PORT},
        {"syn_to_all_hosts", {224, 0, 0, 1}, TCP_SYN, SERVER_PORT},
        {"syn_to_a_multicast_group", {239, 1, 2, 3}, TCP_SYN, SERVER_PORT},
        {"ack_to_the_subnet_broadcast", {192, 168, 1, 255}, TCP_ACK, SERVER_PORT},
        {"syn_to_a_port_without_socket", {192, 168, 1, 255}, TCP_SYN, 81},
    };
    int8_t s = listener_on();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Segment seg;
        seg.seq = 77;
        seg.ack = 5;
        seg.flags = c.flags;
        seg.options = {0x02, 0x04, 0x05, 0xB4};
        seg.destination_port = c.port;
        Bytes segment = segment_bytes(seg, PEER_IP, c.destination);
        Bytes datagram = ip_header(PEER_IP, c.destination, uint16_t(segment.size()));
        datagram.insert(datagram.end(), segment.begin(), segment.end());
        tcp_input(datagram.data() + 20, datagram.data(), uint16_t(segment.size()));
        EXPECT_TRUE(sent().empty());  // no SYN+ACK, no RST
        EXPECT_EQ(count_of(TCP_EVENT_CONREQ), 0u);
        EXPECT_EQ(sock(s)->state, TCP_STATE_LISTEN);
    }
    // The same SYN to the device's own address opens a connection.
    Segment syn;
    syn.seq = 77;
    syn.flags = TCP_SYN;
    deliver(syn);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_RCVD);
}
