// Frames that lie about their lengths. Every frame is passed in a buffer of exactly its own
// size, so the sanitizer build reports any read or write outside it.
#include "net_fixture.h"

#include "net/arp.h"
#include "net/ip.h"
#include "net/udp.h"

#include <random>

namespace {

int listener_calls;
int count_calls(int8_t, uint8_t, const uint8_t *, uint16_t, uint8_t *data, uint16_t length)
{
    // Touch every byte handed over, so that a length beyond the frame is seen.
    volatile uint8_t sink = 0;
    for (uint16_t i = 0; data != nullptr && i < length; ++i)
        sink = uint8_t(sink + data[i]);
    ++listener_calls;
    return 0;
}

class Hostile : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        listener_calls = 0;
        int8_t s = udp_get_socket(0x10, count_calls, UDP_OPT_SEND_CHECKSUM | UDP_OPT_CHECK_CHECKSUM);
        udp_bind(s, 137);
        int8_t t = udp_get_socket(0x10, count_calls, UDP_OPT_SEND_CHECKSUM);
        udp_bind(t, 1025);
    }
};

std::vector<Bytes> seed_frames()
{
    std::vector<Bytes> seeds;
    seeds.push_back(arp_frame(1, PEER_MAC, PEER_IP, DEVICE_IP));
    seeds.push_back(arp_frame(2, PEER_MAC, PEER_IP, DEVICE_IP, DEVICE_MAC, DEVICE_MAC));
    Ipv4 echo;
    echo.options = {0x01, 0x01, 0x01, 0x00};
    echo.payload = icmp_echo(8, 0x0101, 0x0001, Bytes(40, 0x55));
    seeds.push_back(ipv4_frame(echo));
    Ipv4 reply;
    reply.payload = icmp_echo(0, uint16_t('m' << 8), 0x0100, Bytes(26, 0x61));
    seeds.push_back(ipv4_frame(reply));
    seeds.push_back(udp_frame(4000, 137, Bytes(50, 0x20)));
    seeds.push_back(udp_frame(4000, 1025, Bytes(9, 0x20)));
    seeds.push_back(udp_frame(4000, 9, Bytes(12, 0x20)));  // closed port
    Ipv4 quoted;
    quoted.source = DEVICE_IP;
    quoted.destination = PEER_IP;
    quoted.protocol = 17;
    quoted.payload = udp_datagram(DEVICE_IP, PEER_IP, 1025, 53, Bytes(4, 1));
    Bytes icmp = {3, 3, 0, 0, 0, 0, 0, 0};
    Bytes q = slice(ipv4_frame(quoted), 14, 28);
    icmp.insert(icmp.end(), q.begin(), q.end());
    uint16_t c = uint16_t(~ref_sum(icmp));
    icmp[2] = uint8_t(c >> 8);
    icmp[3] = uint8_t(c);
    Ipv4 unreachable;
    unreachable.payload = icmp;
    seeds.push_back(ipv4_frame(unreachable));
    return seeds;
}

// Makes a mutated frame's checksums right again, so that its lies pass the checksum tests.
void fix_checksums(Bytes &f)
{
    if (f.size() < 34 || ethertype(f) != 0x0800)
        return;
    size_t header_length = (f[14] & 0x0F) * 4u;
    if (header_length < 20 || 14 + header_length > f.size())
        return;
    f[24] = f[25] = 0;
    uint16_t c = uint16_t(~ref_sum(slice(f, 14, header_length)));
    f[24] = uint8_t(c >> 8);
    f[25] = uint8_t(c);
    size_t total = be16_at(f, 16);
    if (total < header_length || 14 + total > f.size())
        return;
    size_t payload = 14 + header_length;
    size_t length = total - header_length;
    if (f[23] == 1 && length >= 4) {
        f[payload + 2] = f[payload + 3] = 0;
        c = uint16_t(~ref_sum(slice(f, payload, length)));
        f[payload + 2] = uint8_t(c >> 8);
        f[payload + 3] = uint8_t(c);
    } else if (f[23] == 17 && length >= 8) {
        f[payload + 6] = f[payload + 7] = 0;  // no checksum: taken unchecked
    }
}

// What the device sends is always a whole frame whose IP length matches it.
void expect_well_formed(const std::vector<SentFrame> &sent)
{
    for (const SentFrame &s : sent) {
        ASSERT_GE(s.bytes.size(), 42u);
        ASSERT_LE(s.bytes.size(), 1514u);
        if (ethertype(s.bytes) == 0x0800) {
            EXPECT_EQ(be16_at(s.bytes, 16) + 14u, s.bytes.size());
            EXPECT_EQ(ref_sum(slice(s.bytes, 14, 20)), 0xFFFF);
        }
    }
}

TEST_F(Hostile, every_truncated_frame_is_dropped_unanswered)
{
    for (const Bytes &seed : seed_frames()) {
        for (size_t length = 0; length < seed.size(); ++length) {
            SCOPED_TRACE(testing::Message() << "ethertype " << ethertype(seed) << " length " << length);
            dispatch(slice(seed, 0, length));
            EXPECT_TRUE(nic.sent.empty());
            EXPECT_EQ(listener_calls, 0);
            EXPECT_TRUE(take_messages('m').empty());
        }
    }
    // The whole seeds still work, so the truncations were dropped for their length.
    for (const Bytes &seed : seed_frames())
        dispatch(seed);
    EXPECT_EQ(listener_calls, 3);  // two datagrams, one port unreachable
    EXPECT_EQ(take_messages('m').size(), 1u);
    EXPECT_EQ(nic.sent.size(), 3u);  // ARP reply, echo reply, port unreachable
}

TEST_F(Hostile, mutated_frames_stay_inside_their_buffers)
{
    std::mt19937 random(20240611);
    const std::vector<Bytes> seeds = seed_frames();
    // Offsets of the length and header-length fields, where lies do the most harm.
    const size_t hot[] = {12, 13, 14, 16, 17, 20, 34 + 4, 34 + 5, 34 + 8, 38, 39, 42, 43};
    for (int round = 0; round < 20000; ++round) {
        Bytes f = seeds[random() % seeds.size()];
        int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i) {
            size_t at = random() % 2 != 0 ? hot[random() % std::size(hot)] : random() % f.size();
            if (at < f.size())
                f[at] = uint8_t(random());
        }
        switch (random() % 4) {
        case 0:
            f.resize(random() % (f.size() + 1));
            break;
        case 1:
            f.resize(f.size() + random() % 32, uint8_t(random()));
            break;
        default:
            break;
        }
        if (random() % 2 != 0)
            fix_checksums(f);
        nic.sent.clear();
        dispatch(f);
        expect_well_formed(nic.sent);
        take_messages('m');
        if (HasFailure())
            FAIL() << "round " << round;
    }
}

}  // namespace
