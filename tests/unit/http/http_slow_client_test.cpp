// Clients that hold the web server's four connections: idle ones, ones that send their
// request header a byte at a time, and ones that announce a small MSS. Over the real stack
// with kernel time, so that TCP's idle countdown and the header deadline meet as they do on
// the wire.
#include <string>
#include <vector>

#include "app/http.h"
#include "http_files.h"
#include "kernel/file.h"
#include "tcp_peer.h"

namespace {

namespace tp = tcp_peer;

const std::string CREDENTIALS = "QURNSU46a0Jyb3Zhbg==";  // ADMIN:kBrovan

std::string long_page()
{
    std::string page;
    for (int i = 0; page.size() < 3000; ++i)
        page += "line " + std::to_string(i) + " of a page longer than two frames\n";
    return page;
}

class HttpSlowClientTest : public TcpPeerTest {
protected:
    void SetUp() override
    {
        TcpPeerTest::SetUp();
        store_file('1', bytes_of(long_page()), FILE_TYPE_TXT);
    }
    static void serve(uint8_t flags) { http_start(nullptr, nullptr, nullptr, flags); }

    tp::Peer peer(uint16_t port)
    {
        tp::Peer p;
        p.port = port;
        p.device_port = HTTP_PORT;
        return p;
    }
    // SYN with `options`, then the ACK of the SYN+ACK.
    bool open(tp::Peer &p, const tp::Bytes &options)
    {
        send(p, tp::SYN, {}, options);
        auto segments = collect(p);
        if (segments.empty() || segments[0].flags != (tp::SYN | tp::ACK))
            return false;
        send(p, tp::ACK);
        collect(p);
        return true;
    }
    // Seconds until the device ends the connection (FIN or RST), at most `limit`; `act` runs
    // at the start of every second with the second's number.
    template <typename Act>
    int seconds_until_closed(tp::Peer &p, int limit, Act act)
    {
        for (int second = 0; second < limit; ++second) {
            act(second);
            advance(TCP_POLL_PERIOD);
            collect(p);
            if (p.fin || p.reset)
                return second + 1;
        }
        return -1;
    }
};

TEST_F(HttpSlowClientTest, a_request_header_has_a_deadline_from_the_connections_start)
{
    struct Case {
        const char *name;
        uint8_t flags;
        std::string first;      // sent at once after the handshake
        std::string trickle;    // then one byte of it every `period` seconds
        int period;
        uint16_t deadline;      // seconds from the connection's start
    } cases[] = {
        {"idle", 0, "", "", 0, HTTP_REQUEST_SECONDS},
        {"idle with authentication", HTTP_AUTHENTICATE, "", "", 0, HTTP_REQUEST_SECONDS},
        {"request line a byte every second", 0, "", "GET /1 HTTP/1.0\r\n", 1, HTTP_REQUEST_SECONDS},
        {"bare acknowledgements before the request line", 0, "", "", 1, HTTP_REQUEST_SECONDS},
        {"authorization scan a byte every 10 s", HTTP_AUTHENTICATE, "GET /1 HTTP/1.0\r\n",
         "Host: device.example\r\nAccept: */*\r\n", 10, HTTP_HEADER_SECONDS},
        {"upload header a byte every 10 s", 0, "POST /k1.txt HTTP/1.1\r\n",
         "Content-Type: multipart/form-data; boundary=XyZ\r\n", 10, HTTP_HEADER_SECONDS},
        {"bare acknowledgements every 5 s", HTTP_AUTHENTICATE, "GET /1 HTTP/1.0\r\n", "", 5,
         HTTP_HEADER_SECONDS},
        {"segments without ack every 5 s", HTTP_AUTHENTICATE, "GET /1 HTTP/1.0\r\n", "", -5,
         HTTP_HEADER_SECONDS},
    };
    uint16_t port = 41000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.flags);
        tp::Peer p = peer(port++);
        ASSERT_TRUE(open(p, {0x02, 0x04, 0x05, 0xB4}));
        if (!c.first.empty())
            type(p, c.first);
        size_t at = 0;
        int closed = seconds_until_closed(p, 130, [&](int second) {
            if (c.period == 0 || second == 0 || second % (c.period < 0 ? -c.period : c.period) != 0)
                return;
            if (c.period < 0)
                send(p, tp::PSH);  // no ACK flag: not a segment a synchronized peer sends
            else if (at < c.trickle.size())
                type(p, c.trickle.substr(at++, 1));
            else
                ack(p);
        });
        // The deadline and the pass that notices it; not the 120 s of the idle time-out.
        EXPECT_GE(closed, int(c.deadline));
        EXPECT_LE(closed, int(c.deadline) + 2);
        EXPECT_TRUE(p.received.empty());
        send(p, tp::FIN | tp::ACK);
        advance(10 * TCP_POLL_PERIOD);
        collect(p);
    }
    // All four connections listen again.
    for (int8_t k = 0; k < HTTP_CONNECTIONS; ++k)
        EXPECT_EQ(tcp_socket(k)->state, TCP_STATE_LISTEN) << int(k);
}

// Four clients hold every connection without a request: three idle, one sending its
// request line a byte at a time. Each new client takes the place of the one that has waited
// longest (reset), and gets its page at once.
TEST_F(HttpSlowClientTest, a_new_client_takes_the_place_of_the_longest_waiting_request)
{
    serve(0);
    std::vector<tp::Peer> holders;
    for (uint16_t k = 0; k < HTTP_CONNECTIONS; ++k) {
        holders.push_back(peer(uint16_t(44000 + k)));
        ASSERT_TRUE(open(holders.back(), {0x02, 0x04, 0x05, 0xB4}));
        advance(HTTP_RECLAIM_GRACE_TICKS);  // each a little later than the one before
    }
    type(holders[0], "G");  // still no request line
    collect(holders[0]);
    // Three new clients, before any of them has sent its request: the older holders go
    // first, and a new client is newer than every holder.
    std::vector<tp::Peer> fresh;
    for (uint16_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        fresh.push_back(peer(uint16_t(45000 + k)));
        ASSERT_TRUE(open(fresh.back(), {0x02, 0x04, 0x05, 0xB4}));
        for (uint16_t h = 0; h < HTTP_CONNECTIONS; ++h) {
            collect(holders[h]);
            EXPECT_EQ(holders[h].reset, h <= k) << h;
        }
    }
    for (tp::Peer &f : fresh) {
        send(f, tp::ACK | tp::PSH, bytes_of("GET /1 HTTP/1.0\r\n\r\n"));
        drain(f, 100);
        EXPECT_EQ(f.received, long_page());
        EXPECT_TRUE(f.fin);
        EXPECT_FALSE(f.reset);
    }
    collect(holders[3]);
    EXPECT_FALSE(holders[3].reset);
}

// Connections whose requests are being answered are not taken away: a client that finds
// them all busy gets no answer, and gets in with its next SYN once one has finished.
TEST_F(HttpSlowClientTest, connections_with_a_request_are_not_taken_for_a_new_client)
{
    serve(0);
    std::vector<tp::Peer> readers;
    for (uint16_t k = 0; k < HTTP_CONNECTIONS; ++k) {
        readers.push_back(peer(uint16_t(46000 + k)));
        ASSERT_TRUE(open(readers.back(), {0x02, 0x04, 0x05, 0xB4}));
        send(readers.back(), tp::ACK | tp::PSH, bytes_of("GET /1 HTTP/1.0\r\n\r\n"));
        collect(readers.back());  // the first frames, not acknowledged yet
    }
    tp::Peer late = peer(46100);
    advance(2 * TCP_POLL_PERIOD);
    send(late, tp::SYN, {}, {0x02, 0x04, 0x05, 0xB4});
    EXPECT_TRUE(collect(late).empty());
    for (tp::Peer &r : readers) {
        EXPECT_FALSE(r.reset);
        drain(r, 100);
        EXPECT_EQ(r.received, long_page());
        send(r, tp::FIN | tp::ACK);
        collect(r);
    }
    late.seq -= 1;  // the SYN again
    ASSERT_TRUE(open(late, {0x02, 0x04, 0x05, 0xB4}));
    send(late, tp::ACK | tp::PSH, bytes_of("GET /1 HTTP/1.0\r\n\r\n"));
    drain(late, 100);
    EXPECT_EQ(late.received, long_page());
}

TEST_F(HttpSlowClientTest, an_upload_keeps_the_idle_rule_while_its_data_flows)
{
    serve(0);
    Upload u;
    u.target = "/k1.txt";
    u.boundary = "XyZ";
    u.file = bytes_of("twelve bytes");
    Bytes all = u.bytes();
    std::string text = text_of(all);
    size_t body = text.find("\r\n\r\n") + 4;
    size_t file_start = text.find("\r\n\r\n", body) + 4;
    tp::Peer p = peer(42000);
    ASSERT_TRUE(open(p, {0x02, 0x04, 0x05, 0xB4}));
    type(p, text.substr(0, file_start));  // the header and the part header at once
    size_t at = file_start;
    // Then the file a byte every 4 s: 48 s, past the header deadline.
    int closed = seconds_until_closed(p, 80, [&](int second) {
        if (second % 4 == 3 && at < text.size() - 13)
            type(p, text.substr(at++, 1));
        else if (second == 60)
            type(p, text.substr(at));
    });
    EXPECT_EQ(closed, -1);  // still open after 80 s
    drain(p, 100);
    EXPECT_TRUE(p.fin);  // the reply page went out and the connection ended
    const char name[2] = {'k', 0};
    EXPECT_EQ(file_length(file_address(name)), 12u);
}

TEST_F(HttpSlowClientTest, frames_stay_within_the_peers_mss)
{
    struct Case {
        const char *name;
        tp::Bytes options;
        size_t limit;
    } cases[] = {
        {"536", {0x02, 0x04, 0x02, 0x18}, 536},
        {"100", {0x02, 0x04, 0x00, 0x64}, 100},
        {"none", {}, TCP_DEFAULT_PEER_MSS},
        {"zero counts as none", {0x02, 0x04, 0x00, 0x00}, TCP_DEFAULT_PEER_MSS},
        {"1460", {0x02, 0x04, 0x05, 0xB4}, HTTP_MAX_FRAME},
    };
    serve(0);
    uint16_t port = 43000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tp::Peer p = peer(port++);
        ASSERT_TRUE(open(p, c.options));
        send(p, tp::ACK | tp::PSH, bytes_of("GET /1 HTTP/1.0\r\n\r\n"));
        size_t largest = 0;
        for (int round = 0; round < 200 && !p.fin; ++round) {
            for (const tp::Segment &s : collect(p))
                largest = std::max(largest, s.data.size());
            ack(p);
        }
        EXPECT_EQ(p.received, long_page());
        EXPECT_LE(largest, c.limit);
        EXPECT_GE(largest, c.limit / 2);  // not just tiny frames
        send(p, tp::FIN | tp::ACK);
        collect(p);
        advance(6 * TCP_POLL_PERIOD);
    }
}

}  // namespace
