/*
 * Exercises address resolution against a simulated network card and clock: tests resolve or learn
 * addresses, feed in frames, move time on, and then look at sent frames, task messages, counters
 * and the table itself. Resolving an unknown address returns null and starts a request; the answer
 * or the failure comes later as a message to the asking task. Entry 0 of the table holds the
 * limited broadcast address, so dynamic entries start at 1. Expected ages and send times depend on
 * the exact ticks advanced.
 */
#include "net_fixture.h"

#include "app/params.h"
#include "net/arp.h"
#include "net/eth.h"

namespace {

class Arp : public NetTest {};

Ip host(uint8_t last) { return {192, 168, 0, last}; }
Mac host_mac(uint8_t last) { return {0x02, 0x00, 0x00, 0x00, 0x01, last}; }

// Finds an address among the dynamic entries whatever its state, so resolving entries match as
// well as resolved ones. Flags of zero mark a free entry, whose address bytes are ignored. Returns
// null when nothing matches.
ArpEntry *entry_for(const Ip &ip)
{
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
        ArpEntry &e = arp_table[i];
        if (e.flags != 0 && Ip{e.ip[0], e.ip[1], e.ip[2], e.ip[3]} == ip)
            return &e;
    }
    return nullptr;
}

Mac mac_of(const ArpEntry *e)
{
    return {e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4], e->mac[5]};
}

// Checks a whole broadcast request: 14 bytes of Ethernet header and 28 of ARP make 42. A failed
// size ASSERT leaves this helper alone, and the calling test goes on.
void expect_request_for(const SentFrame &s, const Ip &target)
{
    const Bytes &f = s.bytes;
    ASSERT_EQ(f.size(), 42u);
    EXPECT_EQ(mac_at(f, 0), BROADCAST_MAC_ADDRESS);
    EXPECT_EQ(mac_at(f, 6), DEVICE_MAC);
    EXPECT_EQ(slice(f, 12, 10), (Bytes{0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01}));
    EXPECT_EQ(mac_at(f, 22), DEVICE_MAC);
    EXPECT_EQ(ip_at(f, 28), DEVICE_IP);
    EXPECT_EQ(mac_at(f, 32), (Mac{}));
    EXPECT_EQ(ip_at(f, 38), target);
}

void reply_from(const Ip &ip, const Mac &mac)
{
    dispatch(arp_frame(2, mac, ip, DEVICE_IP, DEVICE_MAC, DEVICE_MAC));
}

TEST_F(Arp, limited_broadcast_resolves_at_once_and_sends_nothing)
{
    EXPECT_EQ(arp_resolve(LIMITED_BROADCAST_IP.data(), 'T', 1), &arp_table[0]);
    EXPECT_EQ(mac_of(&arp_table[0]), BROADCAST_MAC_ADDRESS);
    EXPECT_TRUE(nic.sent.empty());
}

TEST_F(Arp, off_subnet_address_without_gateway_is_never_resolved)
{
    // With a zero gateway there is no next hop for 10.1.2.3. The call returns null, and even 100
    // ticks later there is neither a request nor a failure message, so a caller can't wait for one
    // here.
    for (uint8_t &b : network_params.default_gateway)
        b = 0;
    const Ip remote = {10, 1, 2, 3};
    EXPECT_EQ(arp_resolve(remote.data(), 'T', 1), nullptr);
    advance(100);
    EXPECT_TRUE(nic.sent.empty());
    EXPECT_TRUE(take_messages('T').empty());
}

TEST_F(Arp, unanswered_resolution_sends_four_requests_half_a_second_apart_then_fails)
{
    const uint32_t start = now();
    EXPECT_EQ(arp_resolve(PEER_IP.data(), 'T', 5), nullptr);
    // Requests leave at ticks 0, 10, 20 and 30 from the start and the failure is due at tick 40,
    // so after 39 ticks there must still be no message.
    advance(39);
    EXPECT_TRUE(take_messages('T').empty());
    advance(1);

    ASSERT_EQ(nic.sent.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nic.sent[i].tick, start + 10 * i);
        expect_request_for(nic.sent[i], PEER_IP);
    }
    // The message names the asking task in its third byte and returns the asker's own value, here
    // 5, as the last.
    EXPECT_EQ(take_messages('T'), (std::vector<Bytes>{{0, 0, 'T', 'A', 2, ARP_RESOLUTION_FAILED, 5}}));
    EXPECT_EQ(entry_for(PEER_IP), nullptr);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_ARP_SENT), 4u);

    advance(100);  // back on the ageing timer: nothing more goes out
    EXPECT_EQ(nic.sent.size(), 4u);
}

TEST_F(Arp, only_the_first_asker_is_told_of_the_answer)
{
    EXPECT_EQ(arp_resolve(PEER_IP.data(), 'T', 5), nullptr);
    // The entry keeps the first asker's task and value. This call finds it resolving, so 'm' gets
    // null now and no message later, and has to call again to see the result.
    EXPECT_EQ(arp_resolve(PEER_IP.data(), 'm', 7), nullptr);
    EXPECT_EQ(nic.sent.size(), 1u);  // the second asker starts nothing
    advance(3);
    reply_from(PEER_IP, PEER_MAC);
    advance(1);

    EXPECT_EQ(take_messages('T'), (std::vector<Bytes>{{0, 0, 'T', 'A', 2, ARP_RESOLVED, 5}}));
    EXPECT_TRUE(take_messages('m').empty());
    ArpEntry *e = arp_resolve(PEER_IP.data(), 'm', 7);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(mac_of(e), PEER_MAC);
    EXPECT_EQ(e->flags, ARP_FLAG_RESOLVED | ARP_FLAG_TEMPORARY);
    EXPECT_EQ(e->age, ARP_LIFETIME);

    advance(60);  // no retries for a resolved entry, and no late failure message
    EXPECT_EQ(nic.sent.size(), 1u);
    EXPECT_TRUE(take_messages('T').empty());
}

// With every dynamic entry taken, a new address replaces the non-permanent entry with the
// smallest age, the lowest index among equals.
TEST_F(Arp, new_address_replaces_the_smallest_age)
{
    struct Case {
        const char *name;
        // ages[i] goes to entry i + 1. In the second case the age 3 stands in entries 4, 5 and 7,
        // so 4 is expected; in the third, entry 2 has the lowest age, 1, but is permanent, which
        // again leaves 4.
        uint8_t ages[7];  // entries 1 to 7
        int permanent;    // entry made the gateway's, or 0
        int expected;
    };
    const Case cases[] = {
        {"distinct ages", {20, 19, 7, 12, 20, 9, 18}, 0, 3},
        {"lowest index among equals", {20, 20, 5, 3, 3, 20, 3}, 0, 4},
        {"permanent entry is never chosen", {20, 1, 5, 3, 3, 20, 3}, 2, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from a fresh table; with entries left from the case before, the learned
        // addresses would not fill 1 to 7 in order.
        SetUp();
        for (uint8_t i = 0; i < 7; ++i) {
            Ip ip = c.permanent == i + 1 ? GATEWAY_IP : host(uint8_t(20 + i));
            arp_learn(ip.data(), host_mac(i).data(), ARP_FLAG_TEMPORARY);
            arp_table[i + 1].age = c.ages[i];
        }
        if (c.permanent != 0) {
            ASSERT_EQ(arp_table[c.permanent].flags, ARP_FLAG_RESOLVED | ARP_FLAG_PERMANENT);
        }

        arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);

        for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i) {
            Ip ip = {arp_table[i].ip[0], arp_table[i].ip[1], arp_table[i].ip[2], arp_table[i].ip[3]};
            if (i == c.expected) {
                EXPECT_EQ(ip, PEER_IP);
                EXPECT_EQ(arp_table[i].age, ARP_LIFETIME);
            } else {
                EXPECT_NE(ip, PEER_IP) << "entry " << int(i);
            }
        }
    }
}

TEST_F(Arp, every_entry_permanent_leaves_the_new_address_out)
{
    // Seven gateway changes without a flush leave seven permanent entries.
    for (uint8_t i = 0; i < 7; ++i) {
        // An address equal to the current gateway is learned as permanent even though the
        // temporary flag is passed. Moving the last byte from 100 to 106 therefore fills entries 1
        // to 7 with entries that can't be replaced.
        network_params.default_gateway[3] = uint8_t(100 + i);
        arp_learn(network_params.default_gateway, host_mac(i).data(), ARP_FLAG_TEMPORARY);
    }
    arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    EXPECT_EQ(entry_for(PEER_IP), nullptr);
    EXPECT_EQ(arp_resolve(PEER_IP.data(), 'T', 1), nullptr);
    EXPECT_TRUE(nic.sent.empty());
}

TEST_F(Arp, off_subnet_destination_resolves_the_gateway_as_permanent)
{
    const Ip remote = {10, 1, 2, 3};
    EXPECT_EQ(arp_resolve(remote.data(), 'T', 2), nullptr);
    ASSERT_EQ(nic.sent.size(), 1u);
    expect_request_for(nic.sent[0], GATEWAY_IP);
    reply_from(GATEWAY_IP, GATEWAY_MAC);
    ArpEntry *e = arp_resolve(remote.data(), 'T', 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, entry_for(GATEWAY_IP));
    EXPECT_EQ(e->flags, ARP_FLAG_RESOLVED | ARP_FLAG_PERMANENT);
    EXPECT_EQ(mac_of(e), GATEWAY_MAC);
    EXPECT_EQ(take_messages('T'), (std::vector<Bytes>{{0, 0, 'T', 'A', 2, ARP_RESOLVED, 2}}));
}

TEST_F(Arp, gateway_entry_is_re_resolved_when_it_ages_and_temporary_ones_are_freed)
{
    arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);        // entry 1
    arp_learn(GATEWAY_IP.data(), GATEWAY_MAC.data(), ARP_FLAG_TEMPORARY);  // entry 2
    ASSERT_EQ(entry_for(GATEWAY_IP)->flags, ARP_FLAG_RESOLVED | ARP_FLAG_PERMANENT);

    // The ageing timer started at the task's first run; 19 periods leave both entries.
    advance(19 * ARP_AGEING_PERIOD);
    // An age starts at ARP_LIFETIME and loses one each period. After 19 periods it is 1, and the
    // twentieth ends it: a temporary entry is freed, while a permanent one goes back to resolving
    // in place.
    ASSERT_NE(entry_for(PEER_IP), nullptr);
    EXPECT_EQ(entry_for(PEER_IP)->age, 1);
    EXPECT_TRUE(nic.sent.empty());

    advance(ARP_AGEING_PERIOD);
    EXPECT_EQ(entry_for(PEER_IP), nullptr);
    ArpEntry *gw = entry_for(GATEWAY_IP);
    ASSERT_NE(gw, nullptr);
    EXPECT_EQ(gw->flags, ARP_FLAG_RESOLVING | ARP_FLAG_PERMANENT);
    ASSERT_EQ(nic.sent.size(), 1u);
    expect_request_for(nic.sent[0], GATEWAY_IP);
    const Ip remote = {10, 1, 2, 3};
    EXPECT_EQ(arp_resolve(remote.data(), 'T', 2), nullptr);  // senders wait meanwhile
    EXPECT_EQ(nic.sent.size(), 1u);

    advance(ARP_RETRY_PERIOD);  // still unanswered: asked again
    EXPECT_EQ(nic.sent.size(), 2u);
    reply_from(GATEWAY_IP, GATEWAY_MAC);
    EXPECT_EQ(arp_resolve(remote.data(), 'T', 2), gw);
    EXPECT_EQ(gw->flags, ARP_FLAG_RESOLVED | ARP_FLAG_PERMANENT);
    EXPECT_EQ(gw->age, ARP_LIFETIME);

    // The next retry event finds nothing pending and puts the ageing timer back.
    advance(ARP_RETRY_PERIOD + ARP_AGEING_PERIOD);
    EXPECT_EQ(gw->age, ARP_LIFETIME - 1);
    EXPECT_EQ(nic.sent.size(), 2u);
}

TEST_F(Arp, unanswered_gateway_re_resolution_frees_the_entry)
{
    arp_learn(GATEWAY_IP.data(), GATEWAY_MAC.data(), ARP_FLAG_TEMPORARY);
    // Ageing sends the first request when the lifetime ends; retries follow after one and two
    // retry periods, and the third period gives up. A fresh resolution sends four requests, this
    // one three.
    advance(ARP_LIFETIME * ARP_AGEING_PERIOD);
    ASSERT_EQ(nic.sent.size(), 1u);
    advance(3 * ARP_RETRY_PERIOD);
    // One request from ageing, two from retries; retries spent, the entry is given up.
    EXPECT_EQ(nic.sent.size(), 3u);
    EXPECT_EQ(entry_for(GATEWAY_IP), nullptr);
}

TEST_F(Arp, request_for_the_device_is_answered_and_its_sender_learned)
{
    dispatch(arp_frame(1, PEER_MAC, PEER_IP, DEVICE_IP));
    ASSERT_EQ(nic.sent.size(), 1u);
    const Bytes &f = nic.sent[0].bytes;
    ASSERT_EQ(f.size(), 42u);
    EXPECT_EQ(nic.sent[0].pieces, 1);
    EXPECT_EQ(mac_at(f, 0), PEER_MAC);
    EXPECT_EQ(mac_at(f, 6), DEVICE_MAC);
    EXPECT_EQ(slice(f, 12, 10), (Bytes{0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02}));
    EXPECT_EQ(mac_at(f, 22), DEVICE_MAC);
    EXPECT_EQ(ip_at(f, 28), DEVICE_IP);
    EXPECT_EQ(mac_at(f, 32), PEER_MAC);
    EXPECT_EQ(ip_at(f, 38), PEER_IP);

    EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_ARP), 1u);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_ARP_SENT), 1u);
    ASSERT_NE(entry_for(PEER_IP), nullptr);
    EXPECT_EQ(mac_of(entry_for(PEER_IP)), PEER_MAC);
}

TEST_F(Arp, request_for_another_host_is_counted_foreign_and_its_sender_learned)
{
    dispatch(arp_frame(1, PEER_MAC, PEER_IP, host(99)));
    EXPECT_TRUE(nic.sent.empty());
    EXPECT_EQ(eth_get_statistic(ETH_STAT_FOREIGN_RX_ARP), 1u);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_ARP), 0u);
    ASSERT_NE(entry_for(PEER_IP), nullptr);
}

TEST_F(Arp, request_claiming_the_device_address_is_ignored)
{
    // A sender claiming the device's own address is dropped before the reply, the table and the
    // counters, whether it asks for the device or for another host.
    dispatch(arp_frame(1, PEER_MAC, DEVICE_IP, DEVICE_IP));
    dispatch(arp_frame(1, PEER_MAC, DEVICE_IP, host(99)));
    EXPECT_TRUE(nic.sent.empty());
    EXPECT_EQ(entry_for(DEVICE_IP), nullptr);
    for (uint8_t i = 0; i < ETH_STAT_COUNT; ++i)
        EXPECT_EQ(eth_get_statistic(i), 0u) << int(i);
}

TEST_F(Arp, unsolicited_reply_for_an_unknown_address_only_counts)
{
    // A reply addressed to the device can complete a pending entry but doesn't create one, so
    // without a request the address stays unknown. A reply addressed to another host, as in the
    // next test, is learned.
    reply_from(PEER_IP, PEER_MAC);
    EXPECT_EQ(entry_for(PEER_IP), nullptr);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_RX_ARP), 1u);
    EXPECT_TRUE(nic.sent.empty());
}

TEST_F(Arp, reply_to_another_host_is_learned_unless_it_claims_the_broadcast_address)
{
    dispatch(arp_frame(2, PEER_MAC, PEER_IP, host(99)));
    // Entry 0 must keep the broadcast MAC; learning this claim would send the device's limited
    // broadcasts to a single host.
    dispatch(arp_frame(2, host_mac(1), LIMITED_BROADCAST_IP, host(99)));
    EXPECT_NE(entry_for(PEER_IP), nullptr);
    EXPECT_EQ(mac_of(&arp_table[0]), BROADCAST_MAC_ADDRESS);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_FOREIGN_RX_ARP), 2u);
}

TEST_F(Arp, short_frames_and_unknown_operations_are_not_handled)
{
    struct Case {
        const char *name;
        Bytes frame;
    };
    Bytes request = arp_frame(1, PEER_MAC, PEER_IP, DEVICE_IP);
    Bytes operation3 = request;
    // Byte 21 is the low byte of the operation field, after 14 bytes of Ethernet header and 6 of
    // ARP.
    operation3[21] = 3;
    const Case cases[] = {
        {"one byte short", slice(request, 0, 41)},
        {"header only", slice(request, 0, 14)},
        {"operation 3", operation3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer = c.frame;
        EthernetFrame frame{uint16_t(buffer.size()), buffer.data()};
        EXPECT_FALSE(arp_input(&frame));
    }
    EXPECT_TRUE(nic.sent.empty());
    EXPECT_EQ(entry_for(PEER_IP), nullptr);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_TOTAL_RX_FRAMES), 0u);
}

TEST_F(Arp, learning_skips_own_and_off_subnet_addresses)
{
    const Ip remote = {10, 1, 2, 3};
    arp_learn(remote.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    arp_learn(DEVICE_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; ++i)
        EXPECT_EQ(arp_table[i].flags, 0) << int(i);
}

TEST_F(Arp, learning_a_resolving_address_resolves_it_without_telling_the_waiter)
{
    EXPECT_EQ(arp_resolve(PEER_IP.data(), 'T', 5), nullptr);
    // Learning completes the waiting entry silently; the resolved message comes with a reply
    // frame, as reply_from sends. The 60 ticks below show that the retries and the failure message
    // are gone too.
    arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    EXPECT_NE(arp_resolve(PEER_IP.data(), 'T', 5), nullptr);
    advance(60);
    EXPECT_TRUE(take_messages('T').empty());
    EXPECT_EQ(nic.sent.size(), 1u);
}

TEST_F(Arp, get_entry_lists_resolved_dynamic_entries_from_one)
{
    arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    // Takes a table entry of its own but has no number in the listing, so host(60) is number 2
    // there.
    EXPECT_EQ(arp_resolve(host(50).data(), 'T', 1), nullptr);  // resolving: not listed
    arp_learn(host(60).data(), host_mac(60).data(), ARP_FLAG_TEMPORARY);

    // arp_get_entry(n, 1) yields the IP address and (n, 0) the MAC of the n-th resolved entry.
    // Number 0 and numbers past the last entry yield zeros, not null, so the bytes can be read
    // without a check.
    auto ip_of = [](uint8_t n) {
        const uint8_t *p = arp_get_entry(n, 1);
        return Ip{p[0], p[1], p[2], p[3]};
    };
    auto mac_n = [](uint8_t n) {
        const uint8_t *p = arp_get_entry(n, 0);
        return Mac{p[0], p[1], p[2], p[3], p[4], p[5]};
    };
    EXPECT_EQ(ip_of(0), (Ip{}));
    EXPECT_EQ(mac_n(0), (Mac{}));
    EXPECT_EQ(ip_of(1), PEER_IP);
    EXPECT_EQ(mac_n(1), PEER_MAC);
    EXPECT_EQ(ip_of(2), host(60));
    EXPECT_EQ(mac_n(2), host_mac(60));
    EXPECT_EQ(ip_of(3), (Ip{}));
    EXPECT_EQ(mac_n(7), (Mac{}));
}

TEST_F(Arp, flush_makes_the_gateway_resolve_again)
{
    arp_learn(GATEWAY_IP.data(), GATEWAY_MAC.data(), ARP_FLAG_TEMPORARY);
    arp_learn(PEER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
    const Ip remote = {10, 1, 2, 3};
    ASSERT_NE(arp_resolve(remote.data(), 'T', 2), nullptr);

    arp_flush();
    EXPECT_EQ(entry_for(PEER_IP), nullptr);
    EXPECT_EQ(arp_get_entry(1, 1)[0], 0);
    EXPECT_EQ(arp_resolve(LIMITED_BROADCAST_IP.data(), 'T', 2), &arp_table[0]);
    EXPECT_EQ(arp_resolve(remote.data(), 'T', 2), nullptr);
    ASSERT_EQ(nic.sent.size(), 1u);
    expect_request_for(nic.sent[0], GATEWAY_IP);
}

TEST_F(Arp, refused_request_is_still_counted_and_retried)
{
    nic.refuse = true;
    // The refusal isn't reported to the caller: the entry stays resolving, the counter goes up
    // although nothing left, and the retry timer makes up for the lost frame.
    EXPECT_EQ(arp_resolve(PEER_IP.data(), 'T', 5), nullptr);
    EXPECT_EQ(nic.writes_refused, 1);  // no send write after a refused frame
    EXPECT_EQ(eth_get_statistic(ETH_STAT_ARP_SENT), 1u);
    nic.refuse = false;
    advance(ARP_RETRY_PERIOD);
    ASSERT_EQ(nic.sent.size(), 1u);
    expect_request_for(nic.sent[0], PEER_IP);
}

}  // namespace
