/*
 * Drives the DHCP client through its states tick by tick and checks the frames it sends, the
 * address in force and the events the application gets. A test starts the client, waits for its
 * message, delivers a reply and looks at the state one tick later; tests about a lease begin with
 * bind_with instead. Times are in ticks, 20 to the second, and are taken from the tick of a sent
 * frame or from bound_at. ARP matters throughout, because a new address is probed before it is
 * bound and a unicast renewal needs the server's hardware address.
 */
#include "dhcp_fixture.h"

#include "app/params.h"
#include "kernel/task.h"
#include "net/arp.h"
#include "net/dhcp.h"
#include "net/udp.h"

#include <cstring>

namespace {

// Reads the global settings, so it shows the address in force at this moment and not what the
// client has been offered.
Ip own_ip() { return ip_at(Bytes(network_params.ip_address, network_params.ip_address + 4), 0); }
Ip ip_of(const Bytes &b) { return b.size() == 4 ? ip_at(b, 0) : Ip{}; }
const Bytes PARAMETER_LIST = {1, 3, 6, 12, 51, 58, 59};

// The fixed part of every message the device sends.
void expect_common_layout(const SentDhcp &m)
{
    // The slices below rely on the 300 octets. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(m.bootp.size(), 300u);
    EXPECT_EQ(slice(m.bootp, 0, 4), (Bytes{1, 1, 6, 0}));
    EXPECT_EQ(slice(m.bootp, 8, 4), (Bytes{0, 0, 0x80, 0}));  // secs 0, broadcast flag
    EXPECT_EQ(slice(m.bootp, 16, 12), Bytes(12, 0));         // yiaddr, siaddr, giaddr
    EXPECT_EQ(mac_at(m.bootp, 28), DEVICE_MAC);
    EXPECT_EQ(slice(m.bootp, 34, 202), Bytes(202, 0));       // rest of chaddr, sname, file
    EXPECT_EQ(slice(m.bootp, 236, 4), (Bytes{0x63, 0x82, 0x53, 0x63}));
    // After the end option only zeros.
    size_t end = 240;
    while (end < m.bootp.size() && m.bootp[end] != 255)
        end += m.bootp[end] == 0 ? 1 : 2u + m.bootp[end + 1];
    // The walk has to stop on an end option inside the message. With end at 300 the count in the
    // next check would wrap round.
    ASSERT_LT(end, m.bootp.size());
    EXPECT_EQ(slice(m.bootp, end + 1, 300 - end - 1), Bytes(300 - end - 1, 0));
    EXPECT_EQ(be16_at(m.frame, 34), 68);
    EXPECT_EQ(be16_at(m.frame, 36), 67);
}

TEST_F(DhcpTest, discover_is_broadcast_with_the_parameter_list)
{
    ASSERT_EQ(dhcp_start('a' | DHCP_START_FRESH), 0);
    // Starting sends nothing yet: the first DISCOVER waits for a timer, and the state moves to
    // SELECTING with it.
    EXPECT_EQ(dhcp_state(), DHCP_STATE_INIT);
    // 200 ticks cover the longest first wait, 80 plus 60 ticks of jitter.
    ASSERT_TRUE(advance_until_sent(1, 200));
    SentDhcp d = last_dhcp();
    expect_common_layout(d);
    EXPECT_EQ(d.type, 1);
    EXPECT_EQ(d.order, (std::vector<uint8_t>{53, 55}));
    EXPECT_EQ(d.option(55), PARAMETER_LIST);
    EXPECT_EQ(slice(d.bootp, 12, 4), Bytes(4, 0));  // ciaddr
    EXPECT_EQ(d.destination(), LIMITED_BROADCAST_IP);
    EXPECT_EQ(mac_at(d.frame, 0), BROADCAST_MAC_ADDRESS);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_SELECTING);
}

TEST_F(DhcpTest, silence_retries_at_doubling_intervals_then_tells_the_application)
{
    ASSERT_EQ(dhcp_start('a' | DHCP_START_FRESH), 0);
    uint32_t started = now();
    // At their longest the five waits add up to 1280 + 5 * 60 = 1580 ticks, well inside the limit.
    ASSERT_TRUE(advance_until_sent(5, 4000));
    std::vector<SentDhcp> sent = sent_dhcp();
    ASSERT_EQ(sent.size(), 5u);
    // Each wait is its base delay with a jitter of -19..+60 ticks.
    // The first DISCOVER comes on the start timer; the waits after it double from 4 s.
    const uint32_t bases[] = {80, 80, 160, 320, 640};
    uint32_t previous = started;
    for (size_t i = 0; i < sent.size(); ++i) {
        uint32_t base = bases[i];
        uint32_t waited = sent[i].tick - previous;
        // For a base of 80 the wait must lie between 61 and 140 ticks.
        EXPECT_GE(waited, base - 19) << i;
        EXPECT_LE(waited, base + 60) << i;
        EXPECT_EQ(sent[i].type, 1);
        // Each wait is measured from the message before it, so the jitter of earlier waits does
        // not add up.
        previous = sent[i].tick;
    }
    // The event is already there when the fifth DISCOVER is seen, and it has come just once.
    EXPECT_EQ(app_events(), std::vector<uint8_t>{DHCP_EVENT_NO_SERVER});
    // Unless stopped, the next cycle starts at 4 s again.
    ASSERT_TRUE(advance_until_sent(1, 2000));
    // The sixth wait may still double to 1280 ticks; the seventh is back at 80. Only the upper
    // bounds are checked here.
    EXPECT_LE(sent_dhcp().back().tick - sent[4].tick, 1280u + 60);
    ASSERT_TRUE(advance_until_sent(1, 300));
    EXPECT_LE(sent_dhcp().back().tick - sent_dhcp()[5].tick, 80u + 60);
}

TEST_F(DhcpTest, offer_ack_and_unanswered_probe_bind_the_address)
{
    ASSERT_EQ(dhcp_start('a' | DHCP_START_FRESH), 0);
    ASSERT_TRUE(advance_until_sent(1, 200));
    // deliver lets one tick pass, so the REQUEST has already gone out when it returns.
    deliver({.options = offer_options()});
    ASSERT_EQ(dhcp_state(), DHCP_STATE_REQUESTING);
    SentDhcp request = last_dhcp();
    expect_common_layout(request);
    EXPECT_EQ(request.type, 3);
    // Option 50 names the wanted address and 54 the chosen server; they appear together because
    // this REQUEST answers an offer.
    EXPECT_EQ(request.order, (std::vector<uint8_t>{53, 50, 54, 55}));
    EXPECT_EQ(ip_of(request.option(50)), OFFERED_IP);
    EXPECT_EQ(ip_of(request.option(54)), SERVER_IP);
    EXPECT_EQ(request.option(55), PARAMETER_LIST);
    EXPECT_EQ(request.destination(), LIMITED_BROADCAST_IP);

    // All frames are counted, not just DHCP ones, since the next one expected is ARP.
    size_t before = nic.sent.size();
    deliver({.options = ack_options(120, 60, 105)});
    // The probe: a request for the offered address, before it is used.
    ASSERT_EQ(nic.sent.size(), before + 1);
    const Bytes &probe = nic.sent.back().bytes;
    EXPECT_EQ(ethertype(probe), 0x0806);
    // In an ARP frame the operation is at 20, with 1 for a request, the sender's address at 28 and
    // the target's at 38.
    EXPECT_EQ(be16_at(probe, 20), 1);
    EXPECT_EQ(ip_at(probe, 28), ZERO_IP);  // a probe claims no address
    EXPECT_EQ(ip_at(probe, 38), OFFERED_IP);
    // While the probe is out the client stays in REQUESTING and the application hears nothing.
    EXPECT_EQ(dhcp_state(), DHCP_STATE_REQUESTING);
    EXPECT_TRUE(app_events().empty());

    // Silence through all the ARP retries is what shows the address to be free; the two extra
    // ticks leave room for the tasks to act on it.
    advance(ARP_RETRY_PERIOD * ARP_RETRIES + 2);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_BOUND);
    EXPECT_EQ(own_ip(), OFFERED_IP);
    EXPECT_EQ(ip_at(Bytes(network_params.subnet_mask, network_params.subnet_mask + 4), 0),
              (Ip{255, 255, 255, 0}));
    EXPECT_EQ(ip_at(Bytes(network_params.dns_server, network_params.dns_server + 4), 0),
              (Ip{192, 168, 0, 53}));
    EXPECT_EQ(app_events(), std::vector<uint8_t>{DHCP_EVENT_BOUND});
}

// Another host holds the address and answers the probe: to 0.0.0.0 as Linux does
// (RFC 5227), or to the address itself.
class DhcpDecline : public DhcpTest, public ::testing::WithParamInterface<Ip> {};

TEST_P(DhcpDecline, an_answered_probe_declines_and_discovers_again)
{
    ASSERT_EQ(dhcp_start('a' | DHCP_START_FRESH), 0);
    ASSERT_TRUE(advance_until_sent(1, 200));
    deliver({.options = offer_options()});
    deliver({.options = ack_options(120, 60, 105)});
    const Mac other = {0x02, 0, 0, 0, 0, 0x66};
    // An ARP reply (2) in which another hardware address claims the offered address. The parameter
    // is the target address in the reply, and either form must count as a collision.
    dispatch(arp_frame(2, other, OFFERED_IP, GetParam(), DEVICE_MAC, DEVICE_MAC));
    advance(1);
    SentDhcp decline = last_dhcp();
    expect_common_layout(decline);
    EXPECT_EQ(decline.type, 4);
    // Unlike a REQUEST, a DECLINE carries no parameter list.
    EXPECT_EQ(decline.order, (std::vector<uint8_t>{53, 50, 54}));
    EXPECT_EQ(ip_of(decline.option(50)), OFFERED_IP);
    EXPECT_EQ(ip_of(decline.option(54)), SERVER_IP);
    EXPECT_EQ(decline.source(), ZERO_IP);  // not from the address the other host holds
    EXPECT_EQ(own_ip(), ZERO_IP);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_INIT);
    EXPECT_EQ(app_events(), std::vector<uint8_t>{DHCP_EVENT_COLLISION});
    // About 11 s later discovery starts over.
    ASSERT_TRUE(advance_until_sent(1, 400));
    SentDhcp discover = last_dhcp();
    EXPECT_EQ(discover.type, 1);
    // 11 s are 220 ticks, so with the usual jitter the DISCOVER must come 201 to 280 ticks after
    // the DECLINE.
    EXPECT_GE(discover.tick - decline.tick, 220u - 19);
    EXPECT_LE(discover.tick - decline.tick, 220u + 60);
}

INSTANTIATE_TEST_SUITE_P(ReplyTarget, DhcpDecline, ::testing::Values(ZERO_IP, OFFERED_IP));

// Calls the timer function directly, without starting the client. It arms at most 1310 s at a time
// and keeps the rest in countdown, and it returns the event itself once nothing is left.
TEST_F(DhcpTest, the_lease_timer_runs_in_chunks_of_1310_seconds)
{
    struct Step {
        uint8_t arg;
        uint32_t countdown_before;
        uint8_t result;
        uint32_t armed_ticks;  // 0: nothing armed
        uint32_t countdown_after;
    };
    // The first three rows follow one T1 of 3000 s: 1310 s are armed and 1690 left, then 1310 and
    // 380 left, then 380 and none left. That makes 26200 + 26200 + 7600 = 60000 ticks. The fourth
    // row is the expiry that reports the event. An infinite time arms nothing and stays as it is.
    const Step steps[] = {
        {DHCP_ARM_RENEW, 3000, 0, 26200, 1690},
        {DHCP_EV_RENEW_TIMER, 1690, 0, 26200, 380},
        {DHCP_EV_RENEW_TIMER, 380, 0, 7600, 0},
        {DHCP_EV_RENEW_TIMER, 0, DHCP_EV_RENEW_TIMER, 0, 0},
        {DHCP_EV_REBIND_TIMER, 0, DHCP_EV_REBIND_TIMER, 0, 0},
        {DHCP_ARM_RENEW, DHCP_INFINITE, 0, 0, DHCP_INFINITE},
        {DHCP_ARM_REBIND, 1309, 0, 26180, 0},
    };
    // Finds the timer entry that belongs to the DHCP task; an entry without a task ends the table.
    TaskTimer *timer = timer_table;
    while (timer->task != nullptr && timer->task != task_find('D'))
        ++timer;
    ASSERT_NE(timer->task, nullptr);
    for (const Step &s : steps) {
        // Without this, a timer armed by the row before would pass for one armed by this row.
        timer_stop('D');
        dhcp_client.countdown = s.countdown_before;
        EXPECT_EQ(dhcp_lease_timer(s.arg), s.result) << s.countdown_before;
        EXPECT_EQ(timer->running != 0, s.armed_ticks != 0) << s.countdown_before;
        if (s.armed_ticks != 0) {
            // The expiry is an absolute tick. No time passes inside the loop, so the difference is
            // exactly what was armed.
            EXPECT_EQ(timer->expiry - kernel_ticks, s.armed_ticks) << s.countdown_before;
        }
        EXPECT_EQ(dhcp_client.countdown, s.countdown_after);
    }
}

TEST_F(DhcpTest, a_t1_of_3000_s_renews_by_unicast_after_exactly_3000_s)
{
    bind_with(ack_options(6000, 3000, 5250));
    uint32_t bound = bound_at;
    size_t before = sent_dhcp().size();
    // Goes to the last tick before the renewal is due, to show that nothing is sent early.
    advance(bound + 3000 * 20 - 1 - now());
    EXPECT_EQ(sent_dhcp().size(), before);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_BOUND);
    // The server's ARP entry has aged out meanwhile; the server has spoken again.
    arp_learn(SERVER_IP.data(), SERVER_MAC.data(), ARP_FLAG_TEMPORARY);
    advance(1);
    ASSERT_EQ(sent_dhcp().size(), before + 1);
    SentDhcp renew = last_dhcp();
    EXPECT_EQ(renew.tick - bound, 60000u);
    expect_common_layout(renew);
    EXPECT_EQ(renew.type, 3);
    // A renewal names the address in ciaddr, so options 50 and 54 are left out.
    EXPECT_EQ(renew.order, (std::vector<uint8_t>{53, 55}));
    EXPECT_EQ(ip_of(slice(renew.bootp, 12, 4)), OFFERED_IP);  // ciaddr
    EXPECT_EQ(renew.destination(), SERVER_IP);
    EXPECT_EQ(mac_at(renew.frame, 0), SERVER_MAC);
    EXPECT_EQ(renew.source(), OFFERED_IP);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_RENEWING);

    // The server's ACK, unicast to the device, binds it again for another T1.
    deliver({.yiaddr = OFFERED_IP, .options = ack_options(6000, 3000, 5250)}, OFFERED_IP);
    // Here the ACK binds at once, with no probe, unlike the ACK taken while rebinding.
    EXPECT_EQ(dhcp_state(), DHCP_STATE_BOUND);
    EXPECT_EQ(own_ip(), OFFERED_IP);
    // deliver has already let one tick pass since the ACK arrived, which is why the next renewal
    // is seen 59999 ticks from here and not 60000.
    uint32_t renewed = now();
    advance(3000 * 20 - 2);
    // The entry is learned again one tick before the renewal is due, because the earlier one will
    // have aged out.
    arp_learn(SERVER_IP.data(), SERVER_MAC.data(), ARP_FLAG_TEMPORARY);
    ASSERT_TRUE(advance_until_sent(1, 10));
    EXPECT_EQ(last_dhcp().tick - renewed, 60000u - 1);
}

TEST_F(DhcpTest, an_infinite_lease_is_never_renewed)
{
    bind_with(ack_options(DHCP_INFINITE, DHCP_INFINITE, DHCP_INFINITE));
    size_t before = sent_dhcp().size();
    // 4000 s is longer than three timer chunks of 1310 s, so a chunk armed by mistake would have
    // run out by now.
    advance(20 * 4000);
    EXPECT_EQ(sent_dhcp().size(), before);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_BOUND);
}

// dnsmasq's own lease times for a 2-minute lease: T1 60 s, T2 105 s. With the server gone
// the device renews at 60 s, rebinds by broadcast and gives the address up before 120 s.
TEST_F(DhcpTest, a_silent_server_leads_to_rebinding_and_the_lease_lost_before_it_ends)
{
    bind_with(ack_options(120, 60, 105));
    uint32_t bound = bound_at;
    size_t first = sent_dhcp().size();
    advance(120 * 20);
    std::vector<SentDhcp> sent = sent_dhcp();
    // Drops the messages of the binding itself, so sent[0] is the renewal.
    sent.erase(sent.begin(), sent.begin() + long(first));
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].tick - bound, 60u * 20);
    EXPECT_EQ(sent[0].destination(), SERVER_IP);
    // Half of 45 is taken in whole seconds, 22, which puts the next message at 60 + 22 = 82 s. It
    // is already the broadcast one, ahead of T2 at 105 s.
    EXPECT_EQ(sent[1].tick - bound, 82u * 20);  // half of the 45 s left to T2
    EXPECT_EQ(sent[1].destination(), LIMITED_BROADCAST_IP);
    EXPECT_EQ(sent[1].type, 3);
    EXPECT_EQ(sent[1].order, (std::vector<uint8_t>{53, 55}));
    EXPECT_EQ(ip_of(slice(sent[1].bootp, 12, 4)), OFFERED_IP);
    EXPECT_EQ(app_events(), (std::vector<uint8_t>{DHCP_EVENT_BOUND, DHCP_EVENT_LEASE_LOST}));
    EXPECT_EQ(own_ip(), ZERO_IP);
    // Discovery again, from 0.0.0.0.
    ASSERT_TRUE(advance_until_sent(1, 400));
    EXPECT_EQ(last_dhcp().type, 1);
    EXPECT_EQ(last_dhcp().source(), ZERO_IP);
}

TEST_F(DhcpTest, rebinding_ack_probes_the_address_and_binds_again)
{
    bind_with(ack_options(120, 60, 105));
    // One second past the first broadcast REQUEST at 82 s, so the client is rebinding and still
    // holds its address.
    advance(83 * 20);
    ASSERT_EQ(dhcp_state(), DHCP_STATE_REBINDING);
    deliver({.yiaddr = OFFERED_IP, .options = ack_options(120, 60, 105)}, OFFERED_IP);
    // The ACK leads back to REQUESTING because the address is probed again; the client is bound
    // only after the probe has gone unanswered.
    EXPECT_EQ(dhcp_state(), DHCP_STATE_REQUESTING);
    advance(ARP_RETRY_PERIOD * ARP_RETRIES + 2);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_BOUND);
    EXPECT_EQ(own_ip(), OFFERED_IP);
}

// Servers that send no T1 and T2, or times past the lease's end: the device still renews in
// time and never keeps the address past the lease.
TEST_F(DhcpTest, renewal_is_timed_inside_the_lease_whatever_the_server_sends)
{
    struct Case {
        const char *what;
        Bytes ack;
        uint32_t renew_at;  // seconds after binding
    };
    // An ACK with just the message type, the server and a lease of 600 s.
    Bytes no_times = opt(53, {5});
    for (const Bytes &b : {opt_ip(54, SERVER_IP), opt32(51, 600)})
        no_times.insert(no_times.end(), b.begin(), b.end());
    no_times.push_back(255);
    // Without options 58 and 59 the renewal comes at half the lease, 600 / 2 = 300 s. A T1 of 200
    // s is cut to the lease of 100 s, and a T1 of 95 s to the T2 of 90 s. A T1 of 50 s stands,
    // although T2 lies past the lease.
    const Case cases[] = {
        {"no options 58 and 59", no_times, 300},
        {"a lease shorter than T1", ack_options(100, 200, 300), 100},
        {"T2 past the lease", ack_options(100, 50, 400), 50},
        {"T1 past T2", ack_options(100, 95, 90), 90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The framework calls SetUp once per test, so each case starts its own fresh stack here.
        SetUp();
        bind_with(c.ack);
        uint32_t bound = bound_at;
        ASSERT_TRUE(advance_until_sent(1, 20 * 700));
        EXPECT_EQ(last_dhcp().tick - bound, c.renew_at * 20);
        EXPECT_EQ(last_dhcp().type, 3);
        // Unanswered, the address is given up by the end of the lease.
        while (dhcp_state() != DHCP_STATE_INIT && now() - bound <= 20 * 700)
            advance(1);
        EXPECT_EQ(dhcp_state(), DHCP_STATE_INIT);
        // The table does not hold the lease: it is 600 s for the ACK without times and 100 s for
        // the others.
        uint32_t lease = c.ack == no_times ? 600 : 100;
        EXPECT_LE(now() - bound, lease * 20 + 2);
        EXPECT_EQ(own_ip(), ZERO_IP);
    }
}

TEST_F(DhcpTest, the_unicast_renewal_waits_for_arp_and_goes_out_once_the_server_is_known)
{
    bind_with(ack_options(120, 60, 105));
    // With the server's hardware address forgotten, the renewal cannot be sent until ARP has an
    // answer. Clearing the sent frames lets the counts below start from zero.
    arp_flush();
    nic.sent.clear();
    advance(60 * 20);
    ASSERT_EQ(dhcp_state(), DHCP_STATE_RENEWING);
    // The client is already renewing, yet only the ARP request for the server has gone out.
    EXPECT_TRUE(sent_dhcp().empty());
    ASSERT_FALSE(nic.sent.empty());
    EXPECT_EQ(ethertype(nic.sent.back().bytes), 0x0806);
    EXPECT_EQ(ip_at(nic.sent.back().bytes, 38), SERVER_IP);
    dispatch(arp_frame(2, SERVER_MAC, SERVER_IP, OFFERED_IP, DEVICE_MAC, DEVICE_MAC));
    advance(1);
    // The answer alone releases the REQUEST within a tick; no retry timer has to run out first.
    ASSERT_EQ(sent_dhcp().size(), 1u);
    EXPECT_EQ(last_dhcp().type, 3);
    EXPECT_EQ(last_dhcp().destination(), SERVER_IP);
    EXPECT_EQ(mac_at(last_dhcp().frame, 0), SERVER_MAC);
}

TEST_F(DhcpTest, reusing_the_address_asks_for_it_without_a_server_identifier)
{
    // Without DHCP_START_FRESH the client asks for the address that was in force, DEVICE_IP,
    // instead of discovering.
    ASSERT_EQ(dhcp_start('a'), 0);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_INIT_REBOOT);
    // The address is taken out of use at once and stays so until a server confirms it.
    EXPECT_EQ(own_ip(), ZERO_IP);
    ASSERT_TRUE(advance_until_sent(1, 200));
    SentDhcp request = last_dhcp();
    EXPECT_EQ(dhcp_state(), DHCP_STATE_REBOOTING);
    EXPECT_EQ(request.type, 3);
    // No server has made an offer, so option 54 is absent, while option 50 carries the old
    // address.
    EXPECT_EQ(request.order, (std::vector<uint8_t>{53, 50, 55}));
    EXPECT_EQ(ip_of(request.option(50)), DEVICE_IP);
    EXPECT_EQ(request.destination(), LIMITED_BROADCAST_IP);
    EXPECT_EQ(request.source(), ZERO_IP);

    // A NAK sends it back to discovery.
    deliver({.yiaddr = ZERO_IP, .options = {53, 1, 6, 54, 4, 192, 168, 0, 10, 255}});
    // Message type 6 is a NAK. It ends the attempt to reuse the old address, and the next message
    // is a DISCOVER.
    EXPECT_EQ(dhcp_state(), DHCP_STATE_INIT);
    ASSERT_TRUE(advance_until_sent(1, 400));
    EXPECT_EQ(last_dhcp().type, 1);
}

// A NAK to the REQUEST for an offer sends the client back to discovery at once, rather
// than asking for the address until a whole retry cycle has run out; only the server that
// made the offer can take it back.
TEST_F(DhcpTest, a_nak_from_the_offering_server_while_requesting_starts_over)
{
    struct Case {
        const char *what;
        // The IP source of the datagram. Option 54 names the real server in both cases, so this
        // address alone decides whether the NAK counts.
        Ip source;
        uint8_t state_after;
    };
    const Case cases[] = {
        {"from the server", SERVER_IP, DHCP_STATE_INIT},
        {"from another server", {192, 168, 0, 11}, DHCP_STATE_REQUESTING},
    };
    Bytes nak = opt(53, {6});
    Bytes server = opt_ip(54, SERVER_IP);
    nak.insert(nak.end(), server.begin(), server.end());
    nak.push_back(255);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ASSERT_EQ(dhcp_start('a' | DHCP_START_FRESH), 0);
        ASSERT_TRUE(advance_until_sent(1, 200));
        deliver({.options = offer_options()});
        ASSERT_EQ(dhcp_state(), DHCP_STATE_REQUESTING);
        // Taken before the NAK, to show that it sets off no message in the same tick; the next one
        // waits for a timer.
        size_t sent = sent_dhcp().size();
        deliver_bootp(reply_bytes({.yiaddr = ZERO_IP, .options = nak}), LIMITED_BROADCAST_IP,
                      c.source);
        EXPECT_EQ(dhcp_state(), c.state_after);
        EXPECT_EQ(sent_dhcp().size(), sent);
        EXPECT_TRUE(app_events().empty());
        ASSERT_TRUE(advance_until_sent(1, 400));
        // After an accepted NAK a DISCOVER (1) follows; after an ignored one the REQUEST (3) is
        // repeated.
        EXPECT_EQ(last_dhcp().type, c.state_after == DHCP_STATE_INIT ? 1 : 3);
    }
}

TEST_F(DhcpTest, a_nak_while_renewing_gives_the_address_up)
{
    bind_with(ack_options(120, 60, 105));
    advance(60 * 20);
    ASSERT_EQ(dhcp_state(), DHCP_STATE_RENEWING);
    // This NAK has no server identifier and is still obeyed, since it comes from the server's
    // address.
    deliver({.yiaddr = ZERO_IP, .options = {53, 1, 6, 255}}, OFFERED_IP);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_INIT);
    EXPECT_EQ(own_ip(), ZERO_IP);
    EXPECT_EQ(app_events().back(), DHCP_EVENT_LEASE_LOST);
}

TEST_F(DhcpTest, stop_puts_back_the_address_in_force_at_start)
{
    bind_with(ack_options(120, 60, 105));
    ASSERT_EQ(own_ip(), OFFERED_IP);
    dhcp_stop();
    EXPECT_EQ(dhcp_state(), DHCP_STATE_STOPPED);
    EXPECT_EQ(own_ip(), DEVICE_IP);
    EXPECT_EQ(ip_at(Bytes(network_params.subnet_mask, network_params.subnet_mask + 4), 0),
              DEVICE_MASK);
    EXPECT_EQ(ip_at(Bytes(network_params.default_gateway, network_params.default_gateway + 4), 0),
              GATEWAY_IP);
    // Nothing runs any more.
    size_t before = sent_dhcp().size();
    // 200 s pass T1, T2 and the end of the 120 s lease, so a timer left running would show itself.
    advance(20 * 200);
    EXPECT_EQ(sent_dhcp().size(), before);
}

TEST_F(DhcpTest, without_a_free_socket_start_fails_and_changes_nothing)
{
    // Takes every UDP socket with a handler that does nothing, so that the client finds none.
    for (int i = 0; i < UDP_SOCKET_COUNT; ++i)
        ASSERT_GE(udp_get_socket(0, [](int8_t, uint8_t, const uint8_t *, uint16_t, uint8_t *,
                                       uint16_t) { return 0; }, 0), 0);
    EXPECT_EQ(dhcp_start('a'), -2);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_STOPPED);
    EXPECT_EQ(own_ip(), DEVICE_IP);
    // 400 ticks are well beyond the longest first wait of 140.
    advance(400);
    EXPECT_TRUE(sent_dhcp().empty());
}

// Replies that are not ours, or not sound, change nothing: the device keeps selecting and
// keeps its settings. Each runs in an exactly sized buffer for the sanitizers.
TEST_F(DhcpTest, replies_that_fail_a_check_are_dropped)
{
    struct Case {
        const char *what;
        Reply reply;
        size_t cut;  // 0: whole
    };
    const Mac other_mac = {0x02, 0, 0, 0, 0, 0x42};
    // A message type, a lease of 120 s and the end option, but no option 54.
    Bytes no_server = {53, 1, 2, 51, 4, 0, 0, 0, 120, 255};
    Bytes past_end = offer_options();
    past_end.pop_back();  // no end option
    // Option 1 announces four octets, but only two follow before the message ends.
    past_end.insert(past_end.end(), {1, 4, 255, 255});
    Bytes length_at_end = offer_options();
    length_at_end.pop_back();
    length_at_end.push_back(3);  // a code with no length octet
    // Option 52 with the value 3 says that the sname and file fields hold options too; an offer
    // with it is refused as a whole.
    Bytes overload = {52, 1, 3};
    Bytes with_overload = offer_options();
    with_overload.insert(with_overload.begin(), overload.begin(), overload.end());
    // The end option comes first, so the offer behind it must not be read and no message type is
    // found.
    Bytes offer_after_end = {255};
    Bytes rest = offer_options();
    offer_after_end.insert(offer_after_end.end(), rest.begin(), rest.end());
    const Case cases[] = {
        {"another client's hardware address", {.chaddr = other_mac, .options = offer_options()}, 0},
        {"another transaction", {.xid = {1, 2, 3, 4}, .options = offer_options()}, 0},
        {"a request, not a reply", {.op = 1, .options = offer_options()}, 0},
        {"no server identifier", {.options = no_server}, 0},
        {"an ACK while selecting", {.options = ack_options(120, 60, 105)}, 0},
        {"an option past the end", {.options = past_end}, 0},
        {"a code without its length", {.options = length_at_end}, 0},
        {"an overload option", {.options = with_overload}, 0},
        {"options after the end option", {.options = offer_after_end}, 0},
        {"shorter than 240 octets", {.options = offer_options()}, 239},
        {"no address offered", {.yiaddr = ZERO_IP, .options = offer_options()}, 0},
    };
    ASSERT_EQ(dhcp_start('a' | DHCP_START_FRESH), 0);
    ASSERT_TRUE(advance_until_sent(1, 200));
    // A full copy, so that a change to any octet of the settings is noticed and not just one to
    // the address.
    const NetworkParameters before = network_params;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Counts every frame, so a stray ARP request would be noticed as well as a REQUEST.
        size_t sent = nic.sent.size();
        Bytes bootp = reply_bytes(c.reply);
        // At 239 octets the message lacks the last octet of the cookie.
        if (c.cut != 0)
            bootp.resize(c.cut);
        deliver_bootp(bootp);
        EXPECT_EQ(dhcp_state(), DHCP_STATE_SELECTING);
        EXPECT_EQ(nic.sent.size(), sent);
        EXPECT_EQ(std::memcmp(&network_params, &before, sizeof before), 0);
    }
    // A wrong cookie, and a good offer from another source while requesting.
    Bytes cookie = reply_bytes({.options = offer_options()});
    cookie[239] = 0x64;
    deliver_bootp(cookie);
    EXPECT_EQ(dhcp_state(), DHCP_STATE_SELECTING);
    // The same client still takes a sound offer, so the drops above came from the checks and not
    // from a client that had stopped listening.
    deliver({.options = offer_options()});
    ASSERT_EQ(dhcp_state(), DHCP_STATE_REQUESTING);
    // A matching ACK, but from an IP source other than the server that made the offer.
    deliver_bootp(reply_bytes({.options = ack_options(120, 60, 105)}), LIMITED_BROADCAST_IP,
                  {192, 168, 0, 11});
    // This one comes from the right server but grants .78, while .77 was offered and requested.
    deliver({.yiaddr = {192, 168, 0, 78}, .options = ack_options(120, 60, 105)});
    EXPECT_EQ(dhcp_state(), DHCP_STATE_REQUESTING);
    EXPECT_EQ(own_ip(), DEVICE_IP);
}

// Two clients on one link: the server broadcasts both exchanges, and each device takes
// only its own.
TEST_F(DhcpTest, another_clients_offer_and_ack_are_not_taken)
{
    const Mac other_mac = {0x02, 0, 0, 0, 0, 0x42};
    ASSERT_EQ(dhcp_start('a' | DHCP_START_FRESH), 0);
    ASSERT_TRUE(advance_until_sent(1, 200));
    SentDhcp discover = last_dhcp();
    // The other client happens to use the same xid: only chaddr tells them apart.
    deliver({.xid = slice(discover.bootp, 4, 4), .chaddr = other_mac, .yiaddr = {192, 168, 0, 90},
             .options = offer_options()});
    EXPECT_EQ(dhcp_state(), DHCP_STATE_SELECTING);
    deliver({.options = offer_options()});
    ASSERT_EQ(dhcp_state(), DHCP_STATE_REQUESTING);
    SentDhcp request = last_dhcp();
    // The xid and the address both match this device's REQUEST; only the hardware address is
    // wrong.
    deliver({.xid = slice(request.bootp, 4, 4), .chaddr = other_mac, .options = ack_options(120, 60, 105)});
    EXPECT_EQ(own_ip(), DEVICE_IP);
    deliver({.options = ack_options(120, 60, 105)});
    // The address shows in the settings one tick after the ACK, before the probe has run its
    // course.
    EXPECT_EQ(own_ip(), OFFERED_IP);
}

}  // namespace
