/*
 * Plays the server's side of a DHCP exchange against the client on the test NIC. SetUp starts the
 * tasks, and a sink task gathers the client's events in one file-wide vector. What the device sent
 * is parsed afresh from nic.sent on each call, and a reply takes its transaction from the last
 * message found there, so a test lets the client send before it delivers. bind_with chains these
 * steps from start to a bound address.
 */
#include "dhcp_fixture.h"

#include "app/params.h"
#include "kernel/task.h"
#include "net/arp.h"
#include "net/dhcp.h"

namespace {
std::vector<uint8_t> events;

// Each message is read by its header alone, and just the event octet of those from the interrupt
// source is kept. A short read ends the loop.
void app_sink(TaskEntry *self)
{
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(self->queue_handle, header, sizeof header) == sizeof header)
        if (header[MSG_SOURCE] == TASK_SOURCE_INTERRUPT)
            events.push_back(header[MSG_LENGTH_OR_EVENT]);
}

const TaskConfig dhcp_tasks[] = {
    {"ARP", arp_task, 69, 1, 0, 0},
    {"DHCP", dhcp_task, 37, START_DELAY_NONE, 0, 0},
    {"app", app_sink, 69, START_DELAY_NONE, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};
const uint8_t dhcp_start_list[] = {CONFIG_NUMBER, 'A', 'D', 'a', 0, 0};

bool is_dhcp(const Bytes &f)
{
    // 282 octets are the Ethernet, IPv4 and UDP headers plus the fixed BOOTP part with its cookie.
    // The size is tested first so that the reads at 23, 34 and 36 stay inside the frame; these
    // offsets hold for an IPv4 header without options.
    return f.size() >= 14 + 20 + 8 + 240 && ethertype(f) == 0x0800 && f[23] == 17 &&
           be16_at(f, 34) == 68 && be16_at(f, 36) == 67;
}
}  // namespace

Bytes SentDhcp::option(uint8_t code) const
{
    for (size_t i = 240; i < bootp.size() && bootp[i] != 255;) {
        if (bootp[i] == 0) {
            ++i;
            continue;
        }
        if (bootp[i] == code)
            return slice(bootp, i + 2, bootp[i + 1]);
        // A code and a length octet precede the value: 53, 1, 1 at 240 moves i to 243.
        i += 2u + bootp[i + 1];
    }
    // An absent option and one of length 0 both come back empty.
    return {};
}

Bytes opt(uint8_t code, const Bytes &value)
{
    Bytes b = {code, uint8_t(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Bytes opt32(uint8_t code, uint32_t v)
{
    return opt(code, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

Bytes opt_ip(uint8_t code, const Ip &ip) { return opt(code, Bytes(ip.begin(), ip.end())); }

void DhcpTest::SetUp()
{
    FirmwareTest::SetUp();
    // The vector outlives a test, and some tests call SetUp again for each of their cases.
    events.clear();
    start_stack(dhcp_tasks, dhcp_start_list);
}

std::vector<SentDhcp> DhcpTest::sent_dhcp()
{
    std::vector<SentDhcp> out;
    for (const SentFrame &s : nic.sent) {
        if (!is_dhcp(s.bytes))
            continue;
        SentDhcp d;
        d.frame = s.bytes;
        d.bootp = slice(s.bytes, 42, s.bytes.size() - 42);
        d.tick = s.tick;
        for (size_t i = 240; i < d.bootp.size() && d.bootp[i] != 255;) {
            if (d.bootp[i] == 0) {
                ++i;
                continue;
            }
            d.order.push_back(d.bootp[i]);
            i += 2u + d.bootp[i + 1];
        }
        Bytes type = d.option(53);
        d.type = type.empty() ? 0 : type[0];
        out.push_back(d);
    }
    return out;
}

SentDhcp DhcpTest::last_dhcp()
{
    std::vector<SentDhcp> all = sent_dhcp();
    // ASSERT needs a void function, so the failure is recorded here and an empty message returned.
    EXPECT_FALSE(all.empty());
    return all.empty() ? SentDhcp{} : all.back();
}

Bytes DhcpTest::reply_bytes(Reply r)
{
    Bytes b(240, 0);
    b[0] = r.op;
    b[1] = 1;
    b[2] = 6;
    Bytes xid = r.xid;
    // A reply echoes the xid of the device's latest message unless the test sets one; with nothing
    // sent it is four zeros, and last_dhcp has recorded a failure.
    if (xid.empty()) {
        SentDhcp last = last_dhcp();
        xid = last.bootp.empty() ? Bytes(4, 0) : slice(last.bootp, 4, 4);
    }
    for (size_t i = 0; i < 4; ++i) {
        b[4 + i] = xid[i];
        b[16 + i] = r.yiaddr[i];
    }
    for (size_t i = 0; i < 6; ++i)
        b[28 + i] = r.chaddr[i];
    b[236] = 0x63;
    b[237] = 0x82;
    b[238] = 0x53;
    b[239] = 0x63;
    b.insert(b.end(), r.options.begin(), r.options.end());
    return b;
}

void DhcpTest::deliver(const Reply &r, const Ip &destination)
{
    deliver_bootp(reply_bytes(r), destination);
}

void DhcpTest::deliver_bootp(const Bytes &bootp, const Ip &destination, const Ip &source)
{
    Ipv4 d;
    d.protocol = 17;
    d.source = source;
    d.source_mac = SERVER_MAC;
    d.destination = destination;
    d.destination_mac = destination == LIMITED_BROADCAST_IP ? BROADCAST_MAC_ADDRESS : DEVICE_MAC;
    d.payload = udp_datagram(source, destination, 67, 68, bootp);
    dispatch(ipv4_frame(d));
    advance(1);  // the tasks take what the reply started
}

std::vector<uint8_t> DhcpTest::app_events() { return events; }

bool DhcpTest::advance_until_sent(size_t count, uint32_t limit)
{
    // The target counts from the messages already in nic.sent, so earlier ones do not satisfy the
    // wait.
    size_t target = sent_dhcp().size() + count;
    for (uint32_t i = 0; i < limit; ++i) {
        if (sent_dhcp().size() >= target)
            return true;
        advance(1);
    }
    return sent_dhcp().size() >= target;
}

Bytes DhcpTest::offer_options(uint32_t lease)
{
    Bytes o = opt(53, {2});
    for (const Bytes &b : {opt_ip(54, SERVER_IP), opt32(51, lease), opt_ip(1, {255, 255, 255, 0}),
                           opt_ip(3, {192, 168, 0, 1}), opt_ip(6, {192, 168, 0, 53})})
        o.insert(o.end(), b.begin(), b.end());
    o.push_back(255);
    return o;
}

Bytes DhcpTest::ack_options(uint32_t lease, uint32_t t1, uint32_t t2)
{
    Bytes o = opt(53, {5});
    for (const Bytes &b : {opt_ip(54, SERVER_IP), opt32(51, lease), opt32(58, t1), opt32(59, t2),
                           opt_ip(1, {255, 255, 255, 0}), opt_ip(3, {192, 168, 0, 1}),
                           opt_ip(6, {192, 168, 0, 53})})
        o.insert(o.end(), b.begin(), b.end());
    o.push_back(255);
    return o;
}

void DhcpTest::bind_with(const Bytes &ack)
{
    arp_learn(SERVER_IP.data(), SERVER_MAC.data(), ARP_FLAG_TEMPORARY);
    // A failed ASSERT leaves only this function; the calling test would go on unbound.
    ASSERT_EQ(dhcp_start('a' | DHCP_START_FRESH), 0);
    ASSERT_TRUE(advance_until_sent(1, 200));
    deliver({.options = offer_options()});
    ASSERT_EQ(dhcp_state(), DHCP_STATE_REQUESTING);
    deliver({.options = ack});
    // The probe goes unanswered: four ARP requests half a second apart.
    for (uint32_t i = 0; i < ARP_RETRY_PERIOD * ARP_RETRIES + 2 && dhcp_state() != DHCP_STATE_BOUND; ++i)
        advance(1);
    ASSERT_EQ(dhcp_state(), DHCP_STATE_BOUND);
    // The loop stops on the first tick that shows the bound state, so lease times can be measured
    // from here to the tick.
    bound_at = now();
    // The server is known again for the unicast renewal.
    arp_learn(SERVER_IP.data(), SERVER_MAC.data(), ARP_FLAG_TEMPORARY);
}
