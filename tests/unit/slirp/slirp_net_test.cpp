// The user-mode network's settings, and what it reads from the device's frames: the
// address it sends from and the data port of its passive FTP replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/slirp_net.h"
#include "ref_checksum.h"

namespace {

// One text given to slirp_parse_forward and the result expected from it. Rows for refused texts
// fill in only the first two members; the rest are zeroed by aggregate initialization, host
// included, which is harmless only because the loop moves on before it reads them.
struct ForwardCase {
    const char *text;
    bool ok;
    bool udp;
    const char *host;
    uint16_t host_port;
    uint32_t guest;
    uint16_t guest_port;
};

TEST(SlirpForward, parses_the_forms_a_user_writes)
{
    // The accepted rows also fix what an omitted part means: no protocol reads as TCP and no host
    // address as 127.0.0.1. The refused ones include both ends of the port range, 0 and 65536,
    // digits followed by a letter, and a host name where a numeric address is needed.
    const ForwardCase cases[] = {
        {"tcp:127.0.0.1:8080-:80", true, false, "127.0.0.1", 8080, 0, 80},
        {"tcp::8081-:80", true, false, "127.0.0.1", 8081, 0, 80},
        {"::9000-:23", true, false, "127.0.0.1", 9000, 0, 23},
        {"udp:0.0.0.0:1137-:137", true, true, "0.0.0.0", 1137, 0, 137},
        {"tcp:127.0.0.1:8080-192.168.0.20:80", true, false, "127.0.0.1", 8080, 0xC0A80014, 80},
        {"tcp:127.0.0.1:8080:80", false},
        {"tcp:127.0.0.1:0-:80", false},
        {"tcp:127.0.0.1:65536-:80", false},
        {"tcp:127.0.0.1:80a-:80", false},
        {"tcp:127.0.0.1:8080-:", false},
        {"tcp:localhost:8080-:80", false},
        {"sctp:127.0.0.1:8080-:80", false},
        {"tcp:127.0.0.1:8080-10.0.0.5:80", false},  // outside the device's network
        {"", false},
    };
    for (const ForwardCase &c : cases) {
        // Both are fresh for each row, so a message found after a refusal comes from this call and
        // not from the row before.
        SlirpForward f;
        std::string error;
        ASSERT_EQ(slirp_parse_forward(c.text, f, error), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(f.udp, c.udp) << c.text;
        EXPECT_EQ(slirp_address_text(f.host_address), c.host) << c.text;
        EXPECT_EQ(f.host_port, c.host_port) << c.text;
        EXPECT_EQ(f.guest_address, c.guest) << c.text;
        EXPECT_EQ(f.guest_port, c.guest_port) << c.text;
    }
}

// Reduces the forwards to (host port, guest port) pairs in their stored order. Comparing two such
// vectors therefore checks order as well as content, but says nothing about protocol or addresses.
std::vector<std::pair<uint16_t, uint16_t>> ports(const SlirpSettings &s)
{
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const SlirpForward &f : s.forwards)
        out.emplace_back(f.host_port, f.guest_port);
    return out;
}

TEST(SlirpSettings, defaults_and_what_replaces_them)
{
    using P = std::vector<std::pair<uint16_t, uint16_t>>;
    // The text is what follows "user" in a --net value, which is why it is either empty or starts
    // with a comma. The expected order matters: a replacement stands where the first default it
    // displaces stood, and unrelated forwards come after the defaults. Two forwards that claim the
    // same host port are an error, unlike a forward that claims a default's.
    struct Case {
        const char *text;
        bool ok;
        P forwards;
    } cases[] = {
        {"", true, {{8080, 80}, {2323, 23}, {2121, 21}}},
        // Another host port for the web server replaces the default one.
        {",hostfwd=tcp::8081-:80", true, {{8081, 80}, {2323, 23}, {2121, 21}}},
        // A default's host port sent elsewhere replaces that default.
        {",hostfwd=tcp::8080-:8000", true, {{8080, 8000}, {2323, 23}, {2121, 21}}},
        // One forward that names the host port of one default and the device port of
        // another replaces both.
        {",hostfwd=tcp::8080-:23", true, {{8080, 23}, {2121, 21}}},
        {",hostfwd=tcp::9000-:9000,hostfwd=tcp::9001-:9001", true,
         {{8080, 80}, {2323, 23}, {2121, 21}, {9000, 9000}, {9001, 9001}}},
        {",hostfwd=tcp::9000-:80,hostfwd=tcp::9000-:23", false, {}},
        {",restrict=on", false, {}},
        {"x", false, {}},
        {",hostfwd=tcp::9000", false, {}},
    };
    for (const Case &c : cases) {
        SlirpSettings s;
        std::string error;
        // The assertion ends the whole test on a mismatch, because the forwards mean nothing if
        // the parse did not go as expected.
        ASSERT_EQ(slirp_parse_settings(c.text, s, error), c.ok) << c.text << ": " << error;
        if (c.ok)
            EXPECT_EQ(ports(s), c.forwards) << c.text;
        else
            EXPECT_FALSE(error.empty()) << c.text;
    }
}

TEST(SlirpOptions, net_chooses_the_back_end_once)
{
    // The arguments leave out the program name. The expected back end and interface are compared
    // only for accepted rows; for refused ones error_part must occur somewhere in the message, so
    // the rest of its wording may change freely.
    struct Case {
        std::vector<const char *> args;
        bool ok;
        NetChoice net;
        const char *nic;
        const char *error_part;
    } cases[] = {
        {{}, true, NetChoice::configured, "", ""},
        {{"--net", "user"}, true, NetChoice::user, "", ""},
        {{"--net=user,hostfwd=tcp::8081-:80"}, true, NetChoice::user, "", ""},
        {{"--net", "pcap:veth0"}, true, NetChoice::pcap, "veth0", ""},
        {{"--nic", "eth1"}, true, NetChoice::pcap, "eth1", ""},
        {{"--net", "pcap:"}, false, NetChoice::configured, "", "interface name"},
        {{"--net", "tap:tap0"}, false, NetChoice::configured, "", "user[,hostfwd=...] or pcap:NAME"},
        {{"--net", "user,hostfwd=bad"}, false, NetChoice::configured, "", "hostfwd 'bad'"},
        {{"--nic", "eth1", "--net", "user"}, false, NetChoice::configured, "", "give one"},
        {{"--net"}, false, NetChoice::configured, "", "needs a value"},
    };
    for (const Case &c : cases) {
        // The program name takes the place of argv[0]. The vector has no null pointer after its
        // last element, so in the row with a lone "--net" the missing value can be noticed only
        // from the count.
        std::vector<const char *> argv = {"qalmore-sim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions o;
        std::string error;
        bool ok = options_parse(int(argv.size()), argv.data(), o, error);
        // An empty argument list has no first element to read, so it gets a label of its own.
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        ASSERT_EQ(ok, c.ok) << what << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(o.net, c.net) << what;
        EXPECT_EQ(o.nic, c.nic) << what;
    }
    // The table above looks only at the back end and the interface name. This part checks that the
    // text after "user," also reaches the network settings, with the defaults merged in.
    RunOptions o;
    std::string error;
    const char *argv[] = {"qalmore-sim", "--net", "user,hostfwd=tcp::8081-:80"};
    ASSERT_TRUE(options_parse(3, argv, o, error));
    EXPECT_EQ(ports(o.user_net), (std::vector<std::pair<uint16_t, uint16_t>>{
                                     {8081, 80}, {2323, 23}, {2121, 21}}));
}

// An Ethernet frame with an IPv4 TCP segment from `source_port` carrying `payload`.
std::vector<uint8_t> tcp_frame(uint16_t source_port, const std::string &payload,
                               uint8_t tcp_words = 5)
{
    // tcp_words is the TCP header length in 32-bit words: 5 gives the plain 20 bytes, 8 gives 32,
    // of which 12 are options. All bytes not set below stay zero, both checksums and the
    // destination address included, so tests that need a valid checksum cannot take it from here.
    std::vector<uint8_t> f(14 + 20 + tcp_words * 4 + payload.size(), 0);
    f[12] = 0x08;
    uint8_t *ip = f.data() + 14;
    ip[0] = 0x45;
    uint16_t total = uint16_t(20 + tcp_words * 4 + payload.size());
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t src[4] = {192, 168, 0, 3};
    std::memcpy(ip + 12, src, 4);
    uint8_t *tcp = ip + 20;
    tcp[0] = uint8_t(source_port >> 8);
    tcp[1] = uint8_t(source_port);
    // The header length sits in the upper four bits, so 5 words become 0x50 and 8 become 0x80.
    tcp[12] = uint8_t(tcp_words << 4);
    std::memcpy(tcp + tcp_words * 4, payload.data(), payload.size());
    return f;
}

TEST(SlirpPassiveReply, the_data_port_of_the_devices_227_reply)
{
    // The last two numbers are the high and low byte of the port: 4,1 is 4 * 256 + 1 = 1025. The
    // closing parenthesis is required but the line end is not. A number above 255, one of four
    // digits, port 0, another wording and a source port other than 21 are all refused.
    struct Case {
        uint16_t source_port;
        const char *payload;
        bool found;
        uint16_t port;
    } cases[] = {
        {21, "227 PASV MODE (192,168,0,3,4,1).\r\n", true, 1025},
        {21, "227 PASV MODE (192,168,0,15,255,255).\r\n", true, 65535},
        {21, "227 PASV MODE (192,168,0,3,4,1)", true, 1025},
        {2121, "227 PASV MODE (192,168,0,3,4,1).\r\n", false, 0},
        {21, "227 Entering Passive Mode (192,168,0,3,4,1).\r\n", false, 0},
        {21, "227 PASV MODE (192,168,0,3,256,1).\r\n", false, 0},
        {21, "227 PASV MODE (192,168,0,3,4,0001).\r\n", false, 0},
        {21, "227 PASV MODE (192,168,0,3,4,1.\r\n", false, 0},
        {21, "227 PASV MODE (192,168,0,3,4,", false, 0},
        {21, "227 PASV MODE (192,168,0,3,0,0).\r\n", false, 0},
        {21, "227 PASV MODE (", false, 0},
        {21, "", false, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = tcp_frame(c.source_port, c.payload);
        uint16_t port = 0;
        EXPECT_EQ(slirp_passive_reply_port(f.data(), uint32_t(f.size()), port), c.found)
            << c.payload;
        if (c.found)
            EXPECT_EQ(port, c.port) << c.payload;
    }
    // With TCP options before the text.
    std::vector<uint8_t> f = tcp_frame(21, "227 PASV MODE (192,168,0,3,19,136).\r\n", 8);
    uint16_t port = 0;
    ASSERT_TRUE(slirp_passive_reply_port(f.data(), uint32_t(f.size()), port));
    // 19 * 256 + 136 = 5000. The text is found only if its start is taken from the TCP header
    // length and not from a fixed offset.
    EXPECT_EQ(port, 5000);
}

// Sums to 0xFFFF when the TCP checksum of a tcp_frame() is right.
uint16_t tcp_sum(const std::vector<uint8_t> &f)
{
    // Builds the 12-byte pseudo-header: both addresses copied from the IP header, a zero, protocol
    // 6 and the segment length. Its even size keeps the 16-bit words aligned when the sum carries
    // on into the segment. The length comes from the frame size, so the frame must have no padding
    // at its end.
    std::vector<uint8_t> pseudo(f.begin() + 14 + 12, f.begin() + 14 + 20);
    uint32_t segment = uint32_t(f.size() - 14 - 20);
    pseudo.push_back(0);
    pseudo.push_back(6);
    pseudo.push_back(uint8_t(segment >> 8));
    pseudo.push_back(uint8_t(segment));
    std::vector<uint8_t> tcp(f.begin() + 14 + 20, f.end());
    return ref_sum(tcp, ref_sum(pseudo));
}

TEST(SlirpPassiveReply, another_host_port_is_written_only_where_its_text_is_as_long)
{
    // The new port has to fit the characters of the old one: 49745 is 194 * 256 + 81, so "194,80"
    // becomes "194,81". Port 2000 would be "7,208", one character shorter, and is refused.
    struct Case {
        const char *payload;
        uint16_t port;
        const char *rewritten;  // null: refused, frame unchanged
    } cases[] = {
        {"227 PASV MODE (192,168,0,3,194,80).\r\n", 49745,
         "227 PASV MODE (192,168,0,3,194,81).\r\n"},
        {"227 PASV MODE (192,168,0,3,4,1).\r\n", 1026, "227 PASV MODE (192,168,0,3,4,2).\r\n"},
        {"227 PASV MODE (192,168,0,3,194,80).\r\n", 49920,
         "227 PASV MODE (192,168,0,3,195,0).\r\n"},  // "195,0" is one shorter
        {"227 PASV MODE (192,168,0,3,194,80).\r\n", 2000, nullptr},
        {"227 PASV MODE (192,168,0,3,194,80).\r\n", 0, nullptr},
        {"200 Command okay (194,80).\r\n", 49745, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = tcp_frame(21, c.payload);
        std::vector<uint8_t> before = f;
        bool done = slirp_rewrite_passive_port(f.data(), uint32_t(f.size()), c.port);
        // A row expects refusal in two ways: a null text, or a text whose length differs from the
        // payload's. Another length would change the size of the datagram and shift the sequence
        // numbers of everything sent after it.
        if (c.rewritten == nullptr || std::strlen(c.rewritten) != std::strlen(c.payload)) {
            EXPECT_FALSE(done) << c.payload << " " << c.port;
            EXPECT_EQ(f, before) << c.payload;
            continue;
        }
        ASSERT_TRUE(done) << c.payload << " " << c.port;
        std::vector<uint8_t> want = tcp_frame(21, c.rewritten);
        // These two bytes are the TCP checksum, which tcp_frame() leaves at zero. Clearing them
        // lets the comparison cover every other byte of the frame.
        f[14 + 20 + 16] = f[14 + 20 + 17] = 0;
        EXPECT_EQ(f, want) << c.payload;
        // The checksum was just cleared, so the frame is built and rewritten again. It starts with
        // a zero checksum, not a valid one, so the sum is right only if the rewrite computes it
        // over the whole segment.
        f = tcp_frame(21, c.payload);
        slirp_rewrite_passive_port(f.data(), uint32_t(f.size()), c.port);
        EXPECT_EQ(tcp_sum(f), 0xFFFF) << c.payload;
        uint16_t port = 0;
        ASSERT_TRUE(slirp_passive_reply_port(f.data(), uint32_t(f.size()), port));
        EXPECT_EQ(port, c.port);
    }
}

TEST(SlirpPassiveReply, lengths_in_the_headers_never_reach_past_the_frame)
{
    const std::string text = "227 PASV MODE (192,168,0,3,4,1).\r\n";
    std::vector<uint8_t> good = tcp_frame(21, text);
    uint16_t port = 0;
    // Every cut of the frame short of its full length.
    for (size_t n = 0; n < good.size(); ++n) {
        // Each cut gets a vector of its own size, so a memory checker can see a read past it. Even
        // the cut that loses only the final newline is refused: the port is still readable there,
        // but the IP total length is one more than the bytes present.
        std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
        EXPECT_FALSE(slirp_passive_reply_port(cut.data(), uint32_t(n), port)) << n;
    }
    // Changes a single byte of a copy of the good frame, so each refusal below is due to that byte
    // alone.
    auto with = [&](size_t offset, uint8_t value) {
        std::vector<uint8_t> f = good;
        f[offset] = value;
        return f;
    };
    // The good datagram has 74 bytes: 20 of IP header, 20 of TCP header and 34 of text. With a
    // 60-byte IP header only 14 remain, too few for a TCP header, and a 60-byte TCP header does
    // not fit into the 54 after a plain IP header.
    const std::vector<uint8_t> bad[] = {
        with(14 + 2, 0xFF),     // IP total length beyond the frame
        with(14 + 3, 30),       // IP total length shorter than the headers
        with(14 + 0, 0x4F),     // IP header of 60 bytes eats the segment
        with(14 + 20 + 12, 0xF0),  // TCP header of 60 bytes beyond the datagram
        with(14 + 6, 0x20),     // a fragment
        with(14 + 9, 17),       // UDP
        with(12, 0x86),         // another EtherType
    };
    for (const std::vector<uint8_t> &f : bad)
        EXPECT_FALSE(slirp_passive_reply_port(f.data(), uint32_t(f.size()), port));
    // The length claims 100 bytes, so the null pointer itself has to be checked before the first
    // read.
    EXPECT_FALSE(slirp_passive_reply_port(nullptr, 100, port));
}

TEST(SlirpFrameSource, the_address_the_device_sends_from)
{
    std::vector<uint8_t> ip = tcp_frame(80, "x");
    uint32_t a = 0;
    ASSERT_TRUE(slirp_frame_source(ip.data(), uint32_t(ip.size()), a));
    EXPECT_EQ(a, 0xC0A80003u);

    // 14 bytes of Ethernet header and 28 of ARP. The sender's IP address lies 14 bytes into the
    // ARP part, at offset 28. Apart from the EtherType the other fields stay zero, and the address
    // must be found all the same.
    std::vector<uint8_t> arp(42, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    const uint8_t sender[4] = {192, 168, 0, 15};
    std::memcpy(arp.data() + 28, sender, 4);
    ASSERT_TRUE(slirp_frame_source(arp.data(), uint32_t(arp.size()), a));
    EXPECT_EQ(a, 0xC0A8000Fu);

    // A DHCP client that has no address yet, a short ARP, a short IPv4 header.
    std::memset(ip.data() + 14 + 12, 0, 4);
    EXPECT_FALSE(slirp_frame_source(ip.data(), uint32_t(ip.size()), a));
    // One byte less than a whole ARP frame, although the sender's address itself would still be
    // inside.
    EXPECT_FALSE(slirp_frame_source(arp.data(), 41, a));
    EXPECT_FALSE(slirp_frame_source(ip.data(), 33, a));
    EXPECT_FALSE(slirp_frame_source(arp.data(), 13, a));
}

}  // namespace

namespace {

// A DHCP reply from the server's port 67 to the client's 68 that hands out `yiaddr`, with
// `options` after the magic cookie.
std::vector<uint8_t> dhcp_reply(const std::vector<uint8_t> &options,
                                const uint8_t yiaddr[4] = nullptr)
{
    // 236 bytes of fixed BOOTP fields and the 4 of the cookie come before the options.
    const uint32_t bootp_size = 240 + uint32_t(options.size());
    std::vector<uint8_t> f(14 + 20 + 8 + bootp_size, 0);
    f[12] = 0x08;
    uint8_t *ip = f.data() + 14;
    ip[0] = 0x45;
    uint16_t total = uint16_t(20 + 8 + bootp_size);
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[9] = 17;
    uint8_t *udp = ip + 20;
    // Both ports are below 256, so setting the low byte is enough. The UDP length and checksum
    // stay zero, and the tests expect an ACK to be recognized without them.
    udp[1] = 67;
    udp[3] = 68;
    uint8_t *bootp = udp + 8;
    bootp[0] = 2;
    const uint8_t leased[4] = {192, 168, 0, 15};
    std::memcpy(bootp + 16, yiaddr != nullptr ? yiaddr : leased, 4);
    const uint8_t magic[4] = {0x63, 0x82, 0x53, 0x63};
    std::memcpy(bootp + 236, magic, 4);
    std::memcpy(bootp + 240, options.data(), options.size());
    return f;
}

TEST(SlirpDhcpAck, the_address_the_network_leases_to_the_device)
{
    // Each option is a code, a length and that many bytes of value, except the single-byte pad 0
    // and end mark 255. Option 53 is the message type, and only the value 5 counts. The second row
    // makes the walk step over two pads and a four-byte mask to reach it.
    struct Case {
        std::vector<uint8_t> options;
        bool found;
    } cases[] = {
        {{53, 1, 5, 255}, true},                  // ACK
        {{0, 0, 1, 4, 255, 255, 254, 0, 53, 1, 5, 255}, true},  // after pads and a mask
        {{53, 1, 2, 255}, false},                 // OFFER
        {{53, 1, 6, 255}, false},                 // NAK
        {{255}, false},                           // no message type
        {{1, 200, 53, 1, 5}, false},              // an option longer than the datagram
        {{53, 1}, false},                         // cut inside the option
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = dhcp_reply(c.options);
        uint32_t a = 0;
        EXPECT_EQ(slirp_dhcp_ack_address(f.data(), uint32_t(f.size()), a), c.found);
        if (c.found)
            EXPECT_EQ(a, 0xC0A8000Fu);
    }
    std::vector<uint8_t> ack = dhcp_reply({53, 1, 5, 255});
    uint32_t a = 0;
    // The frame has 286 bytes, so the longest cut tried is 281, which ends one byte before the end
    // of the cookie.
    for (size_t n = 0; n < ack.size() - 4; ++n)  // the last bytes are the end mark
        EXPECT_FALSE(slirp_dhcp_ack_address(ack.data(), uint32_t(n), a)) << n;
    const uint8_t none[4] = {0, 0, 0, 0};
    // An ACK that assigns no address must not be reported as a lease of 0.0.0.0.
    std::vector<uint8_t> zero = dhcp_reply({53, 1, 5, 255}, none);
    EXPECT_FALSE(slirp_dhcp_ack_address(zero.data(), uint32_t(zero.size()), a));
    std::vector<uint8_t> request = dhcp_reply({53, 1, 5, 255});
    // The low byte of the UDP source port; everything else still looks like a valid ACK, so the
    // refusal rests on the port.
    request[14 + 20 + 1] = 68;  // from the client's port
    EXPECT_FALSE(slirp_dhcp_ack_address(request.data(), uint32_t(request.size()), a));
}

}  // namespace
