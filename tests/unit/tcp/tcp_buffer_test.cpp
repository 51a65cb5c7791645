// The buffered send: ring, frame records, frames allowed, IAC doubling, window wait,
// repeats and the wake-up message; and a lossy peer that checks that no octet is lost or
// sent twice across partial acknowledgements, doubling and repeats.
#include <random>

#include "app/telnet.h"
#include "kernel/task.h"
#include "tcp_fixture.h"

// Declared outside the unnamed namespace on purpose: inside it, this would name a different
// function, local to this test.
void telnet_binary_for_tests(int8_t socket, bool on);

namespace {

// TCP option kind 2, length 4, then the size with the high octet first: 0x0218 = 536 and 0x05B4 =
// 1460.
const Bytes MSS_536 = {0x02, 0x04, 0x02, 0x18};
const Bytes MSS_1460 = {0x02, 0x04, 0x05, 0xB4};

// The listener the Telnet server is: it drives the buffered send from the TCP events.
int buffered_listener(int8_t s, uint8_t event, uint8_t *, uint16_t value)
{
    switch (event) {
    case TCP_EVENT_ACK:
        // Everything sent so far is acknowledged, so waiting octets may follow. The return value
        // tells TCP whether a segment already went out from here.
        return tcp_buffered_send(s, nullptr, 0, TCP_BUF_NEXT) != 0 ? TCP_APP_SENT : 0;
    case TCP_EVENT_PARTIAL_ACK:
        // Hands the event's value on in place of a data length; the null pointer shows that there
        // is no new data.
        return tcp_buffered_send(s, nullptr, value, TCP_BUF_NEXT) != 0 ? TCP_APP_SENT : 0;
    case TCP_EVENT_REGENERATE:
        if (tcp_buffered_send(s, nullptr, 0, TCP_BUF_REPEAT) == 0)
            return 0;
        // A repeat acknowledges nothing, so the frame records have to be kept when waiting octets
        // are sent behind it.
        tcp_buffered_send(s, nullptr, 0, TCP_BUF_NEXT | TCP_BUF_KEEP_FRAMES);
        return 1;
    default:
        return 0;
    }
}

class TcpBufferTest : public TcpTest {
protected:
    void SetUp() override
    {
        TcpTest::SetUp();
        // Makes acknowledgements injected by a test drive further sends, so a single ack_all() can
        // put new segments on the wire.
        on_event = buffered_listener;
    }
    void TearDown() override
    {
        TcpTest::TearDown();
    }
    // Returns the octets put on the wire by this call, not those taken into the ring: 3000 offered
    // may give 536, and three octets with a doubled 0xFF give 4.
    uint16_t send(int8_t s, const Bytes &data, uint8_t command = TCP_BUF_SEND)
    {
        return tcp_buffered_send(s, data.data(), uint16_t(data.size()), command);
    }
    // Null until the socket's first buffered send, so a test reads it only after sending
    // something.
    TcpBuffer *ring(int8_t s) { return sock(s)->tx_buffer; }
    // The peer acknowledges everything sent so far.
    void ack_all(int8_t s, uint16_t window = 8192)
    {
        // Acknowledges up to snd_nxt whether or not the test has looked at the segments; they
        // remain for sent() to return.
        device_seq = sock(s)->snd_nxt;
        peer_acks(window);
    }
    Bytes wire(const std::vector<Segment> &segments)
    {
        Bytes all;
        for (const Segment &seg : segments)
            all.insert(all.end(), seg.data.begin(), seg.data.end());
        return all;
    }
};

Bytes pattern(size_t n)
{
    Bytes b(n);
    // The letters repeat every 26 octets, and 536 is no multiple of 26, so a frame taken from the
    // wrong place in the ring differs from the expected one.
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t('a' + i % 26);
    return b;
}

TEST_F(TcpBufferTest, only_an_established_socket_sends_buffered)
{
    int8_t s = listener_on();
    // The socket is still listening. Nothing is sent and no ring is set up for it; socket numbers
    // that are not open give 0 as well.
    EXPECT_EQ(send(s, {'x'}), 0);
    EXPECT_EQ(ring(s), nullptr);
    EXPECT_EQ(send(9, {'x'}), 0);
    EXPECT_EQ(send(-1, {'x'}), 0);
}

TEST_F(TcpBufferTest, with_peer_mss_536_three_thousand_octets_queue_2800_and_send_536)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_536);
    Bytes data = pattern(3000);
    // The peer's segment size limits the first frame to 536. The ring takes 2800 octets, leaving
    // 2264 waiting, and the last 200 of the 3000 are cut off.
    EXPECT_EQ(send(s, data), 536);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, Bytes(data.begin(), data.begin() + 536));
    EXPECT_EQ(out[0].flags, TCP_ACK | TCP_PSH);
    EXPECT_EQ(out[0].seq, device_seq);
    EXPECT_EQ(ring(s)->in_flight + ring(s)->waiting, 2800);
    EXPECT_EQ(ring(s)->frames, 1);
    EXPECT_EQ(ring(s)->frame_octets, 536);

    // The ring is full: more data is cut; and one frame is all that may be outstanding.
    EXPECT_EQ(send(s, {'z'}), 0);
    EXPECT_EQ(tcp_buffered_send(s, nullptr, 0, TCP_BUF_NEXT | TCP_BUF_KEEP_FRAMES), 0);
    EXPECT_TRUE(sent().empty());

    // The first acknowledgement lets two frames be outstanding.
    ack_all(s);
    // The field counts frames beyond the first: 0 allows one outstanding frame and 1 allows two.
    EXPECT_EQ(ring(s)->frames_allowed, 1);
    EXPECT_EQ(sent().size(), 1u);  // one segment per call
    // The second frame needs a call of its own and KEEP_FRAMES, since the first is still
    // unacknowledged. A third is then refused although octets are waiting.
    EXPECT_EQ(tcp_buffered_send(s, nullptr, 0, TCP_BUF_NEXT | TCP_BUF_KEEP_FRAMES), 536);
    EXPECT_EQ(ring(s)->frames, 2);
    EXPECT_EQ(tcp_buffered_send(s, nullptr, 0, TCP_BUF_NEXT | TCP_BUF_KEEP_FRAMES), 0);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(sock(s)->snd_nxt - sock(s)->snd_una, 2u * 536);
}

TEST_F(TcpBufferTest, frames_allowed_grow_one_per_acknowledgement_up_to_four_frames)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 60000, MSS_1460);
    for (int round = 0; round < 5; ++round) {
        // Six small sends try to open six frames. Those that are not allowed wait in the ring, so
        // the frame count shows the current limit: 1, 2, 3, 4 and again 4 over the five rounds.
        for (int k = 0; k < 6; ++k)
            send(s, pattern(10));
        EXPECT_EQ(ring(s)->frames, std::min(round + 1, 4));
        sent();
        ack_all(s, 60000);
        // The acknowledgement's own call sends what waited.
        while (ring(s)->waiting != 0) {
            sent();
            ack_all(s, 60000);
        }
        // Leaves nothing in flight, so that the next round's count starts from zero frames.
        ack_all(s, 60000);
    }
    EXPECT_EQ(ring(s)->frames_allowed, 3);
}

TEST_F(TcpBufferTest, a_check_for_66_octets_with_2790_queued_fails_and_tx_free_follows)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    // One frame carries at most 1400 octets here, although the peer would take 1460; 1390 stay
    // behind.
    EXPECT_EQ(send(s, pattern(2790)), 1400);
    sent();
    const uint8_t task[1] = {'m'};
    // For a check, the pointer carries the name of the asking task and not data. With 10 octets
    // free the answer is 0, and the task is noted for a later wake-up.
    EXPECT_EQ(tcp_buffered_send(s, task, 66, TCP_BUF_CHECK), 0);
    EXPECT_EQ(ring(s)->waiting_task, 'm');
    EXPECT_EQ(tcp_buffered_send(s, task, 10, TCP_BUF_CHECK), 10);  // exactly full is room

    TaskEntry *menu = task_find('m');
    uint8_t message[5];
    ack_all(s);  // sends the other 1390
    // The acknowledgement freed 1400 octets, far more than the 66 asked for, yet no message comes
    // while the other 1390 are unacknowledged.
    EXPECT_EQ(drv_read(menu->queue_handle, message, 5), 0);
    EXPECT_EQ(sent().size(), 1u);
    ack_all(s);  // nothing waits any more
    ASSERT_EQ(drv_read(menu->queue_handle, message, 5), 5);
    EXPECT_EQ(Bytes(message, message + 5), (Bytes{0, 0, 'm', TASK_SOURCE_INTERRUPT, TCP_TX_FREE}));
    // The check returns the free room, not the length asked for; the ring is empty again.
    EXPECT_EQ(tcp_buffered_send(s, task, 66, TCP_BUF_CHECK), 2800);
}

TEST_F(TcpBufferTest, a_window_below_half_the_mss_makes_the_next_send_wait_a_pass)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 200, MSS_536);
    // Half of 536 is 268, and a window of 200 is below it. The five octets stay in the ring and
    // the segment that goes out is empty.
    EXPECT_EQ(send(s, {'h', 'e', 'l', 'l', 'o'}), 0);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].data.empty());
    EXPECT_NE(sock(s)->sock_flags & TCP_SOCK_WINDOW_WAIT, 0);
    EXPECT_EQ(sock(s)->timer, 5);
    EXPECT_EQ(ring(s)->waiting, 5);

    seconds(1);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The window is still 200; the pause delays the send for one pass and does not wait for the
    // window to grow.
    EXPECT_EQ(out[0].data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // The empty segment used no sequence numbers, so the data starts where the peer expects it.
    EXPECT_EQ(out[0].seq, device_seq);
    EXPECT_EQ(sock(s)->sock_flags & TCP_SOCK_WINDOW_WAIT, 0);
    ack_all(s, 200);
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
}

TEST_F(TcpBufferTest, segments_stay_within_the_peer_window)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 400, MSS_536);
    // 400 is above half the segment size, so there is no pause, but the frame is cut to the window
    // and uses it up.
    EXPECT_EQ(send(s, pattern(1000)), 400);
    EXPECT_EQ(sock(s)->tx_window, 0);
}

TEST_F(TcpBufferTest, a_repeat_without_raw_frames_resends_everything_as_one_segment)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    // This first octet and its acknowledgement raise the limit to two frames, which the two sends
    // below need.
    send(s, {'0'});
    ack_all(s);
    sent();
    uint32_t start = sock(s)->snd_una;
    Bytes b(100, 'b'), c(100, 'c');
    send(s, b);
    send(s, c);
    EXPECT_EQ(sent().size(), 2u);
    int at = seconds_until_sent(10);
    EXPECT_EQ(at, 3);  // the frame timers ran out
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, start);
    Bytes both = b;
    both.insert(both.end(), c.begin(), c.end());
    EXPECT_EQ(out[0].data, both);
    // The repeat joins both frames, so their two records become one covering all 200 octets. A
    // later acknowledgement must match the new record.
    EXPECT_EQ(ring(s)->frames, 1);
    EXPECT_EQ(ring(s)->in_flight, 200);
    ack_all(s);
    EXPECT_EQ(ring(s)->in_flight, 0);
    EXPECT_EQ(ring(s)->frames, 0);
}

TEST_F(TcpBufferTest, iac_is_doubled_outside_negotiation_only)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    EXPECT_EQ(send(s, {'A', 0xFF, 'B'}), 3);  // not binary: sent as it is
    EXPECT_EQ(sent()[0].data, (Bytes{'A', 0xFF, 'B'}));
    ack_all(s);

    telnet_binary_for_tests(s, true);
    // In binary mode a 0xFF in the text goes out twice, so the receiver does not take it for the
    // start of a Telnet command.
    EXPECT_EQ(send(s, {'A', 0xFF, 'B'}), 4);
    EXPECT_EQ(sent()[0].data, (Bytes{'A', 0xFF, 0xFF, 'B'}));
    // Two counts are kept because the ring holds 0xFF once and the wire carries it twice: 3 octets
    // to release from the ring, 4 in sequence numbers.
    EXPECT_EQ(ring(s)->in_flight, 3);  // ring octets
    EXPECT_EQ(ring(s)->frame_octets, 4);  // sequence space
    ack_all(s);
    // Release has to move the pointer by 3 ring octets, not by the 4 acknowledged; otherwise it
    // would run past the write pointer.
    EXPECT_EQ(ring(s)->unacked_ptr, ring(s)->write_ptr);

    // A raw send carries a Telnet command whose leading 0xFF must stay single, even in binary
    // mode.
    EXPECT_EQ(send(s, {0xFF, 0xFB, 0x01}, TCP_BUF_SEND | TCP_BUF_RAW), 3);  // IAC WILL ECHO
    EXPECT_EQ(sent()[0].data, (Bytes{0xFF, 0xFB, 0x01}));
}

TEST_F(TcpBufferTest, doubling_stops_before_a_pair_that_would_pass_the_limit)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, {0x02, 0x04, 0x00, 0x04});  // MSS 4
    telnet_binary_for_tests(s, true);
    // With a limit of 4, a, b and c fill three places and the doubled 0xFF would need two more.
    // The frame ends at 3, so a pair is never split between two segments.
    EXPECT_EQ(send(s, {'a', 'b', 'c', 0xFF, 'd'}), 3);
    EXPECT_EQ(sent()[0].data, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(ring(s)->in_flight, 3);
    EXPECT_EQ(ring(s)->waiting, 2);
    ack_all(s);
    EXPECT_EQ(sent()[0].data, (Bytes{0xFF, 0xFF, 'd'}));
    // Two ring octets became three on the wire, 0xFF, 0xFF and d.
    EXPECT_EQ(ring(s)->in_flight, 2);
    EXPECT_EQ(ring(s)->waiting, 0);
    ack_all(s);
    EXPECT_EQ(ring(s)->unacked_ptr, ring(s)->write_ptr);
}

TEST_F(TcpBufferTest, a_partial_acknowledgement_releases_whole_frames_only)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    telnet_binary_for_tests(s, true);
    send(s, {'0'});
    ack_all(s);
    uint32_t start = sock(s)->snd_una;
    Bytes a = {'a', 0xFF, 'a'}, b = {'b', 0xFF, 'b', 'b'};
    send(s, a);  // 4 wire octets
    send(s, b);  // 5 wire octets
    sent();
    // The peer has taken 6 wire octets: all 4 of the first frame and 2 of the second, which ends
    // inside its doubled pair.
    device_seq = start + 4 + 2;  // the first frame and two octets of the second
    peer_acks();
    // snd_una stops at the frame boundary, since a point inside a frame could not be mapped to a
    // ring octet without undoing the doubling. The second frame keeps its 4 ring octets and 5 wire
    // octets.
    EXPECT_EQ(sock(s)->snd_una, start + 4);
    EXPECT_EQ(ring(s)->frames, 1);
    EXPECT_EQ(ring(s)->in_flight, 4);
    EXPECT_EQ(ring(s)->frame_octets, 5);
    // The rest of the second frame is lost: it is repeated whole, doubled again.
    seconds_until_sent(10);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, start + 4);
    EXPECT_EQ(out[0].data, (Bytes{'b', 0xFF, 0xFF, 'b', 'b'}));
}

TEST_F(TcpBufferTest, a_repeat_keeps_raw_frames_and_older_ones_as_they_were)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    telnet_binary_for_tests(s, true);
    send(s, {'0'});
    ack_all(s);
    sent();
    uint32_t start = sock(s)->snd_una;
    // The raw command and the text go out as two frames, which is possible because the '0' was
    // acknowledged before.
    send(s, {0xFF, 0xFB, 0x01}, TCP_BUF_SEND | TCP_BUF_RAW);
    send(s, {'h', 0xFF, 'i'});
    std::vector<Segment> first = sent();
    ASSERT_EQ(first.size(), 2u);
    seconds_until_sent(10);
    std::vector<Segment> again = sent();
    // Two segments, not one joined: a raw frame among those repeated keeps the frames as they
    // were, and the command's 0xFF stays single.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].seq, start);
    EXPECT_EQ(again[0].data, (Bytes{0xFF, 0xFB, 0x01}));
    // The raw frame took 3 sequence numbers, so the text follows at start + 3, while its own 0xFF
    // is doubled again.
    EXPECT_EQ(again[1].seq, start + 3);
    EXPECT_EQ(again[1].data, (Bytes{'h', 0xFF, 0xFF, 'i'}));
    EXPECT_EQ(ring(s)->frames, 2);
    EXPECT_EQ(ring(s)->in_flight, 6);
    EXPECT_EQ(ring(s)->waiting, 0);
    ack_all(s);
    EXPECT_EQ(ring(s)->in_flight, 0);
    EXPECT_EQ(ring(s)->unacked_ptr, ring(s)->write_ptr);
}

// Behind the first frame (one allowed before an acknowledgement) everything waits in the
// ring: when it goes out together, each octet keeps the kind it was queued with.
TEST_F(TcpBufferTest, waiting_raw_and_text_octets_go_out_as_they_were_queued)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    telnet_binary_for_tests(s, true);
    send(s, {'0'});
    send(s, {'a', 0xFF}, TCP_BUF_SEND);
    send(s, {0xFF, 0xFC, 0x03}, TCP_BUF_SEND | TCP_BUF_RAW);
    send(s, {0xFF, 'b'}, TCP_BUF_SEND);
    send(s, {0xFF, 0xFD, 0x00}, TCP_BUF_SEND | TCP_BUF_RAW);
    EXPECT_EQ(sent().size(), 1u);
    uint32_t start = sock(s)->snd_nxt;
    // One frame may take several of the waiting sends, so the test fixes the order and content of
    // the octets and not how they are split; four acknowledgements are enough to drain them.
    ack_all(s);
    ack_all(s);
    ack_all(s);
    ack_all(s);
    // Ten ring octets become twelve: the 0xFF in each of the two texts is doubled, those of the
    // two commands are not.
    const Bytes expected = {'a', 0xFF, 0xFF, 0xFF, 0xFC, 0x03, 0xFF, 0xFF, 'b', 0xFF, 0xFD, 0x00};
    EXPECT_EQ(wire(sent()), expected);
    EXPECT_EQ(sock(s)->snd_nxt, start + expected.size());
    EXPECT_EQ(ring(s)->unacked_ptr, ring(s)->write_ptr);
    // Runs are released together with their octets; one left behind would give the wrong kind to
    // data queued later.
    EXPECT_EQ(ring(s)->run_count, 0);
}

// The ring keeps a bounded number of runs: octets that would need one more are refused,
// never sent as the other kind; octets of the last run's kind still join it.
TEST_F(TcpBufferTest, octets_that_need_one_run_too_many_are_refused)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    telnet_binary_for_tests(s, true);
    send(s, {'0'});
    Bytes expected;
    // Text and raw alternate, so each send needs a new run until the table is full. After that the
    // last run is raw: text sends are refused whole, and raw ones join that run.
    for (int k = 0; k < TCP_BUFFER_RUNS + 4; ++k) {
        bool raw = k % 2 == 1;
        send(s, {0xFF, uint8_t('a' + k)}, raw ? TCP_BUF_SEND | TCP_BUF_RAW : TCP_BUF_SEND);
        // Refused sends add nothing to the expected stream.
        if (k >= TCP_BUFFER_RUNS && !raw)
            continue;
        if (!raw)
            expected.push_back(0xFF);
        expected.push_back(0xFF);
        expected.push_back(uint8_t('a' + k));
    }
    EXPECT_EQ(ring(s)->run_count, TCP_BUFFER_RUNS);
    sent();
    for (int i = 0; i < 4; ++i)
        ack_all(s);
    EXPECT_EQ(wire(sent()), expected);
    EXPECT_EQ(ring(s)->unacked_ptr, ring(s)->write_ptr);
    EXPECT_EQ(ring(s)->run_count, 0);
}

TEST_F(TcpBufferTest, a_repeat_of_a_mixed_frame_keeps_each_kind)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    telnet_binary_for_tests(s, true);
    send(s, {'0'});
    send(s, {'x', 0xFF});
    send(s, {0xFF, 0xFE, 0x18}, TCP_BUF_SEND | TCP_BUF_RAW);
    send(s, {0xFF, 'y'});
    sent();
    ack_all(s);  // the three wait behind '0' and go out as one frame
    uint32_t start = sock(s)->snd_una;
    // Three runs in one frame: the text around the command is doubled, the command itself is not,
    // which makes 7 ring octets into 9 on the wire.
    const Bytes expected = {'x', 0xFF, 0xFF, 0xFF, 0xFE, 0x18, 0xFF, 0xFF, 'y'};
    std::vector<Segment> first = sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].data, expected);
    // A mixed frame is marked raw as a whole, although two of its runs are text. The repeat must
    // therefore go by the runs to know which 0xFF to double.
    EXPECT_EQ(ring(s)->frame[ring(s)->oldest_frame].command & TCP_BUF_RAW, TCP_BUF_RAW);
    seconds_until_sent(10);
    std::vector<Segment> again = sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].seq, start);
    EXPECT_EQ(again[0].data, expected);
    ack_all(s);
    EXPECT_EQ(ring(s)->unacked_ptr, ring(s)->write_ptr);
    EXPECT_EQ(ring(s)->run_count, 0);
}

TEST_F(TcpBufferTest, a_frame_refused_by_the_interface_is_repeated_from_the_ring)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    captured.refuse = true;
    // The return value is 0 as nothing reached the wire, but the frame is recorded as sent, and
    // its timer brings it back as if the network had lost it.
    EXPECT_EQ(send(s, {'l', 'o', 's', 't'}), 0);
    captured.refuse = false;
    EXPECT_EQ(ring(s)->frames, 1);
    seconds_until_sent(10);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, (Bytes{'l', 'o', 's', 't'}));
    // Still the first sequence number the peer expects: the refused attempt left no gap.
    EXPECT_EQ(out[0].seq, device_seq);
}

TEST_F(TcpBufferTest, the_ring_wraps_around_its_end)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    Bytes all;
    Bytes got;
    // The chunk length does not divide 2800, so the wrap falls at different places: the third
    // chunk, for instance, covers offsets 2000 to 2999 and wraps after 800 octets.
    for (int k = 0; k < 9; ++k) {  // 9 x 1000 octets through a 2800-octet ring
        Bytes chunk = pattern(1000);
        // Shifts the letters by the round number, so an old octet left in the ring differs from
        // the new one at the same place.
        for (auto &c : chunk)
            c = uint8_t(c + k);
        ASSERT_EQ(tcp_buffered_send(s, chunk.data(), 1000, TCP_BUF_CHECK), 2800);  // drained
        send(s, chunk);
        all.insert(all.end(), chunk.begin(), chunk.end());
        // Runs until nothing is unacknowledged and nothing waits; either condition alone could
        // leave octets behind.
        while (sock(s)->snd_una != sock(s)->snd_nxt || ring(s)->waiting != 0) {
            Bytes w = wire(sent());
            got.insert(got.end(), w.begin(), w.end());
            ack_all(s);
        }
        Bytes w = wire(sent());
        got.insert(got.end(), w.begin(), w.end());
    }
    EXPECT_EQ(got, all);
}

TEST_F(TcpBufferTest, entering_closed_or_time_wait_empties_the_ring)
{
    int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192, MSS_1460);
    send(s, pattern(2000));
    ring(s)->waiting_task = 'm';
    tcp_set_state(sock(s), TCP_STATE_CLOSED);
    EXPECT_EQ(ring(s)->waiting, 0);
    EXPECT_EQ(ring(s)->in_flight, 0);
    EXPECT_EQ(ring(s)->frames, 0);
    EXPECT_EQ(ring(s)->unacked_ptr, ring(s)->data);
    // The task waiting for room is kept through the reset, while data, frames and pointers go back
    // to the start.
    EXPECT_EQ(ring(s)->waiting_task, 'm');
    // With no frames left there is no unacknowledged sequence space, so the next number falls back
    // to snd_una.
    EXPECT_EQ(tcp_next_seq(sock(s)), sock(s)->snd_una);
}

// A peer that drops segments and acknowledgements and sometimes takes only part of a
// segment, against a writer that keeps the ring busy with text full of 0xFF octets. The
// peer checks that every octet it sees again is the one it saw the first time at that
// sequence number, and at the end its stream, IACs undoubled, is exactly what was written.
struct LossyPeer {
    uint32_t rcv_nxt = 0;
    Bytes stream;  // wire octets in sequence order
    bool consistent = true;

    void receive(const Segment &seg, size_t take)
    {
        // Read as a signed number, the 32-bit difference stays right when sequence numbers wrap.
        // With rcv_nxt 100, a segment at 104 gives 4, a gap, and one at 96 gives -4 with 4 octets
        // already seen.
        uint32_t offset = seg.seq - rcv_nxt;  // how far the segment starts behind rcv_nxt
        uint32_t behind = rcv_nxt - seg.seq;
        if (int32_t(offset) > 0)
            return;  // a gap before it: not taken
        // The stream grows in step with rcv_nxt, so going back by the same distance finds the
        // octet this segment starts with.
        size_t base = stream.size() - behind;
        for (size_t i = 0; i < seg.data.size() && i < behind; ++i)
            if (stream[base + i] != seg.data[i])
                consistent = false;
        // Skips the octets already held and stores up to take, counted from the segment's start. A
        // take within the known part adds nothing.
        for (size_t i = behind; i < seg.data.size() && i < take; ++i) {
            stream.push_back(seg.data[i]);
            ++rcv_nxt;
        }
    }
};

Bytes undouble(const Bytes &w)
{
    Bytes out;
    // Pairs are taken from the left: four 0xFF give two. A single 0xFF is kept as it is.
    for (size_t i = 0; i < w.size(); ++i) {
        out.push_back(w[i]);
        if (w[i] == 0xFF && i + 1 < w.size() && w[i + 1] == 0xFF)
            ++i;
    }
    return out;
}

TEST_F(TcpBufferTest, no_octet_is_lost_or_sent_twice_across_losses_doubling_and_repeats)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        SetUp();
        // A fixed seed per run lets a failing case be repeated from the number in the trace.
        std::mt19937 rng(seed);
        // Small segment sizes make doubled pairs meet the frame limit often; 600 is sent as the
        // octets 0x02 and 0x58.
        uint16_t mss = uint16_t(std::uniform_int_distribution<int>(8, 600)(rng));
        int8_t s = accept_connection(TCP_NO_IDLE_TIMEOUT, 8192,
                                     {0x02, 0x04, uint8_t(mss >> 8), uint8_t(mss)});
        // Seeds 3, 6, 9 and 12 run without binary mode, so plain passing of 0xFF is tested under
        // the same losses.
        telnet_binary_for_tests(s, seed % 3 != 0);
        LossyPeer peer;
        peer.rcv_nxt = device_seq;
        Bytes written;
        auto chance = [&](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
        };
        // One turn on the network: a segment is lost in 20 of 100 cases and cut short in 15 of 100
        // of the remaining ones longer than one octet, and the acknowledgement is left out in 10
        // of 100. The acknowledged number may lie inside a frame.
        auto exchange = [&]() {
            for (const Segment &seg : sent()) {
                if (chance(20))
                    continue;  // lost on the way
                size_t take = seg.data.size();
                if (take > 1 && chance(15))
                    take = std::uniform_int_distribution<size_t>(0, take - 1)(rng);
                peer.receive(seg, take);
            }
            if (!chance(10)) {
                device_seq = peer.rcv_nxt;
                peer_acks();
            }
        };
        for (int round = 0; round < 300; ++round) {
            if (chance(60)) {
                uint16_t n = uint16_t(std::uniform_int_distribution<int>(1, 700)(rng));
                Bytes text(n);
                for (auto &c : text)
                    c = chance(15) ? 0xFF : uint8_t(std::uniform_int_distribution<int>(32, 126)(rng));
                const uint8_t task[1] = {'m'};
                // Text is written only if the ring has room for all of it. Otherwise send() would
                // cut it, and written would hold octets the ring never took.
                if (tcp_buffered_send(s, task, n, TCP_BUF_CHECK) != 0) {
                    send(s, text);
                    written.insert(written.end(), text.begin(), text.end());
                }
            }
            exchange();
            if (chance(30))
                seconds(1);
            ASSERT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
            TcpBuffer *b = ring(s);
            if (b == nullptr)
                continue;  // nothing written yet
            EXPECT_EQ(b->frame_octets, sock(s)->snd_nxt - sock(s)->snd_una);
            // Both sides are reduced by the ring size because a full ring has its two pointers
            // equal: 2800 octets held give a distance of 0.
            EXPECT_EQ((b->write_ptr - b->unacked_ptr + TCP_BUFFER_SIZE) % TCP_BUFFER_SIZE,
                      (b->in_flight + b->waiting) % TCP_BUFFER_SIZE);
        }
        // Let everything drain.
        for (int round = 0; round < 2000 && (ring(s)->waiting != 0 ||
                                             sock(s)->snd_una != sock(s)->snd_nxt);
             ++round) {
            exchange();
            seconds(1);
            exchange();
        }
        ASSERT_EQ(ring(s)->waiting, 0);
        ASSERT_EQ(sock(s)->snd_una, sock(s)->snd_nxt);
        EXPECT_TRUE(peer.consistent);
        // Without binary mode, two neighbouring 0xFF are two written octets, and undoubling them
        // would lose one.
        Bytes got = telnet_is_binary(s) ? undouble(peer.stream) : peer.stream;
        EXPECT_EQ(got.size(), written.size());
        EXPECT_TRUE(got == written);
    }
}

}  // namespace
