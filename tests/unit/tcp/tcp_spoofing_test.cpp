// Segments from someone who sees none of the traffic: RSTs with guessed sequence numbers,
// SYNs from addresses that never complete the handshake, and a peer MSS of 0.
#include "tcp_fixture.h"

namespace {

using TcpSpoofingTest = TcpTest;

// Builds a segment without data from a sequence number, flags and an acknowledgement number.
// Despite the name, the tests also pass TCP_SYN, TCP_ACK or both to forge handshake segments. The
// ports stay as Segment sets them, so the tests in which the device itself connects fill them in
// afterwards.
Segment rst_at(uint32_t seq, uint8_t flags = TCP_RST, uint32_t ack = 0)
{
    Segment s;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    return s;
}

// One row per position of the RST relative to rcv_nxt. closes and challenged are never both true;
// with both false the RST must be dropped without an answer.
struct RstCase {
    const char *name;
    // Signed so that a row can lie before rcv_nxt. The cast to uint32_t at the delivery makes the
    // sum wrap, so -1 gives rcv_nxt - 1.
    int32_t offset;   // from the device's rcv_nxt
    bool closes;
    bool challenged;  // a bare ACK of rcv_nxt goes out
};

// The window runs from rcv_nxt to rcv_nxt + TCP_DEFAULT_WINDOW - 1, so two rows pin its end: the
// last octet inside is challenged, the first one outside is ignored.
const RstCase rst_cases[] = {
    {"exact", 0, true, false},
    {"exact_with_ack", 0, true, false},
    {"one_past", 1, false, true},
    {"window_end", TCP_DEFAULT_WINDOW - 1, false, true},
    {"just_beyond_the_window", TCP_DEFAULT_WINDOW, false, false},
    {"far_beyond", 0x40000000, false, false},
    {"one_before", -1, false, false},
    {"far_before", -100000, false, false},
};

TEST_F(TcpSpoofingTest, an_rst_closes_only_at_rcv_nxt_and_is_challenged_inside_the_window)
{
    for (const RstCase &c : rst_cases) {
        SCOPED_TRACE(c.name);
        // All rows share one test, so the events of the row before must go or the counts of 1 and
        // 0 below would add up.
        events.clear();
        int8_t s = accept_connection();
        uint32_t rcv_nxt = sock(s)->rcv_nxt;
        // Chosen by the row's name: if "exact_with_ack" is renamed here or in the table alone,
        // that row becomes a second plain RST and still passes.
        uint8_t flags = std::string(c.name) == "exact_with_ack" ? TCP_RST | TCP_ACK : TCP_RST;
        deliver(rst_at(rcv_nxt + uint32_t(c.offset), flags, device_seq));
        std::vector<Segment> out = sent();
        if (c.closes) {
            EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
            EXPECT_EQ(count_of(TCP_EVENT_ABORT), 1u);
            EXPECT_TRUE(out.empty());
            // Both paths release the socket, so the eight rows do not hold eight sockets.
            tcp_release_socket(s);
            continue;
        }
        EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
        EXPECT_EQ(count_of(TCP_EVENT_ABORT), 0u);
        if (c.challenged) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].flags, TCP_ACK);
            // The challenge names the one number at which an RST is taken. A real peer that lost
            // the connection can answer with it; a blind sender never sees it.
            EXPECT_EQ(out[0].ack, rcv_nxt);
            EXPECT_EQ(out[0].seq, device_seq);
        } else {
            EXPECT_TRUE(out.empty());
        }
        // The session goes on: data in order is still taken.
        peer_sends(s, {'o', 'k'});
        EXPECT_EQ(count_of(TCP_EVENT_DATA), 1u);
        // Discards what the device answered to the data, so that the next row finds only its own
        // segments in out.
        sent();
        tcp_release_socket(s);
    }
}

TEST_F(TcpSpoofingTest, an_rst_does_not_set_the_peer_window)
{
    int8_t s = accept_connection();
    Segment rst = rst_at(sock(s)->rcv_nxt + 100000);
    rst.window = 0;
    deliver(rst);
    // The value from before the RST. If the window field were taken over before the sequence
    // check, a stray RST could shut the window with its 0.
    EXPECT_EQ(sock(s)->tx_window, 8192u);
}

TEST_F(TcpSpoofingTest, in_syn_sent_only_an_rst_acknowledging_our_syn_counts)
{
    int8_t s = new_socket();
    const uint8_t ip[4] = {PEER_IP[0], PEER_IP[1], PEER_IP[2], PEER_IP[3]};
    ASSERT_EQ(tcp_connect(s, ip, PEER_PORT, SERVER_PORT, 0), s);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    // A SYN occupies one sequence number, so the only fitting acknowledgement is its own number
    // plus 1.
    uint32_t syn_end = out[0].seq + 1;
    // Sequence number 0 will do: in SYN_SENT the device knows no number of the peer yet, so only
    // the acknowledgement can show that the sender saw our SYN.
    Segment rst = rst_at(0);
    rst.source_port = PEER_PORT;
    rst.destination_port = SERVER_PORT;
    deliver(rst);  // no ACK
    rst.flags = TCP_RST | TCP_ACK;
    rst.ack = syn_end + 7;
    deliver(rst);  // acknowledges something else
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_SENT);
    // Nothing but the acknowledgement number changes between the ignored RST and this one, so it
    // alone decides.
    rst.ack = syn_end;
    deliver(rst);
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 1u);
}

// A sender with a forged address never sees our SYN+ACK, so it cannot acknowledge it: the
// handshake completes only with the acknowledgement of our SYN, also after the SYN+ACK was
// sent again. Others are reset from their acknowledgement number.
TEST_F(TcpSpoofingTest, the_handshake_completes_only_with_the_acknowledgement_of_our_syn)
{
    int8_t s = listener_on();
    Segment syn = rst_at(5000, TCP_SYN);
    deliver(syn);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    uint32_t syn_end = out[0].seq + 1;
    // A SYN+ACK is repeated after 4 s, so 10 s is ample. The repeat must not move the
    // acknowledgement expected, which is why syn_end from the first one is used to the end.
    seconds_until_sent(10);  // the SYN+ACK goes out again
    ASSERT_FALSE(sent().empty());
    // One too high, one too low, and 0; syn_end + 0x10000 has the same low 16 bits as the right
    // number and would pass a comparison that looked only at those.
    for (uint32_t guess : {syn_end + 1, syn_end - 1, syn_end + 0x10000, uint32_t(0)}) {
        SCOPED_TRACE(guess);
        // 5001 rightly follows the SYN at 5000, so the segment is refused for its acknowledgement
        // alone.
        deliver(rst_at(5001, TCP_ACK, guess));
        EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_RCVD);
        out = sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, TCP_RST);
        EXPECT_EQ(out[0].seq, guess);
    }
    deliver(rst_at(5001, TCP_SYN | TCP_ACK, syn_end + 5));  // a repeated SYN, wrong ACK
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_RCVD);
    EXPECT_EQ(count_of(TCP_EVENT_CONNECTED), 0u);
    sent();
    deliver(rst_at(5001, TCP_ACK, syn_end));
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
    EXPECT_EQ(count_of(TCP_EVENT_CONNECTED), 1u);
    EXPECT_EQ(sock(s)->snd_una, syn_end);
    // Nothing is outstanding: had the repeated SYN+ACK been counted as new, snd_nxt would be
    // syn_end + 1.
    EXPECT_EQ(sock(s)->snd_nxt, syn_end);
}

TEST_F(TcpSpoofingTest, in_syn_sent_a_syn_ack_for_another_syn_is_reset_and_ours_still_taken)
{
    int8_t s = new_socket();
    const uint8_t ip[4] = {PEER_IP[0], PEER_IP[1], PEER_IP[2], PEER_IP[3]};
    ASSERT_EQ(tcp_connect(s, ip, PEER_PORT, SERVER_PORT, 0), s);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    uint32_t syn_end = out[0].seq + 1;
    Segment syn_ack = rst_at(9000, TCP_SYN | TCP_ACK, syn_end + 100);
    syn_ack.source_port = PEER_PORT;
    syn_ack.destination_port = SERVER_PORT;
    deliver(syn_ack);
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_SENT);
    EXPECT_EQ(count_of(TCP_EVENT_CONNECTED), 0u);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST);
    EXPECT_EQ(out[0].seq, syn_end + 100);
    // The same segment with the right number still connects, so sending the RST did not give up
    // the attempt.
    syn_ack.ack = syn_end;
    deliver(syn_ack);
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
    EXPECT_EQ(count_of(TCP_EVENT_CONNECTED), 1u);
}

// Sockets of one port that listen again when they are aborted, as the servers' do.
class TcpSynFloodTest : public TcpTest {
protected:
    // Listening again inside the abort event lets a displaced socket take the very SYN that
    // displaced it. A test that clears on_event sees that SYN refused instead.
    void SetUp() override
    {
        TcpTest::SetUp();
        on_event = [](int8_t socket, uint8_t event, uint8_t *, uint16_t) {
            if (event == TCP_EVENT_ABORT)
                tcp_listen(socket, SERVER_PORT, 0);
            return 0;
        };
    }
    // The source port tells the half-open connections apart; the destination port stays as Segment
    // sets it.
    Segment syn_from(uint16_t port, uint32_t seq)
    {
        Segment s;
        s.source_port = port;
        s.seq = seq;
        s.flags = TCP_SYN;
        return s;
    }
};

TEST_F(TcpSynFloodTest, the_oldest_half_open_connection_gives_way_to_a_new_syn)
{
    int8_t a = listener_on();
    int8_t b = listener_on();
    deliver(syn_from(1001, 50000), OTHER_PEER_IP);
    seconds(5);  // a's SYN+ACK has been repeated once
    deliver(syn_from(1002, 60000), OTHER_PEER_IP);
    ASSERT_EQ(sock(a)->state, TCP_STATE_SYN_RCVD);
    ASSERT_EQ(sock(b)->state, TCP_STATE_SYN_RCVD);
    sent();
    // The counts below must cover only what the next SYN causes.
    events.clear();

    // The real client: the older half-open socket takes it, the younger stays.
    deliver(syn_from(PEER_PORT, 7000));
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(out[0].ack, 7001u);
    EXPECT_EQ(out[0].destination, PEER_IP);
    EXPECT_EQ(sock(a)->state, TCP_STATE_SYN_RCVD);
    // The socket was in SYN_RCVD before as well, so the state proves nothing; the new remote port
    // and the single abort show that it changed hands.
    EXPECT_EQ(sock(a)->remote_port, PEER_PORT);
    EXPECT_EQ(sock(b)->remote_port, 1002u);
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 1u);

    Segment ack;
    ack.seq = 7001;
    ack.ack = out[0].seq + 1;
    ack.flags = TCP_ACK;
    deliver(ack);
    EXPECT_EQ(sock(a)->state, TCP_STATE_ESTABLISHED);

    // The spoofed address's late ACK finds no socket any more.
    Segment late;
    late.source_port = 1001;
    late.seq = 50001;
    // Any number would do here, since no connection is left to compare it with.
    late.ack = 12345;
    late.flags = TCP_ACK;
    deliver(late, OTHER_PEER_IP);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST);
}

// A half-open connection that no timer pass has seen may be a real client whose ACK is on
// its way: a SYN from another client, one turned away a moment ago, does not end it.
TEST_F(TcpSynFloodTest, a_half_open_connection_is_left_its_first_round_trip)
{
    int8_t a = listener_on();
    deliver(syn_from(1001, 50000));
    ASSERT_EQ(sock(a)->state, TCP_STATE_SYN_RCVD);
    sent();
    deliver(syn_from(1002, 60000), OTHER_PEER_IP);
    EXPECT_EQ(sock(a)->remote_port, 1001u);
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 0u);
    // After a pass it gives way, as to a flood of SYNs from addresses that never answer.
    seconds(1);
    deliver(syn_from(1002, 60000), OTHER_PEER_IP);
    EXPECT_EQ(sock(a)->remote_port, 1002u);
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 1u);
}

// A SYN sent again because its SYN+ACK was lost belongs to the connection it opened, also
// when a socket before that one in the table listens again by then.
TEST_F(TcpSynFloodTest, a_repeated_syn_finds_its_own_half_open_connection)
{
    int8_t a = listener_on();
    deliver(syn_from(1001, 50000), OTHER_PEER_IP);
    int8_t b = listener_on();
    deliver(syn_from(PEER_PORT, 7000));
    ASSERT_EQ(sock(b)->state, TCP_STATE_SYN_RCVD);
    std::vector<Segment> out = sent();
    ASSERT_FALSE(out.empty());
    uint32_t ours = out.back().seq;
    // The other client gives up: a listens again, before b in the table.
    Segment rst = syn_from(1001, 50001);
    rst.flags = TCP_RST;
    deliver(rst, OTHER_PEER_IP);
    ASSERT_EQ(sock(a)->state, TCP_STATE_LISTEN);

    deliver(syn_from(PEER_PORT, 7000));
    EXPECT_EQ(sock(a)->state, TCP_STATE_LISTEN);
    for (const Segment &s : sent())
        EXPECT_EQ(s.seq, ours) << "a second connection answered";
    Segment ack;
    ack.seq = 7001;
    ack.ack = ours + 1;
    ack.flags = TCP_ACK;
    deliver(ack);
    EXPECT_EQ(sock(b)->state, TCP_STATE_ESTABLISHED);
    for (const Segment &s : sent())
        EXPECT_EQ(s.flags & TCP_RST, 0) << "the handshake's ACK was reset";
}

TEST_F(TcpSynFloodTest, established_connections_never_give_way)
{
    int8_t s = accept_connection();
    sent();
    // Another source port makes this a new connection attempt instead of a SYN within the
    // established one.
    deliver(syn_from(PEER_PORT + 1, 7000));
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    // A SYN carries no acknowledgement number from which the RST could take its sequence number,
    // so the RST acknowledges the SYN instead. The bare ACKs in the other tests get an RST without
    // ACK.
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
}

// A SYN that finds every socket of the port connected asks the application for room:
// it may give a connection up for the new client, or have the SYN dropped or reset.
TEST_F(TcpSynFloodTest, a_full_port_asks_its_application_for_room)
{
    struct Case {
        const char *name;
        int answer;     // to TCP_EVENT_PORT_FULL
        bool give_up;   // the application aborts its connection and listens again
        uint8_t reply;  // flags of the one segment sent to the new client; 0: none
    } cases[] = {
        {"gives_a_connection_up", 0, true, TCP_SYN | TCP_ACK},
        {"keeps_them_and_drops_the_syn", TCP_IGNORE, false, 0},
        {"keeps_them_and_refuses", 0, false, TCP_RST | TCP_ACK},
    };
    uint16_t port = 2000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int8_t s = accept_connection();
        sent();
        events.clear();
        std::vector<Bytes> asked;
        on_event = [&](int8_t n, uint8_t event, uint8_t *pointer, uint16_t value) {
            if (event == TCP_EVENT_ABORT)
                tcp_listen(n, SERVER_PORT, 0);
            if (event != TCP_EVENT_PORT_FULL)
                return 0;
            asked.push_back(Bytes(pointer, pointer + 4));
            EXPECT_EQ(value, port);
            if (c.give_up)
                tcp_abort(sock(n));
            return c.answer;
        };
        deliver(syn_from(port, 7000), OTHER_PEER_IP);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], Bytes(OTHER_PEER_IP.begin(), OTHER_PEER_IP.end()));
        std::vector<Segment> out = sent();
        std::vector<Segment> to_new;
        for (const Segment &o : out)
            if (o.destination == OTHER_PEER_IP)
                to_new.push_back(o);
        if (c.reply == 0) {
            EXPECT_TRUE(to_new.empty());
        } else {
            ASSERT_EQ(to_new.size(), 1u);
            EXPECT_EQ(to_new[0].flags, c.reply);
        }
        EXPECT_EQ(sock(s)->state, c.give_up ? TCP_STATE_SYN_RCVD : TCP_STATE_ESTABLISHED);
        EXPECT_EQ(count_of(TCP_EVENT_ABORT), c.give_up ? 1u : 0u);
        on_event = nullptr;
        tcp_release_socket(s);  // the next case starts from a table without it
        ++port;
        sent();
    }
}

TEST_F(TcpSynFloodTest, a_half_open_socket_whose_application_does_not_listen_again_refuses)
{
    int8_t s = listener_on();
    on_event = nullptr;
    deliver(syn_from(1001, 50000), OTHER_PEER_IP);
    seconds(1);  // a timer pass has seen it
    sent();
    deliver(syn_from(PEER_PORT, 7000));
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 1u);
}

TEST_F(TcpSpoofingTest, an_mss_of_zero_counts_as_no_option)
{
    // A well-formed MSS option with the value 0, which taken literally would leave no room for
    // data in a segment.
    const uint8_t zero[] = {0x02, 0x04, 0x00, 0x00};
    EXPECT_EQ(tcp_parse_mss(zero, sizeof zero), TCP_DEFAULT_PEER_MSS);
    // The length is 3 instead of 4, so only one byte of the value is there; the result is the same
    // default.
    const uint8_t short_zero[] = {0x02, 0x03, 0x00};
    EXPECT_EQ(tcp_parse_mss(short_zero, sizeof short_zero), TCP_DEFAULT_PEER_MSS);
}

}  // namespace
