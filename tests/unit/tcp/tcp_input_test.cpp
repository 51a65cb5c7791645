// Segment input: handshakes in both directions, data in and out of order, the listener's
// answers, FIN in every state of the table, RST, replies for segments without a socket and
// the FIN-wait-2 takeover.
#include "tcp_fixture.h"

namespace {

using TcpInputTest = TcpTest;

// Only the TCP fields are set, so ports and addresses keep the defaults of Segment, from the
// peer's port to the server's; a test for another connection overrides them. Unlike peer_sends, it
// leaves peer_seq alone, so callers add the payload length themselves when they check an
// acknowledgement.
Segment from_peer(uint32_t seq, uint32_t ack, uint8_t flags, Bytes data = {})
{
    Segment s;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.data = std::move(data);
    return s;
}

// Runs the handshake from LISTEN to ESTABLISHED and checks after each of the peer's two segments
// which event the listener got and which answer left the device.
TEST_F(TcpInputTest, passive_handshake_answers_syn_with_syn_ack_and_mss)
{
    int8_t s = listener_on();
    Segment syn = from_peer(5000, 0, TCP_SYN);
    // The two one-byte NOPs push the MSS option off the start, so the parser has to step over them
    // before it reads 0x0218 = 536.
    syn.options = {0x01, 0x01, 0x02, 0x04, 0x02, 0x18};  // NOP NOP MSS 536
    deliver(syn);
    ASSERT_EQ(events.size(), 1u);
    // A connection request passes the peer's port as the value and its address as the data, so the
    // listener can judge the caller before anything is answered.
    EXPECT_EQ(events[0].event, TCP_EVENT_CONREQ);
    EXPECT_EQ(events[0].value, PEER_PORT);
    EXPECT_EQ(events[0].data, Bytes(PEER_IP.begin(), PEER_IP.end()));
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    // A SYN takes one sequence number although it carries no data: 5000 is acknowledged as 5001.
    EXPECT_EQ(out[0].ack, 5001u);
    // The 20 fixed bytes plus the four of the MSS option, whose value 0x05B4 is 1460.
    EXPECT_EQ(out[0].header_length, 24);
    EXPECT_EQ(out[0].options, (Bytes{0x02, 0x04, 0x05, 0xB4}));
    EXPECT_EQ(out[0].destination_port, PEER_PORT);
    EXPECT_EQ(out[0].source_port, SERVER_PORT);
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_RCVD);
    EXPECT_EQ(sock(s)->peer_mss, 536);
    EXPECT_EQ(tcp_current_socket, sock(s));

    // Both numbers are one past the SYNs: the peer goes on at 5001 and acknowledges the device's
    // own SYN with its sequence number + 1.
    deliver(from_peer(5001, out[0].seq + 1, TCP_ACK));
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, TCP_EVENT_CONNECTED);
    EXPECT_EQ(sock(s)->snd_una, out[0].seq + 1);
    EXPECT_EQ(sock(s)->snd_nxt, out[0].seq + 1);
    EXPECT_TRUE(sent().empty());  // the handshake's last ACK is not answered
}

// Two segments that are each wrong in one respect have to leave the half-open connection as it is;
// the correct one after them still completes it.
TEST_F(TcpInputTest, the_last_ack_of_the_handshake_must_be_in_sequence)
{
    int8_t s = listener_on();
    deliver(from_peer(5000, 0, TCP_SYN));
    uint32_t isn = sent()[0].seq;
    // The acknowledgement number is right, but without the ACK flag it does not count.
    deliver(from_peer(5000, isn + 1, 0));  // no ACK
    // Here the flag and the acknowledgement are right, but the sequence number is 4000 where 5001
    // is expected.
    deliver(from_peer(4000, isn + 1, TCP_ACK));
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_RCVD);
    deliver(from_peer(5001, isn + 1, TCP_ACK));
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
}

// The opening side learns the peer's sequence number and MSS from the SYN+ACK and has to answer
// it, since the peer stays half open until that ACK arrives.
TEST_F(TcpInputTest, active_handshake_acknowledges_the_syn_ack)
{
    int8_t s = new_socket();
    tcp_connect(s, PEER_IP.data(), 25, 3000, 0);
    uint32_t isn = sent()[0].seq;
    Segment syn_ack = from_peer(9000, isn + 1, TCP_SYN | TCP_ACK);
    // The socket connects from port 3000 to port 25, so the peer's segments carry the two ports
    // the other way round.
    syn_ack.source_port = 25;
    syn_ack.destination_port = 3000;
    syn_ack.options = {0x02, 0x04, 0x03, 0x00};  // MSS 768
    deliver(syn_ack);
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
    EXPECT_EQ(sock(s)->peer_mss, 768);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    EXPECT_EQ(out[0].seq, isn + 1);
    // The peer's SYN at 9000 takes one number, so 9001 is the next one expected.
    EXPECT_EQ(out[0].ack, 9001u);
    ASSERT_EQ(count_of(TCP_EVENT_CONNECTED), 1u);
}

// In SYN_SENT a lone SYN changes nothing, while an ACK without a SYN ends the attempt with an
// abort event and a RST.
TEST_F(TcpInputTest, syn_sent_aborts_on_a_bare_ack_and_ignores_other_segments)
{
    int8_t s = new_socket();
    tcp_connect(s, PEER_IP.data(), 25, 3000, 0);
    // Takes the SYN of tcp_connect out of the record, so the later checks see only what the peer's
    // segments provoke.
    sent();
    Segment syn = from_peer(9000, 0, TCP_SYN);
    syn.source_port = 25;
    syn.destination_port = 3000;
    deliver(syn);  // a simultaneous open is not supported: ignored
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_SENT);
    EXPECT_TRUE(sent().empty());
    // An ACK without a SYN cannot complete the opening: it brings no initial sequence number of
    // the peer to start from.
    Segment ack = from_peer(9000, 1234, TCP_ACK);
    ack.source_port = 25;
    ack.destination_port = 3000;
    deliver(ack);
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 1u);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The RST goes out without the ACK flag, as there is no sequence number of the peer to
    // acknowledge.
    EXPECT_EQ(out[0].flags, TCP_RST);
}

// The listener's return value for the connection request decides the answer. Refusing and ignoring
// both leave the socket in LISTEN, ready for the next SYN.
TEST_F(TcpInputTest, a_refused_connection_request_gets_rst_and_an_ignored_one_nothing)
{
    int8_t s = listener_on();
    on_event = [](int8_t, uint8_t event, uint8_t *, uint16_t) {
        return event == TCP_EVENT_CONREQ ? TCP_REFUSE : 0;
    };
    deliver(from_peer(5000, 0, TCP_SYN));
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    // The RST acknowledges the SYN, 5000 + 1, which lets the client match it to its request.
    EXPECT_EQ(out[0].ack, 5001u);
    EXPECT_EQ(sock(s)->state, TCP_STATE_LISTEN);

    on_event = [](int8_t, uint8_t event, uint8_t *, uint16_t) {
        return event == TCP_EVENT_CONREQ ? TCP_IGNORE : 0;
    };
    // Ignoring keeps no trace of the client, which is why the same SYN with 6000 is treated as a
    // new request when it comes again below.
    deliver(from_peer(6000, 0, TCP_SYN));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(sock(s)->state, TCP_STATE_LISTEN);

    on_event = nullptr;  // the client's retransmitted SYN is accepted
    deliver(from_peer(6000, 0, TCP_SYN));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_RCVD);
}

TEST_F(TcpInputTest, in_order_data_is_delivered_and_acknowledged)
{
    int8_t s = accept_connection();
    peer_sends(s, {'G', 'E', 'T'});
    std::vector<Event> data = events_of(TCP_EVENT_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, (Bytes{'G', 'E', 'T'}));
    EXPECT_EQ(data[0].socket, s);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    // peer_sends has moved peer_seq past the three bytes, so it now names the next byte expected
    // from the peer.
    EXPECT_EQ(out[0].ack, peer_seq);
    EXPECT_EQ(sock(s)->rcv_nxt, peer_seq);
}

// Segments ahead of rcv_nxt are not stored for later. The peer gets the unchanged rcv_nxt and has
// to send again from there.
TEST_F(TcpInputTest, out_of_order_data_is_dropped_and_the_old_rcv_nxt_acknowledged)
{
    int8_t s = accept_connection();
    uint32_t expected = peer_seq;
    // Leaves a gap of 100 bytes in front of the four that arrive.
    deliver(from_peer(expected + 100, device_seq, TCP_ACK, {'l', 'a', 't', 'e'}));
    EXPECT_EQ(count_of(TCP_EVENT_DATA), 0u);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, expected);
    EXPECT_EQ(sock(s)->rcv_nxt, expected);
    // A repeated old segment is acknowledged the same way.
    deliver(from_peer(expected - 3, device_seq, TCP_ACK, {'o', 'l', 'd'}));
    EXPECT_EQ(count_of(TCP_EVENT_DATA), 0u);
    // The old segment covers the three numbers just below the expected one. It still needs an
    // answer, because the peer repeats it when the first acknowledgement was lost.
    EXPECT_EQ(sent()[0].ack, expected);
}

// A listener that cannot take data now returns TCP_APP_REJECT. The stack then behaves as if the
// segment had never come, and the peer's retransmission brings the data back.
TEST_F(TcpInputTest, rejected_data_is_not_acknowledged_and_offered_again)
{
    int8_t s = accept_connection();
    int rejections = 1;
    // Captures by reference, so the count drops to 0 with the first offer and the second is
    // accepted.
    on_event = [&](int8_t, uint8_t event, uint8_t *, uint16_t) {
        if (event == TCP_EVENT_DATA && rejections > 0) {
            --rejections;
            return TCP_APP_REJECT;
        }
        return 0;
    };
    Segment d = from_peer(peer_seq, device_seq, TCP_ACK, {'a', 'b'});
    deliver(d);
    // Silence is what makes the peer retransmit; an ACK for the two bytes would lose them for
    // good.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(sock(s)->rcv_nxt, peer_seq);
    deliver(d);  // the peer's retransmission
    ASSERT_EQ(count_of(TCP_EVENT_DATA), 2u);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    // from_peer has not moved peer_seq, so the two accepted bytes are added here.
    EXPECT_EQ(out[0].ack, peer_seq + 2);
}

TEST_F(TcpInputTest, a_reply_sent_in_the_data_event_carries_the_acknowledgement)
{
    int8_t s = accept_connection();
    on_event = [&](int8_t n, uint8_t event, uint8_t *, uint16_t) {
        if (event != TCP_EVENT_DATA)
            return 0;
        app_send(n, {'o', 'k'});
        // Tells the stack that a segment has already left from within the event, so it need not
        // add an ACK of its own.
        return TCP_APP_SENT;
    };
    peer_sends(s, {'h', 'i'});
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);  // no bare ACK besides the reply
    EXPECT_EQ(out[0].data, (Bytes{'o', 'k'}));
    // The reply already acknowledges the two bytes being handled, so rcv_nxt has to count them by
    // the time the listener's segment is built.
    EXPECT_EQ(out[0].ack, peer_seq);
}

// One outstanding segment of 100 bytes is acknowledged in part, then in full, then once more with
// nothing outstanding; each step raises a different event.
TEST_F(TcpInputTest, acknowledgements_raise_ack_partial_ack_and_idle_ack)
{
    int8_t s = accept_connection();
    uint32_t start = device_seq;
    app_send(s, Bytes(100, 'x'));
    sent();
    deliver(from_peer(peer_seq, start + 40, TCP_ACK));
    std::vector<Event> partial = events_of(TCP_EVENT_PARTIAL_ACK);
    ASSERT_EQ(partial.size(), 1u);
    // The value is what remains unacknowledged: 100 bytes sent less 40 acknowledged gives 60.
    EXPECT_EQ(partial[0].value, 60);
    EXPECT_EQ(sock(s)->snd_una, start);  // moved only by a full acknowledgement
    EXPECT_TRUE(sent().empty());         // nothing to acknowledge in return

    deliver(from_peer(peer_seq, start + 100, TCP_ACK));
    EXPECT_EQ(count_of(TCP_EVENT_ACK), 1u);
    EXPECT_EQ(sock(s)->snd_una, start + 100);
    EXPECT_TRUE(sent().empty());

    // The same ACK again: snd_una has already reached start + 100, so it confirms nothing new and
    // counts as an idle ACK.
    deliver(from_peer(peer_seq, start + 100, TCP_ACK));
    EXPECT_EQ(count_of(TCP_EVENT_IDLE_ACK), 1u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TcpInputTest, an_ack_beyond_snd_nxt_after_a_retransmission_acknowledges_all_sent)
{
    // Two segments out; the timer resent only the first, then the late acknowledgement of
    // both arrives.
    int8_t s = accept_connection();
    uint32_t start = device_seq;
    app_send(s, Bytes(10, 'a'));
    // An unbuffered segment starts at snd_una + send_offset, so the second one covers start + 10
    // to start + 19 instead of overlapping the first.
    sock(s)->send_offset = 10;
    app_send(s, Bytes(10, 'b'));
    // Imitates the timer's step back: after the resend below, snd_nxt stands at start + 10
    // although the peer has seen bytes up to start + 20.
    sock(s)->snd_nxt = start;
    sock(s)->send_offset = 0;
    app_send(s, Bytes(10, 'a'));
    // The acknowledgement lies 10 beyond snd_nxt, yet it is valid, since both segments did go out
    // earlier.
    deliver(from_peer(peer_seq, start + 20, TCP_ACK));
    EXPECT_EQ(count_of(TCP_EVENT_PARTIAL_ACK), 0u);
    EXPECT_EQ(count_of(TCP_EVENT_ACK), 1u);
    // snd_una stops at snd_nxt, start + 10, rather than jumping to the acknowledged start + 20, so
    // the two stay equal and nothing counts as outstanding.
    EXPECT_EQ(sock(s)->snd_una, start + 10);
    EXPECT_EQ(sock(s)->snd_nxt, start + 10);
}

// A peer repeats its SYN+ACK when the device's ACK was lost. Without a new ACK it would stay half
// open while this side believes it is connected.
TEST_F(TcpInputTest, a_repeated_syn_ack_is_acknowledged_again)
{
    int8_t s = new_socket();
    tcp_connect(s, PEER_IP.data(), 25, 3000, 0);
    uint32_t isn = sent()[0].seq;
    Segment syn_ack = from_peer(9000, isn + 1, TCP_SYN | TCP_ACK);
    syn_ack.source_port = 25;
    syn_ack.destination_port = 3000;
    deliver(syn_ack);
    sent();
    // Its sequence number 9000 is now below the expected 9001, so it is old: acknowledged, but
    // without a second connected event.
    deliver(syn_ack);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    EXPECT_EQ(out[0].ack, 9001u);
    EXPECT_EQ(count_of(TCP_EVENT_CONNECTED), 1u);
}

TEST_F(TcpInputTest, rst_at_the_expected_sequence_number_aborts_the_connection)
{
    int8_t s = accept_connection();
    // The acknowledgement number is 0 and the ACK flag is missing, so the sequence number alone is
    // what makes this RST acceptable.
    deliver(from_peer(peer_seq, 0, TCP_RST));
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    ASSERT_EQ(count_of(TCP_EVENT_ABORT), 1u);
    EXPECT_TRUE(sent().empty());
}

// With no connection to take numbers from, the answer is built from the segment itself, so its
// form depends on whether that segment carries an ACK.
TEST_F(TcpInputTest, segments_without_a_socket_are_answered_with_rst)
{
    // Allocates a socket that neither listens nor is connected, so the search runs over a used
    // table and still finds nothing.
    new_socket();
    // SYN to a closed port: RST+ACK, sequence 0, acknowledging the SYN.
    Segment syn = from_peer(777, 0, TCP_SYN);
    syn.destination_port = 8080;
    deliver(syn);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].seq, 0u);
    // 777 plus one for the SYN.
    EXPECT_EQ(out[0].ack, 778u);
    EXPECT_EQ(out[0].source_port, 8080);
    EXPECT_EQ(out[0].destination_port, PEER_PORT);
    EXPECT_EQ(out[0].destination, PEER_IP);
    // The RST for an unknown segment has type of service 0, unlike the SYN of a connecting socket,
    // which has 0x08.
    EXPECT_EQ(out[0].tos, 0);
    EXPECT_TRUE(out[0].checksum_ok);

    // A segment with ACK: RST with its acknowledgement number as sequence number.
    Segment ack = from_peer(900, 4242, TCP_ACK, {'x'});
    ack.destination_port = 8080;
    deliver(ack);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST);
    // The sequence number is the one the peer has just acknowledged, 4242, so the RST falls where
    // the peer expects the next byte. The payload plays no part.
    EXPECT_EQ(out[0].seq, 4242u);

    // A RST is never answered.
    Segment rst = from_peer(900, 0, TCP_RST);
    rst.destination_port = 8080;
    deliver(rst);
    // Answering a RST with a RST could keep two hosts resetting each other without end.
    EXPECT_TRUE(sent().empty());
}

// No socket has been requested here, so the reset path cannot rely on an earlier tcp_get_socket
// having prepared anything.
TEST_F(TcpInputTest, even_before_any_socket_exists_a_syn_is_refused)
{
    deliver(from_peer(1, 0, TCP_SYN));
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
}

TEST_F(TcpInputTest, a_segment_for_a_closed_socket_gets_rst)
{
    int8_t s = accept_connection();
    // Changes only the state and leaves the peer's address and ports in the socket, so the next
    // segment still fits the old connection in all but its state.
    tcp_set_state(sock(s), TCP_STATE_CLOSED);
    deliver(from_peer(peer_seq, device_seq, TCP_ACK, {'z'}));
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST);
    EXPECT_EQ(out[0].seq, device_seq);
}

// The checksum is tested before anything else acts on the segment: a damaged one may carry wrong
// ports or numbers, and a reply could reset the wrong connection.
TEST_F(TcpInputTest, a_wrong_checksum_is_dropped_without_an_answer)
{
    int8_t s = accept_connection();
    Bytes segment = segment_bytes(from_peer(peer_seq, device_seq, TCP_ACK, {'a'}));
    // Offset 17 is the low byte of the checksum field itself; the segment it covers is left
    // intact.
    segment[17] ^= 0x01;
    deliver_bytes(segment, uint16_t(segment.size()));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events.empty());
    // Nor does one for a closed port get a RST.
    Bytes syn = segment_bytes(from_peer(1, 0, TCP_SYN));
    // Offset 4 is the top byte of the sequence number, so this time the covered data is wrong and
    // the checksum field is right.
    syn[4] ^= 0x80;
    deliver_bytes(syn, uint16_t(syn.size()));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(sock(s)->rcv_nxt, peer_seq);
}

// The peer's FIN, state by state. Each case starts from an established connection and
// brings it into `state` by the socket's own operations.
struct FinCase {
    const char *name;
    uint8_t state;
    uint8_t flags;          // of the peer's segment; FIN always included
    // When false, the segment acknowledges only snd_una, so a FIN the device has sent stays
    // unacknowledged.
    bool acks_our_fin;      // ack = snd_nxt
    // 0 lets the device answer with its own FIN at once; 1 keeps its direction open, and the
    // socket waits in CLOSE_WAIT.
    int listener_result;    // for TCP_EVENT_CLOSE
    uint8_t answer;         // flags of the device's answer; 0 = none
    uint8_t next_state;
    bool closed_event;
};

// Neighbouring rows isolate one cause. The established rows differ only in the listener's result.
// In FIN_WAIT_1 the acknowledgement decides: if it covers our FIN the socket goes to TIME_WAIT
// with a closed event, if not to CLOSING without one. A repeated FIN in TIME_WAIT is acknowledged
// but raises no second closed event.
const FinCase fin_cases[] = {
    {"established_closes", TCP_STATE_ESTABLISHED, TCP_FIN | TCP_ACK, false, 0, TCP_FIN | TCP_ACK,
     TCP_STATE_LAST_ACK, false},
    {"established_half_open", TCP_STATE_ESTABLISHED, TCP_FIN | TCP_ACK, false, 1, TCP_ACK,
     TCP_STATE_CLOSE_WAIT, false},
    {"fin_wait_1_fin_acking_ours", TCP_STATE_FIN_WAIT_1, TCP_FIN | TCP_ACK, true, 0, TCP_ACK,
     TCP_STATE_TIME_WAIT, true},
    {"fin_wait_1_fin_only", TCP_STATE_FIN_WAIT_1, TCP_FIN | TCP_ACK, false, 0, TCP_ACK,
     TCP_STATE_CLOSING, false},
    {"fin_wait_2", TCP_STATE_FIN_WAIT_2, TCP_FIN | TCP_ACK, true, 0, TCP_ACK, TCP_STATE_TIME_WAIT,
     true},
    {"closing_repeat_without_ack", TCP_STATE_CLOSING, TCP_FIN, false, 0, TCP_ACK, TCP_STATE_CLOSING,
     false},
    {"last_ack_repeat_without_ack", TCP_STATE_LAST_ACK, TCP_FIN, false, 0, TCP_FIN | TCP_ACK,
     TCP_STATE_LAST_ACK, false},
    {"time_wait_repeat", TCP_STATE_TIME_WAIT, TCP_FIN | TCP_ACK, true, 0, TCP_ACK,
     TCP_STATE_TIME_WAIT, false},
    {"close_wait_ignores", TCP_STATE_CLOSE_WAIT, TCP_FIN | TCP_ACK, true, 0, 0,
     TCP_STATE_CLOSE_WAIT, false},
};

class TcpFinTest : public TcpTest {
protected:
    // Brings an established connection into `state`; the peer's FIN, if the state needs
    // one, has seq `fin_seq` (peer_seq then counts it).
    void enter(int8_t s, uint8_t state)
    {
        switch (state) {
        case TCP_STATE_FIN_WAIT_1:
            tcp_close(s);
            break;
        case TCP_STATE_FIN_WAIT_2:
            tcp_close(s);
            // snd_nxt already counts our FIN, so this acknowledges it without bringing a FIN of
            // the peer.
            deliver(from_peer(peer_seq, sock(s)->snd_nxt, TCP_ACK));
            break;
        case TCP_STATE_CLOSING:
            tcp_close(s);
            // Both FINs cross: the peer's arrives while snd_una still stands before ours, which is
            // what separates CLOSING from TIME_WAIT.
            deliver(from_peer(peer_seq, sock(s)->snd_una, TCP_FIN | TCP_ACK));
            ++peer_seq;
            break;
        case TCP_STATE_TIME_WAIT:
            tcp_close(s);
            deliver(from_peer(peer_seq, sock(s)->snd_nxt, TCP_FIN | TCP_ACK));
            ++peer_seq;
            break;
        case TCP_STATE_LAST_ACK:
        case TCP_STATE_CLOSE_WAIT: {
            // Both states follow from the same FIN; only the listener's answer to the close event
            // tells them apart.
            int result = state == TCP_STATE_CLOSE_WAIT ? 1 : 0;
            // The result is captured by value because the handler stays installed after enter
            // returns. A caller that needs other answers has to replace it.
            on_event = [result](int8_t, uint8_t e, uint8_t *, uint16_t) {
                return e == TCP_EVENT_CLOSE ? result : 0;
            };
            deliver(from_peer(peer_seq, sock(s)->snd_nxt, TCP_FIN | TCP_ACK));
            ++peer_seq;
            break;
        }
        default:
            break;
        }
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_EQ(sock(s)->state, state);
        // Clears what the preparation produced, so the caller sees only the reaction to its own
        // segment.
        sent();
        events.clear();
    }
};

TEST_F(TcpFinTest, fin_is_handled_in_each_state_of_the_table)
{
    for (const FinCase &c : fin_cases) {
        SCOPED_TRACE(c.name);
        // Called by hand because the framework sets the fixture up once per test, while each row
        // needs a connection of its own.
        SetUp();
        // Keeps the previous row's listener from answering while the new connection is brought
        // into its state.
        on_event = nullptr;
        int8_t s = accept_connection();
        enter(s, c.state);
        // A repeated FIN carries the sequence number of the first one.
        bool repeat = c.state == TCP_STATE_CLOSING || c.state == TCP_STATE_LAST_ACK ||
                      c.state == TCP_STATE_TIME_WAIT || c.state == TCP_STATE_CLOSE_WAIT;
        // enter has already counted the first FIN in peer_seq. If that FIN had number 100,
        // peer_seq is 101, the repeat is sent with 100 and the answer has to acknowledge 101.
        uint32_t seq = repeat ? peer_seq - 1 : peer_seq;
        int result = c.listener_result;
        on_event = [result](int8_t, uint8_t e, uint8_t *, uint16_t) {
            return e == TCP_EVENT_CLOSE ? result : 0;
        };
        uint32_t ack = c.acks_our_fin ? sock(s)->snd_nxt : sock(s)->snd_una;
        deliver(from_peer(seq, ack, c.flags));
        EXPECT_EQ(sock(s)->state, c.next_state);
        std::vector<Segment> out = sent();
        if (c.answer == 0) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].flags, c.answer);
            EXPECT_EQ(out[0].ack, seq + 1);  // the FIN is acknowledged
        }
        EXPECT_EQ(count_of(TCP_EVENT_CLOSED), c.closed_event ? 1u : 0u);
        if (c.state == TCP_STATE_ESTABLISHED) {
            EXPECT_EQ(count_of(TCP_EVENT_CLOSE), 1u);
        }
    }
}

// Follows three closings to the acknowledgement of our FIN. LAST_ACK ends in CLOSED, while CLOSING
// still has to pass through TIME_WAIT.
TEST_F(TcpFinTest, the_last_acks_of_both_sides_end_the_connection)
{
    int8_t s = accept_connection();
    enter(s, TCP_STATE_LAST_ACK);
    deliver(from_peer(peer_seq, sock(s)->snd_nxt, TCP_ACK));
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(count_of(TCP_EVENT_CLOSED), 1u);

    SetUp();
    s = accept_connection();
    enter(s, TCP_STATE_CLOSING);
    deliver(from_peer(peer_seq, sock(s)->snd_nxt, TCP_ACK));
    EXPECT_EQ(sock(s)->state, TCP_STATE_TIME_WAIT);
    // The closed event comes on entering TIME_WAIT, not when that state ends.
    EXPECT_EQ(count_of(TCP_EVENT_CLOSED), 1u);

    // Close-wait: the application closes later.
    SetUp();
    s = accept_connection();
    // The listener returned 1 for the close event, so no FIN of ours has gone out yet and
    // tcp_close has to send it.
    enter(s, TCP_STATE_CLOSE_WAIT);
    tcp_close(s);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(sock(s)->state, TCP_STATE_LAST_ACK);
    deliver(from_peer(peer_seq, sock(s)->snd_nxt, TCP_ACK));
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
}

TEST_F(TcpInputTest, data_and_fin_in_one_segment_deliver_the_data_then_close)
{
    int8_t s = accept_connection();
    deliver(from_peer(peer_seq, device_seq, TCP_ACK | TCP_FIN, {'b', 'y', 'e'}));
    ASSERT_EQ(count_of(TCP_EVENT_DATA), 1u);
    ASSERT_EQ(count_of(TCP_EVENT_CLOSE), 1u);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    // Three data bytes and one for the FIN. The device's own FIN carries this acknowledgement, so
    // no separate ACK is sent for the data.
    EXPECT_EQ(out[0].ack, peer_seq + 4);
    EXPECT_EQ(sock(s)->state, TCP_STATE_LAST_ACK);
}

// Acting on the FIN here would close the connection with five bytes still missing, so it is
// dropped together with the data it follows.
TEST_F(TcpInputTest, a_fin_behind_missing_data_waits_for_the_data)
{
    int8_t s = accept_connection();
    uint32_t expected = peer_seq;
    deliver(from_peer(expected + 5, device_seq, TCP_ACK | TCP_FIN, {'t', 'a', 'i', 'l'}));
    EXPECT_EQ(count_of(TCP_EVENT_CLOSE), 0u);
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    // The unchanged number asks the peer to send again from the gap, and the FIN comes back with
    // that data.
    EXPECT_EQ(out[0].ack, expected);
}

// After tcp_close the application no longer gets data, but the bytes must still be counted;
// otherwise the FIN behind them would never be in sequence.
TEST_F(TcpInputTest, data_received_while_closing_is_acknowledged_but_not_delivered)
{
    int8_t s = accept_connection();
    tcp_close(s);
    sent();
    deliver(from_peer(peer_seq, sock(s)->snd_nxt, TCP_ACK | TCP_FIN, {'l', 'a', 't', 'e'}));
    EXPECT_EQ(count_of(TCP_EVENT_DATA), 0u);
    EXPECT_EQ(sock(s)->state, TCP_STATE_TIME_WAIT);
    // Four bytes of data plus the FIN.
    EXPECT_EQ(sent()[0].ack, peer_seq + 5);
}

// The acknowledgement in a segment is handled before its FIN, so the state may change in between.
// The FIN then has to be judged by the new state.
TEST_F(TcpInputTest, closing_in_the_ack_event_of_a_segment_with_fin_enters_closing)
{
    int8_t s = accept_connection();
    app_send(s, {'d'});
    sent();
    on_event = [](int8_t n, uint8_t event, uint8_t *, uint16_t) {
        if (event != TCP_EVENT_ACK)
            return 0;
        // Sends our FIN from inside the event and moves the socket to FIN_WAIT_1 while the peer's
        // FIN is still waiting to be handled.
        tcp_close(n);
        return TCP_APP_CLOSED;
    };
    deliver(from_peer(peer_seq, device_seq, TCP_ACK | TCP_FIN));
    // The segment's acknowledgement was made before our FIN existed and cannot cover it, hence
    // CLOSING and not TIME_WAIT.
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSING);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 2u);  // our FIN, then the acknowledgement of theirs
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(out[1].ack, peer_seq + 1);
    // The application closed first, so it is not asked again what to do about the peer's FIN.
    EXPECT_EQ(count_of(TCP_EVENT_CLOSE), 0u);

    // An application that released its socket in the event keeps it released.
    SetUp();
    s = accept_connection();
    app_send(s, {'d'});
    on_event = [](int8_t n, uint8_t event, uint8_t *, uint16_t) {
        if (event != TCP_EVENT_ACK)
            return 0;
        tcp_release_socket(n);
        return TCP_APP_CLOSED;
    };
    deliver(from_peer(peer_seq, device_seq, TCP_ACK | TCP_FIN));
    // The rest of the segment's handling must not write a state into a socket given back during
    // the event; that would take it out of the free ones.
    EXPECT_EQ(sock(s)->state, TCP_STATE_FREE);
}

// In FIN_WAIT_2 the socket only waits for the old peer's FIN, so a SYN from a new client may claim
// it. The old connection is reported closed first, and the listener can use that event to listen
// again.
TEST_F(TcpInputTest, fin_wait_2_socket_is_taken_over_by_a_new_client_that_relistens)
{
    int8_t s = accept_connection();
    tcp_close(s);
    deliver(from_peer(peer_seq, sock(s)->snd_nxt, TCP_ACK));
    ASSERT_EQ(sock(s)->state, TCP_STATE_FIN_WAIT_2);
    sent();
    events.clear();
    on_event = [](int8_t n, uint8_t event, uint8_t *, uint16_t) {
        if (event == TCP_EVENT_CLOSED)
            tcp_listen(n, SERVER_PORT, 0);
        return 0;
    };
    Segment syn = from_peer(70000, 0, TCP_SYN);
    // Another address and port, so the SYN cannot be mistaken for one of the old connection.
    syn.source_port = 41000;
    deliver(syn, OTHER_PEER_IP);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].event, TCP_EVENT_CLOSED);
    EXPECT_EQ(events[0].value, 0);
    EXPECT_EQ(events[1].event, TCP_EVENT_CONREQ);
    EXPECT_EQ(events[1].data, Bytes(OTHER_PEER_IP.begin(), OTHER_PEER_IP.end()));
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_RCVD);
    std::vector<Segment> out = sent();
    // The old peer is not sent anything; the only segment goes to the new client.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(out[0].destination, OTHER_PEER_IP);
    EXPECT_EQ(out[0].destination_port, 41000);
    EXPECT_EQ(out[0].ack, 70001u);
}

// The same takeover with a listener that does not listen again: the old connection is lost all the
// same, and the new client is refused.
TEST_F(TcpInputTest, fin_wait_2_socket_taken_over_without_a_new_listen_answers_rst)
{
    int8_t s = accept_connection();
    tcp_close(s);
    deliver(from_peer(peer_seq, sock(s)->snd_nxt, TCP_ACK));
    sent();
    events.clear();
    Segment syn = from_peer(70000, 0, TCP_SYN);
    syn.source_port = 41000;
    deliver(syn, OTHER_PEER_IP);
    EXPECT_EQ(count_of(TCP_EVENT_CLOSED), 1u);
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].destination, OTHER_PEER_IP);
}

// A listening socket matches only a SYN without ACK. Of several on one port, the lowest free one
// takes the client.
TEST_F(TcpInputTest, a_listening_socket_is_found_only_by_a_pure_syn_and_the_first_wins)
{
    int8_t a = listener_on(), b = listener_on();
    // With ACK set this is no opening, so neither listener is found and it is reset like any
    // segment without a socket.
    deliver(from_peer(1, 0, TCP_SYN | TCP_ACK));
    EXPECT_EQ(sent()[0].flags, TCP_RST);  // no socket for it
    deliver(from_peer(1, 0, TCP_SYN));
    EXPECT_EQ(sock(a)->state, TCP_STATE_SYN_RCVD);
    EXPECT_EQ(sock(b)->state, TCP_STATE_LISTEN);
    Segment other = from_peer(1, 0, TCP_SYN);
    // A different client port is needed: the same one would belong to the connection the first
    // socket already holds.
    other.source_port = 41000;
    deliver(other);
    EXPECT_EQ(sock(b)->state, TCP_STATE_SYN_RCVD);
    EXPECT_EQ(sock(b)->remote_port, 41000);
}

}  // namespace
