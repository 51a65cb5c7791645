// The Telnet server over a real TCP connection of the stack: negotiation, command removal,
// echo, masked echo and the one-client rule.
#include <random>
#include <string>
#include <vector>

#include "kernel/heap.h"

#include "app/telnet.h"
#include "tcp_peer.h"

namespace {

using namespace tcp_peer;

struct AppEvent {
    uint8_t event;
    std::string data;
};

std::vector<AppEvent> app_events;
int conreq_answer = 0;
int ack_answer = 0;

int test_application(int8_t, uint8_t event, uint8_t *data, uint16_t length)
{
    std::string d;
    if (event == TCP_EVENT_DATA)
        d.assign(reinterpret_cast<const char *>(data), length);
    app_events.push_back({event, d});
    if (event == TCP_EVENT_CONREQ)
        return conreq_answer;
    if (event == TCP_EVENT_ACK)
        return ack_answer;
    return 0;
}

class TelnetTest : public TcpPeerTest {
protected:
    void SetUp() override
    {
        TcpPeerTest::SetUp();
        app_events.clear();
        conreq_answer = 0;
        ack_answer = 0;
        socket = telnet_start(23, 120, 0, 0, test_application);
        ASSERT_GE(socket, 0);
    }
    TelnetService &service() { return telnet_services[0]; }
    std::string data_events() const
    {
        std::string all;
        for (const AppEvent &e : app_events) {
            if (e.event == TCP_EVENT_DATA)
                all += e.data + "|";
        }
        return all;
    }
    // Sends raw bytes and returns what the device sent back in answer, acknowledging until
    // nothing more comes (echoes of several characters may wait for an acknowledgement).
    std::string exchange(const std::string &bytes)
    {
        size_t before = peer.received.size();
        type(peer, bytes);
        drain(peer);
        return peer.received.substr(before);
    }
    int8_t socket = -1;
    Peer peer;
};

std::string iac(uint8_t command, uint8_t option)
{
    return std::string{char(TELNET_IAC), char(command), char(option)};
}

TEST_F(TelnetTest, start_listens_and_a_second_start_is_refused)
{
    EXPECT_EQ(service().state, TELNET_STATE_LISTENING);
    EXPECT_EQ(service().socket, socket);
    EXPECT_EQ(telnet_start(24, 120, 0, 0, test_application), -1);
    EXPECT_EQ(service().port, 23);
    EXPECT_EQ(tcp_socket(socket)->state, TCP_STATE_LISTEN);
}

TEST_F(TelnetTest, connection_events_reach_the_application)
{
    ASSERT_TRUE(connect(peer));
    ASSERT_GE(app_events.size(), 2u);
    EXPECT_EQ(app_events[0].event, TCP_EVENT_CONREQ);
    EXPECT_EQ(app_events[1].event, TCP_EVENT_CONNECTED);
    EXPECT_EQ(service().state, TELNET_STATE_CONNECTED);
}

TEST_F(TelnetTest, the_application_can_refuse_a_client)
{
    conreq_answer = TCP_REFUSE;
    EXPECT_FALSE(connect(peer));
    EXPECT_TRUE(peer.reset);
    EXPECT_EQ(service().state, TELNET_STATE_LISTENING);
}

struct NegotiationCase {
    const char *what;
    uint16_t flags_before;
    uint8_t command, option;
    std::string answer;
    uint16_t flags_after;
};

TEST_F(TelnetTest, negotiation_table)
{
    const NegotiationCase cases[] = {
        {"WILL BINARY", TELNET_ECHO, TELNET_WILL, 0, iac(TELNET_DO, 0), TELNET_PEER_BINARY},
        {"WILL other", 0, TELNET_WILL, 24, iac(TELNET_DONT, 24), 0},
        {"WONT any", TELNET_ECHO, TELNET_WONT, 1, iac(TELNET_DONT, 1), TELNET_ECHO},
        {"DO ECHO after our WILL", TELNET_WILL_ECHO_SENT, TELNET_DO, 1, "", TELNET_ECHO},
        {"DO ECHO while echoing", TELNET_ECHO, TELNET_DO, 1, "", TELNET_ECHO},
        {"DO ECHO otherwise", 0, TELNET_DO, 1, iac(TELNET_WILL, 1), TELNET_ECHO},
        {"DO BINARY", 0, TELNET_DO, 0, iac(TELNET_WILL, 0), 0},
        {"DO other", 0, TELNET_DO, 3, iac(TELNET_WONT, 3), 0},
        {"DONT ECHO after our WONT", TELNET_ECHO | TELNET_WONT_ECHO_SENT, TELNET_DONT, 1, "", 0},
        {"DONT ECHO while echoing", TELNET_ECHO, TELNET_DONT, 1, iac(TELNET_WONT, 1), 0},
        // No answer where nothing changes: our offer refused, or echo already off.
        {"DONT ECHO refusing our WILL", TELNET_WILL_ECHO_SENT, TELNET_DONT, 1, "", 0},
        {"DONT ECHO while not echoing", 0, TELNET_DONT, 1, "", 0},
        {"DONT other", TELNET_ECHO, TELNET_DONT, 5, iac(TELNET_WONT, 5), TELNET_ECHO},
    };
    ASSERT_TRUE(connect(peer));
    for (const NegotiationCase &c : cases) {
        service().flags = c.flags_before;
        app_events.clear();
        EXPECT_EQ(exchange(iac(c.command, c.option)), c.answer) << c.what;
        EXPECT_EQ(service().flags, c.flags_after) << c.what;
        // The command is removed: the application sees an empty segment.
        EXPECT_EQ(data_events(), "|") << c.what;
    }
}

TEST_F(TelnetTest, other_commands_pass_on_as_data)
{
    ASSERT_TRUE(connect(peer));
    exchange("a" + std::string{char(TELNET_IAC), char(0xF1)} + "b");  // IAC NOP
    EXPECT_EQ(data_events(), "a\xff\xf1" "b|");
}

TEST_F(TelnetTest, iac_iac_is_one_data_byte)
{
    ASSERT_TRUE(connect(peer));
    exchange("x\xff\xffy");
    EXPECT_EQ(data_events(), "x\xffy|");
}

TEST_F(TelnetTest, an_iac_at_the_end_of_a_segment_joins_the_next_segment)
{
    ASSERT_TRUE(connect(peer));
    service().flags = TELNET_WILL_ECHO_SENT;
    EXPECT_EQ(exchange("ab\xff"), "");
    EXPECT_NE(service().flags & TELNET_IAC_PENDING, 0);
    EXPECT_EQ(exchange(std::string{char(TELNET_DO), char(1)} + "c"), "c");  // echoing from now on
    EXPECT_EQ(service().flags, TELNET_ECHO);
    EXPECT_EQ(data_events(), "ab|c|");
}

TEST_F(TelnetTest, a_pending_iac_before_another_byte_stays_inside_the_segment)
{
    ASSERT_TRUE(connect(peer));
    exchange("\xff");
    exchange("\xf1");  // one byte after a carried IAC: nothing is written past it
    exchange("\xff");
    exchange("\xff" "z");
    EXPECT_EQ(data_events(), "|\xf1||\xff" "z|");
}

TEST_F(TelnetTest, a_command_without_its_option_is_data)
{
    ASSERT_TRUE(connect(peer));
    EXPECT_EQ(exchange(std::string{'q', char(TELNET_IAC), char(TELNET_DO)}), "");
    EXPECT_EQ(data_events(), "q\xff\xfd|");
}

TEST_F(TelnetTest, offer_echo_then_do_echo_gets_no_answer_and_echoing_starts)
{
    ASSERT_TRUE(connect(peer));
    EXPECT_EQ(telnet_control(socket, TELNET_CMD_OFFER_ECHO), 1);
    collect(peer);
    EXPECT_EQ(peer.received, iac(TELNET_WILL, 1));
    ack(peer);
    EXPECT_EQ(exchange(iac(TELNET_DO, 1)), "");
    EXPECT_EQ(exchange("hello"), "hello");
    EXPECT_EQ(exchange("\r\n"), "\r\n");
}

TEST_F(TelnetTest, refuse_echo_then_dont_echo_gets_no_answer)
{
    ASSERT_TRUE(connect(peer));
    service().flags = TELNET_ECHO;
    EXPECT_EQ(telnet_control(socket, TELNET_CMD_REFUSE_ECHO), 1);
    collect(peer);
    EXPECT_EQ(peer.received, iac(TELNET_WONT, 1));
    ack(peer);
    EXPECT_EQ(exchange(iac(TELNET_DONT, 1)), "");
    EXPECT_EQ(service().flags, 0);
    EXPECT_EQ(exchange("quiet"), "");
}

// One star per character typed: the line's end is none of the password's characters.
TEST_F(TelnetTest, masked_echo_answers_one_star_per_character)
{
    ASSERT_TRUE(connect(peer));
    service().flags = TELNET_ECHO;
    EXPECT_EQ(telnet_control(socket, TELNET_CMD_MASK_ON), 0);
    const std::pair<const char *, const char *> cases[] = {
        {"abc", "***"},       {"s", "*"},      {"\b", "\b \b"}, {"a\bb", "*\b \b*"},
        {":x", ":*"},         {"\r\n", ""},  {"\r", ""},       {"pw\r\nx", "***"},
        {"\n", ""},
    };
    std::string typed;
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(exchange(in), out) << in;
        typed += in;
    }
    telnet_control(socket, TELNET_CMD_MASK_OFF);
    EXPECT_EQ(exchange("abc"), "abc");
    std::string all;
    for (const AppEvent &e : app_events) {
        if (e.event == TCP_EVENT_DATA)
            all += e.data;
    }
    EXPECT_EQ(all, typed + "abc");  // the application gets the real text
}

// The application switches the mask with a character in the middle of a segment, as the
// login does when the name line ends and the password follows in the same segment.
TEST_F(TelnetTest, echo_and_mask_follow_the_application_character_by_character)
{
    ASSERT_TRUE(connect(peer));
    service().flags = TELNET_ECHO;
    static int8_t the_socket;
    the_socket = socket;
    service().application = [](int8_t, uint8_t event, uint8_t *data, uint16_t length) {
        if (event == TCP_EVENT_DATA && length != 0 && data[0] == '\r')
            telnet_control(the_socket, TELNET_CMD_MASK_ON);
        if (event == TCP_EVENT_DATA && length != 0 && data[0] == '#')
            telnet_control(the_socket, TELNET_CMD_MASK_OFF);
        return 0;
    };
    EXPECT_EQ(exchange("name\r\nsecret\r#ab"), "name\r\n******" "*ab");
    EXPECT_EQ(exchange(std::string("\r\0x", 3)), std::string("\r\0*", 3));
}

// A line typed in one segment is echoed as one segment, and what the application answers
// at its end goes out behind it at once, with nothing acknowledged yet: an answer that must
// not wait (the last words before a reset request) is not kept back behind a segment per
// echoed character.
TEST_F(TelnetTest, a_line_in_one_segment_is_echoed_in_one_segment_and_its_answer_follows_at_once)
{
    ASSERT_TRUE(connect(peer));
    service().flags = TELNET_ECHO;
    static int8_t the_socket;
    the_socket = socket;
    service().application = [](int8_t, uint8_t event, uint8_t *data, uint16_t length) {
        static const char answer[] = "\n\rConfiguration saved\n\r";
        if (event == TCP_EVENT_DATA && length != 0 && data[0] == '\r')
            tcp_buffered_send(the_socket, reinterpret_cast<const uint8_t *>(answer),
                              sizeof answer - 1, TCP_BUF_SEND);
        return 0;
    };
    // A session under way: earlier output has let the ring keep several frames out.
    for (int i = 0; i < 4; ++i)
        exchange("ab\b\b");
    type(peer, "MAC 02-11-22-33-44-55\r\n");
    std::vector<std::string> data;
    for (const tcp_peer::Segment &s : collect(peer)) {
        if (!s.data.empty())
            data.emplace_back(s.data.begin(), s.data.end());
    }
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], "MAC 02-11-22-33-44-55\r\n");
    EXPECT_EQ(data[1], "\n\rConfiguration saved\n\r");
}

TEST_F(TelnetTest, raw_mode_passes_everything)
{
    ASSERT_TRUE(connect(peer));
    service().flags = TELNET_ECHO;
    telnet_control(socket, TELNET_CMD_RAW);
    EXPECT_EQ(exchange(iac(TELNET_DO, 3) + "r"), "");
    EXPECT_EQ(data_events(), "\xff\xfd\x03r|");
    telnet_control(socket, TELNET_CMD_STRIP_ON);
    app_events.clear();
    // Commands go, nothing is negotiated in raw mode: they pass as data.
    EXPECT_EQ(exchange(iac(TELNET_DO, 3) + "s"), iac(TELNET_DO, 3) + "s");
    telnet_control(socket, TELNET_CMD_COOKED);
    EXPECT_EQ(service().flags & TELNET_RAW, 0);
    EXPECT_EQ(exchange(iac(TELNET_DO, 3)), iac(TELNET_WONT, 3));
}

TEST_F(TelnetTest, control_commands_set_and_clear_their_flags)
{
    struct Case {
        uint8_t command;
        uint16_t before, after;
    };
    const Case cases[] = {
        {TELNET_CMD_MASK_ON, 0, TELNET_MASK},
        {TELNET_CMD_MASK_OFF, 0xFFFF, uint16_t(~TELNET_MASK)},
        {TELNET_CMD_COOKED, 0xFFFF, uint16_t(~(TELNET_RAW | TELNET_PEER_BINARY))},
        {TELNET_CMD_RAW, 0, TELNET_RAW},
        {TELNET_CMD_STRIP_ON, 0, TELNET_RAW_STRIP},
        {TELNET_CMD_STRIP_OFF, 0xFFFF, uint16_t(~TELNET_RAW_STRIP)},
        {TELNET_CMD_BINARY_ON, 0, TELNET_BINARY},
        {TELNET_CMD_BINARY_OFF, 0xFFFF, uint16_t(~TELNET_BINARY)},
        {TELNET_CMD_RESET, 0xFFFF, 0},
        {11, 0x1234, 0x1234},
    };
    for (const Case &c : cases) {
        service().flags = c.before;
        EXPECT_EQ(telnet_control(socket, c.command), 0);
        EXPECT_EQ(service().flags, c.after) << int(c.command);
    }
    EXPECT_EQ(telnet_control(7, TELNET_CMD_OFFER_ECHO), 0);  // no such service
}

TEST_F(TelnetTest, binary_output_doubles_0xff)
{
    ASSERT_TRUE(connect(peer));
    EXPECT_FALSE(telnet_is_binary(socket));
    const uint8_t text[] = {'a', 0xFF, 'b'};
    tcp_buffered_send(socket, text, 3, TCP_BUF_SEND);
    collect(peer);
    EXPECT_EQ(peer.received, "a\xff" "b");
    ack(peer);
    telnet_control(socket, TELNET_CMD_BINARY_ON);
    EXPECT_TRUE(telnet_is_binary(socket));
    tcp_buffered_send(socket, text, 3, TCP_BUF_SEND);
    collect(peer);
    EXPECT_EQ(peer.received, "a\xff" "ba\xff\xff" "b");
    EXPECT_FALSE(telnet_is_binary(socket + 1));
}

// Answers queued behind frames in flight go out later with other octets; they must still go
// out raw while binary output doubles IACs.
TEST_F(TelnetTest, negotiation_in_one_segment_is_answered_byte_for_byte_in_binary_mode)
{
    struct Case {
        std::string asked, answers;
    };
    const Case cases[] = {
        {iac(TELNET_DO, 3) + iac(TELNET_WILL, 24) + iac(TELNET_WILL, 0),
         iac(TELNET_WONT, 3) + iac(TELNET_DONT, 24) + iac(TELNET_DO, 0)},
        {iac(TELNET_WILL, 24) + iac(TELNET_WILL, 0) + iac(TELNET_DO, 5),
         iac(TELNET_DONT, 24) + iac(TELNET_DO, 0) + iac(TELNET_WONT, 5)},
        {iac(TELNET_DO, 3) + iac(TELNET_DO, 5) + iac(TELNET_DO, 6) + iac(TELNET_DO, 7) +
             iac(TELNET_DO, 8) + iac(TELNET_DO, 9),
         iac(TELNET_WONT, 3) + iac(TELNET_WONT, 5) + iac(TELNET_WONT, 6) + iac(TELNET_WONT, 7) +
             iac(TELNET_WONT, 8) + iac(TELNET_WONT, 9)},
    };
    uint16_t port = 41000;
    for (const Case &c : cases) {
        Peer client;
        client.port = port++;
        ASSERT_TRUE(connect(client));
        size_t before = client.received.size();
        type(client, iac(TELNET_WILL, 0));  // binary from the client on
        collect(client);
        ASSERT_EQ(client.received.substr(before), iac(TELNET_DO, 0));
        ack(client);
        ASSERT_TRUE(telnet_is_binary(socket));
        before = client.received.size();
        type(client, c.asked);
        drain(client);  // acknowledged as they come, as a real client does
        EXPECT_EQ(client.received.substr(before), c.answers);
        reset(client);
    }
}

// A client that reads slowly: its window stays below half its MSS, and the retransmission
// finds nothing it may send yet. The output waits in the ring instead of being given up.
TEST_F(TelnetTest, a_repeat_held_back_by_a_small_window_keeps_the_connection)
{
    peer.window = 300;
    ASSERT_TRUE(connect(peer));
    const std::string text = "slow reader";
    tcp_buffered_send(socket, reinterpret_cast<const uint8_t *>(text.data()), uint16_t(text.size()),
                      TCP_BUF_SEND);
    advance(20 * 10);  // retransmissions, nothing acknowledged
    collect(peer);
    EXPECT_FALSE(peer.reset);
    drain(peer);
    EXPECT_EQ(peer.received, text);
    EXPECT_EQ(tcp_socket(socket)->state, TCP_STATE_ESTABLISHED);
}

TEST_F(TelnetTest, a_second_client_is_refused_until_the_first_leaves)
{
    ASSERT_TRUE(connect(peer));
    Peer second;
    second.ip = OTHER_IP;
    second.port = 40001;
    EXPECT_FALSE(connect(second));
    EXPECT_TRUE(second.reset);
    // The first leaves.
    send(peer, FIN | ACK);
    drain(peer);
    advance(20 * 6);  // through the time-wait of the closed connection
    EXPECT_EQ(service().state, TELNET_STATE_LISTENING);
    Peer third;
    third.ip = OTHER_IP;
    third.port = 40002;
    EXPECT_TRUE(connect(third));
    EXPECT_EQ(service().state, TELNET_STATE_CONNECTED);
}

TEST_F(TelnetTest, the_application_closes_with_its_ack_answer)
{
    ASSERT_TRUE(connect(peer));
    const uint8_t text[] = {'b', 'y', 'e'};
    tcp_buffered_send(socket, text, 3, TCP_BUF_SEND);
    collect(peer);
    ack_answer = TCP_APP_CLOSED;
    ack(peer);
    collect(peer);
    EXPECT_TRUE(peer.fin);
}

TEST_F(TelnetTest, release_ends_the_service_and_start_works_again)
{
    ASSERT_TRUE(connect(peer));
    telnet_release(socket);
    EXPECT_EQ(service().socket, -1);
    EXPECT_EQ(tcp_socket(socket)->state, TCP_STATE_FREE);
    int8_t again = telnet_start(23, 120, 0, 0, test_application);
    EXPECT_GE(again, 0);
    Peer next;
    next.port = 40005;
    EXPECT_TRUE(connect(next));
}


// Hostile streams: commands cut at segment ends, long subnegotiations, runs of 0xFF and
// floods of negotiation, each segment a frame of exactly its size. The service must hand
// the application no more than each segment held, and stay usable afterwards.
TEST_F(TelnetTest, hostile_streams_in_random_segments)
{
    // The socket's send ring is taken from the heap at its first buffered send and kept.
    uint16_t heap_before = 0;
    std::mt19937 random(8540);
    auto piece = [&random]() {
        std::string p;
        switch (random() % 7) {
        case 0:
            p.assign(1 + random() % 700, char(TELNET_IAC));
            break;
        case 1: {  // subnegotiation, often longer than a segment
            p = std::string{char(TELNET_IAC), char(250), char(random() % 40)};
            for (uint32_t n = random() % 900; n > 0; --n)
                p += char(random() % 3 == 0 ? TELNET_IAC : random());
            if (random() % 2 != 0)
                p += std::string{char(TELNET_IAC), char(240)};
            break;
        }
        case 2:
            for (uint32_t n = 1 + random() % 400; n > 0; --n)
                p += iac(uint8_t(251 + random() % 4), uint8_t(random() % 4 == 0 ? 1 : random()));
            break;
        case 3:
            p = std::string{char(TELNET_IAC)};
            break;
        case 4:
            p = std::string{char(TELNET_IAC), char(uint8_t(240 + random() % 16))};
            break;
        default:
            for (uint32_t n = 1 + random() % 200; n > 0; --n)
                p += char(random());
            break;
        }
        return p;
    };
    for (int n = 0; n < 600; ++n) {
        Peer p;
        p.port = uint16_t(20000 + n);
        ASSERT_TRUE(connect(p)) << "case " << n;
        if (n % 3 == 0)
            telnet_control(socket, TELNET_CMD_OFFER_ECHO);
        // Some clients acknowledge nothing, so that answers and echo fill the output space.
        p.hold_ack = n % 4 == 1;
        p.held_ack = p.device_next;
        std::string stream;
        for (uint32_t k = 1 + random() % 5; k > 0; --k)
            stream += piece();
        size_t at = 0;
        while (at < stream.size()) {
            size_t size = std::min<size_t>(stream.size() - at, 1 + random() % 1400);
            app_events.clear();
            type(p, stream.substr(at, size));
            for (const AppEvent &e : app_events) {
                if (e.event == TCP_EVENT_DATA)
                    ASSERT_LE(e.data.size(), size) << "case " << n;
            }
            drain(p);
            at += size;
        }
        reset(p);
        ASSERT_EQ(service().state, TELNET_STATE_LISTENING) << "case " << n;
        ASSERT_EQ(tcp_socket(socket)->state, TCP_STATE_LISTEN) << "case " << n;
        if (n == 0)
            heap_before = heap_free_bytes();
        ASSERT_EQ(heap_free_bytes(), heap_before) << "case " << n;
    }
    // A plain client afterwards: its data arrives as typed and echo works.
    ASSERT_TRUE(connect(peer));
    app_events.clear();
    EXPECT_EQ(exchange(iac(TELNET_DO, TELNET_OPT_ECHO)), iac(TELNET_WILL, TELNET_OPT_ECHO));
    EXPECT_EQ(exchange("hello"), "hello");
    EXPECT_EQ(data_events(), "|h|e|l|l|o|");  // one character at a time while echoing
}

}  // namespace
