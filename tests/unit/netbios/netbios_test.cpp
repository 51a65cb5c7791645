/*
 * Builds NetBIOS name queries octet by octet, dispatches them to UDP port 137 as received frames
 * and checks which ones are answered and with what bytes. The path is name_octets(), then query(),
 * then answered(), which calls a query answered when the count of sent frames grows. The responder
 * is started once per test on the fixture's device_name buffer, so a test that rewrites the buffer
 * changes what the next query is matched against.
 */
#include "net/net_fixture.h"

#include "app/params.h"
#include "net/arp.h"
#include "net/netbios.h"
#include "net/udp.h"
#include "kernel/text.h"

#include <string>

namespace {

constexpr uint16_t QUERIER_PORT = 50123;

// The 16 octets of a NetBIOS name: the text, blanks to 15, then the suffix.
Bytes name_octets(const std::string &text, uint8_t suffix)
{
    // The text is not cut: more than 15 characters would give more than 16 octets, so callers pass
    // at most 15.
    Bytes b(text.begin(), text.end());
    while (b.size() < 15)
        b.push_back(' ');
    b.push_back(suffix);
    return b;
}

// A name query as nmblookup sends it (RFC 1002 4.2.12).
Bytes query(const Bytes &octets, uint8_t flags2 = 0x01, uint16_t type = 0x0020)
{
    // The layout the tests index into: a header in octets 0 to 11, the length 32 at 12, the
    // encoded name at 13 to 44, its end at 45, the type at 46 and the class at 48, 50 octets in
    // all.
    Bytes q = {0x12, 0x34, flags2, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, uint8_t(octets.size() * 2)};
    for (uint8_t o : octets) {
        // Each half octet becomes a letter from 'A' to 'P', so 'Q' (0x51) is sent as "FB".
        q.push_back(uint8_t('A' + (o >> 4)));
        q.push_back(uint8_t('A' + (o & 0x0F)));
    }
    q.insert(q.end(), {0, uint8_t(type >> 8), uint8_t(type), 0, 1});
    return q;
}

class Netbios : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        // With the peer's MAC address known beforehand, no ARP request is needed that answered()
        // would count as an answer.
        arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
        ASSERT_EQ(netbios_start(device_name), 0);
    }
    // The UDP data of every datagram the device sent since `from`.
    std::vector<SentFrame> answers(size_t from) const
    {
        return std::vector<SentFrame>(nic.sent.begin() + long(from), nic.sent.end());
    }
    bool answered(const Bytes &q, const Ip &to = DEVICE_IP)
    {
        size_t before = nic.sent.size();
        dispatch(udp_frame(QUERIER_PORT, 137, q, to));
        // Any frame counts, whatever it holds; only the first test looks at the contents.
        return nic.sent.size() != before;
    }
    // Mixed case, so that a match with an upper-case query shows that case is ignored.
    char device_name[21] = "Qalmore-7";
};

TEST_F(Netbios, a_query_for_the_device_name_is_answered_in_the_response_layout)
{
    Bytes q = query(name_octets("QALMORE-7", 0x00));
    ASSERT_TRUE(answered(q, SUBNET_BROADCAST));
    const Bytes &f = nic.sent.back().bytes;
    // By unicast to the querier's address and port.
    EXPECT_EQ(mac_at(f, 0), PEER_MAC);
    EXPECT_EQ(ip_at(f, 30), PEER_IP);
    EXPECT_EQ(be16_at(f, 34), 137);
    EXPECT_EQ(be16_at(f, 36), QUERIER_PORT);
    // 42 is 14 octets of Ethernet, 20 of IP and 8 of UDP header.
    Bytes r = slice(f, 42, f.size() - 42);
    ASSERT_GE(r.size(), 62u);
    // The UDP length counts its own 8 octets and the 62 of data: header 12, name 34, record 16.
    EXPECT_EQ(be16_at(f, 38), 8 + 62);
    // 0x85 is response, authoritative and the query's recursion bit; there is no question and one
    // answer.
    EXPECT_EQ(slice(r, 0, 12), (Bytes{0x12, 0x34, 0x85, 0x00, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(slice(r, 12, 34), slice(q, 12, 34));
    // Type and class, a lifetime of 0x00015180 (86400 seconds), 6 octets of data: flags of zero
    // and the device's address.
    EXPECT_EQ(slice(r, 46, 16), (Bytes{0x00, 0x20, 0x00, 0x01, 0x00, 0x01, 0x51, 0x80, 0x00, 0x06,
                                       0x00, 0x00, 192, 168, 0, 3}));
}

TEST_F(Netbios, only_the_device_name_with_the_workstation_suffix_matches)
{
    struct Case {
        const char *what;
        Bytes octets;
        bool answer;
    };
    Bytes zero_early = name_octets("QALMORE-7", 0x00);
    // Position 9 is the first one after the nine characters; blanks still follow the zero, so the
    // comparison has to end there.
    zero_early[9] = 0x00;
    const Case cases[] = {
        {"upper case", name_octets("QALMORE-7", 0x00), true},
        {"lower case", name_octets("qalmore-7", 0x00), true},
        {"mixed case", name_octets("qALmoRE-7", 0x00), true},
        {"ended by 0x00 before position 15", zero_early, true},
        {"suffix 0x20", name_octets("QALMORE-7", 0x20), false},
        {"suffix 0x1D", name_octets("QALMORE-7", 0x1D), false},
        {"a longer name", name_octets("QALMORE-7X", 0x00), false},
        {"a shorter name", name_octets("QALMORE-", 0x00), false},
        {"another name", name_octets("OTHER", 0x00), false},
        {"a blank name", name_octets("", 0x00), false},
        {"an empty name", Bytes(16, 0x00), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(answered(query(c.octets)), c.answer) << c.what;
}

TEST_F(Netbios, the_name_is_read_at_each_query)
{
    Bytes q = query(name_octets("NEWNAME", 0x00));
    EXPECT_FALSE(answered(q));
    text_copy(device_name, "newname");
    EXPECT_TRUE(answered(q));
    // The factory name has 16 characters, one more than a NetBIOS name holds.
    text_copy(device_name, "Qalmore Number 1");
    EXPECT_FALSE(answered(query(name_octets("QALMORE NUMBER ", 0x00))));
    EXPECT_FALSE(answered(query(name_octets("QALMORE NUMBER ", '1'))));
    // An empty device name must not match a query of nothing but blanks.
    device_name[0] = 0;
    EXPECT_FALSE(answered(query(name_octets("", 0x00))));
}

TEST_F(Netbios, anything_but_a_well_formed_name_query_gets_no_answer)
{
    struct Case {
        const char *what;
        Bytes datagram;
    };
    Bytes good = query(name_octets("QALMORE-7", 0x00));
    // Changes one octet of a copy, so each such case differs from an answered query in a single
    // place.
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes longer_name = query(name_octets("QALMORE-7", 0x00));
    // Only the length octet says 33; no octet is added.
    longer_name[12] = 33;
    Bytes with_scope = good;
    // Octet 45 ends the name; a value other than zero there announces another label.
    with_scope[45] = 3;
    // In the table, 0x29 is opcode 5 shifted left by 3 plus the recursion bit, and octets 5 and 49
    // are the low halves of the question count and the class.
    const Case cases[] = {
        {"a response", with(2, 0x85)},
        {"a registration (opcode 5)", with(2, 0x29)},
        {"two questions", with(5, 2)},
        {"no question", with(5, 0)},
        {"an encoded length of 33", longer_name},
        {"a scope after the name", with_scope},
        {"a node status query", query(name_octets("QALMORE-7", 0x00), 0x00, 0x0021)},
        {"class other than IN", with(49, 2)},
        {"one octet short of a query", slice(good, 0, 49)},
        {"only the header", slice(good, 0, 12)},
        {"no data", {}},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(answered(c.datagram)) << c.what;
}

TEST_F(Netbios, start_fails_without_a_free_socket)
{
    // Counts from 1 because SetUp already holds one socket for the responder.
    for (int i = 1; i < UDP_SOCKET_COUNT; ++i)
        ASSERT_GE(udp_get_socket(0, [](int8_t, uint8_t, const uint8_t *, uint16_t, uint8_t *,
                                       uint16_t) { return 0; }, 0), 0);
    EXPECT_EQ(netbios_start(device_name), -1);
}

}  // namespace
