// The bridge finishing the TCP and UDP checksums that an offloading sender left undone.
#include "host/nic.h"
#include "ref_checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using Bytes = std::vector<uint8_t>;

// An Ethernet II / IPv4 frame from 192.168.0.1 to 192.168.0.3 carrying `segment` as
// `protocol`, its checksum field left as the segment has it.
Bytes ipv4_frame(uint8_t protocol, const Bytes &segment, uint16_t fragment = 0)
{
    Bytes f(14, 0);
    f[12] = 0x08;
    uint16_t total = uint16_t(20 + segment.size());
    Bytes ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1,
                uint8_t(fragment >> 8), uint8_t(fragment), 64, protocol, 0, 0,
                192, 168, 0, 1, 192, 168, 0, 3};
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), segment.begin(), segment.end());
    return f;
}

uint16_t pseudo_sum(uint8_t protocol, size_t length)
{
    Bytes pseudo = {192, 168, 0, 1, 192, 168, 0, 3, 0, protocol, uint8_t(length >> 8),
                    uint8_t(length)};
    return ref_sum(pseudo);
}

Bytes tcp_segment(const char *payload)
{
    Bytes s = {0x9c, 0x40, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0x40, 0x00,
               0, 0, 0, 0};
    for (const char *c = payload; *c != 0; ++c)
        s.push_back(uint8_t(*c));
    return s;
}

Bytes udp_segment(const char *payload)
{
    Bytes s = {0x04, 0x00, 0x00, 0x89, 0, 0, 0, 0};
    for (const char *c = payload; *c != 0; ++c)
        s.push_back(uint8_t(*c));
    s[5] = uint8_t(s.size());
    return s;
}

// What an offloading sender hands over: the field holds the pseudo-header's sum.
Bytes unfinished(uint8_t protocol, Bytes segment, size_t field)
{
    uint16_t p = pseudo_sum(protocol, segment.size());
    segment[field] = uint8_t(p >> 8);
    segment[field + 1] = uint8_t(p);
    return ipv4_frame(protocol, segment);
}

// The whole sum over pseudo-header and segment is 0xFFFF for a right checksum.
bool checksum_right(const Bytes &frame, uint8_t protocol)
{
    Bytes segment(frame.begin() + 34, frame.end());
    return ref_sum(segment, pseudo_sum(protocol, segment.size())) == 0xFFFF;
}
}  // namespace

TEST(NicChecksum, unfinished_tcp_and_udp_checksums_are_completed)
{
    struct Case {
        uint8_t protocol;
        Bytes segment;
        size_t field;
    };
    const Case cases[] = {
        {6, tcp_segment("GET / HTTP/1.0\r\n\r\n"), 16},
        {6, tcp_segment("odd"), 16},  // an odd length sums its last octet as a high byte
        {17, udp_segment("\x12\x34 a NetBIOS question"), 6},
    };
    for (const Case &c : cases) {
        Bytes frame = unfinished(c.protocol, c.segment, c.field);
        EXPECT_FALSE(checksum_right(frame, c.protocol));
        EXPECT_TRUE(nic_checksum_unfinished(frame.data(), uint32_t(frame.size())));
        EXPECT_TRUE(nic_complete_checksum(frame.data(), uint32_t(frame.size())));
        EXPECT_TRUE(checksum_right(frame, c.protocol)) << int(c.protocol);
        // Once finished it is no longer taken for unfinished.
        EXPECT_FALSE(nic_checksum_unfinished(frame.data(), uint32_t(frame.size())));
    }
}

TEST(NicChecksum, other_frames_are_left_as_they_are)
{
    Bytes right = unfinished(6, tcp_segment("hello"), 16);
    nic_complete_checksum(right.data(), uint32_t(right.size()));
    Bytes wrong = unfinished(6, tcp_segment("hello"), 16);
    wrong[34 + 16] ^= 0x01;  // neither finished nor the pseudo-header's sum: a bad frame
    Bytes fragment = unfinished(6, tcp_segment("hello"), 16);
    fragment[14 + 6] = 0x20;  // more fragments follow
    Bytes no_udp_checksum = ipv4_frame(17, udp_segment("x"));  // zero: none was sent
    Bytes icmp = ipv4_frame(1, Bytes(16, 0));
    Bytes arp = unfinished(6, tcp_segment("x"), 16);
    arp[13] = 0x06;
    Bytes ipv6_version = unfinished(6, tcp_segment("x"), 16);
    ipv6_version[14] = 0x65;
    for (const Bytes &frame : {right, wrong, fragment, no_udp_checksum, icmp, arp, ipv6_version}) {
        Bytes copy = frame;
        EXPECT_FALSE(nic_complete_checksum(copy.data(), uint32_t(copy.size())));
        EXPECT_EQ(copy, frame);
    }
}

// Lengths from the wire: a frame shorter than its IPv4 header says, or a header longer than
// the datagram, is never read or written past its end (the sanitizer build checks it).
TEST(NicChecksum, lengths_that_disagree_are_refused)
{
    Bytes frame = unfinished(6, tcp_segment("payload"), 16);
    for (uint32_t cut = 0; cut < frame.size(); ++cut) {
        Bytes shorter(frame.begin(), frame.begin() + cut);
        EXPECT_FALSE(nic_complete_checksum(shorter.data(), cut)) << cut;
    }
    Bytes long_header = frame;
    long_header[14] = 0x4F;  // 60 octets of header in a 47-octet datagram
    Bytes short_total = frame;
    short_total[16] = 0;
    short_total[17] = 30;  // too short for a TCP header after the IPv4 one
    for (Bytes bad : {long_header, short_total})
        EXPECT_FALSE(nic_complete_checksum(bad.data(), uint32_t(bad.size())));
    EXPECT_FALSE(nic_checksum_unfinished(nullptr, 100));
}
