// Sockets and segment output: allocation, listen, connect, close by state, the segments
// themselves and the messages of the ARP task.
#include "kernel/heap.h"
#include "kernel/task.h"
#include "net/arp.h"
#include "tcp_fixture.h"

namespace {

// Adds the ARP task's side to the common fixture. Tests make the peers unknown, let a segment be
// held back, make them known again and then report the result through arp_says.
class TcpSocketTest : public TcpTest {
protected:
    // A message of the ARP task for the TCP task, handled at the next scheduler pass.
    void arp_says(uint8_t code, int8_t socket)
    {
        // Byte 2 names the receiving task, byte 3 the sender and byte 4 the number of content
        // bytes that follow: here two, the result code and the socket.
        const uint8_t message[7] = {0, 0, 'T', 'A', 2, code, uint8_t(socket)};
        drv_write(INTERNAL_ROUTE, message, sizeof message);
        task_scheduler_pass();
    }
};

TEST_F(TcpSocketTest, a_ninth_socket_request_returns_minus_two)
{
    // A request without a listener is refused and takes no slot: the next socket handed out is
    // still number 0.
    EXPECT_EQ(tcp_get_socket(0x10, 0, nullptr), -1);
    for (int8_t i = 0; i < TCP_SOCKET_COUNT; ++i)
        EXPECT_EQ(new_socket(), i);
    EXPECT_EQ(new_socket(), -2);
    EXPECT_EQ(tcp_release_socket(3), 3);
    // The only free slot is the one just released, and it comes back in the state of a new socket.
    EXPECT_EQ(new_socket(), 3);
    EXPECT_EQ(sock(3)->state, TCP_STATE_ALLOCATED);
    // The internal reset socket lies outside the numbers handed out. It exists without a listener,
    // so nothing it does raises an event.
    EXPECT_EQ(sock(TCP_RESET_SOCKET)->number, TCP_RESET_SOCKET);
    EXPECT_EQ(sock(TCP_RESET_SOCKET)->listener, nullptr);
}

TEST_F(TcpSocketTest, invalid_socket_numbers_change_nothing)
{
    // With one valid socket in place, the refusals below come from the bad numbers and not from an
    // unused table.
    new_socket();
    EXPECT_EQ(tcp_socket(9), nullptr);
    EXPECT_EQ(tcp_socket(-1), nullptr);
    uint8_t buffer[TCP_HEADER_LENGTH];
    // The failure value differs by function: 0xFFFF for sending, 0 for listen and release, and -1
    // for connect and close.
    EXPECT_EQ(tcp_send(9, buffer, 0, 0), 0xFFFF);
    EXPECT_EQ(tcp_listen(-1, 80, 0), 0);
    EXPECT_EQ(tcp_release_socket(9), 0);
    EXPECT_EQ(tcp_release_socket(TCP_RESET_SOCKET), 0);  // internal, not the applications'
    EXPECT_EQ(tcp_connect(8, PEER_IP.data(), 80, 0, 0), -1);
    EXPECT_EQ(tcp_close(-3), -1);
    EXPECT_EQ(sock(TCP_RESET_SOCKET)->number, TCP_RESET_SOCKET);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TcpSocketTest, connect_sends_a_24_byte_syn_with_mss_1460_from_consecutive_ephemeral_ports)
{
    int8_t a = new_socket(), b = new_socket();
    // Local port 0 asks for an ephemeral port, which is at least 0xC000.
    ASSERT_EQ(tcp_connect(a, PEER_IP.data(), 25, 0, 0), a);
    ASSERT_EQ(tcp_connect(b, PEER_IP.data(), 25, 0, 0), b);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 2u);
    for (const Segment &syn : out) {
        EXPECT_EQ(syn.flags, TCP_SYN);
        EXPECT_EQ(syn.header_length, 24);
        EXPECT_EQ(syn.options, (Bytes{0x02, 0x04, 0x05, 0xB4}));
        EXPECT_TRUE(syn.data.empty());
        EXPECT_EQ(syn.window, TCP_DEFAULT_WINDOW);
        EXPECT_EQ(syn.destination_port, 25);
        EXPECT_EQ(syn.destination, PEER_IP);
        EXPECT_EQ(syn.ttl, 128);
        EXPECT_EQ(syn.tos, 0x08);
        EXPECT_TRUE(syn.checksum_ok);
        EXPECT_GE(syn.source_port, 0xC000);
    }
    EXPECT_EQ(out[1].source_port, out[0].source_port + 1);
    EXPECT_EQ(out[0].seq, sock(a)->snd_una);
    // The SYN counts as one outstanding number until it is acknowledged.
    EXPECT_EQ(sock(a)->snd_nxt, sock(a)->snd_una + 1);
    EXPECT_EQ(sock(a)->state, TCP_STATE_SYN_SENT);
}

TEST_F(TcpSocketTest, ephemeral_ports_skip_those_in_use_and_wrap_to_0xc000)
{
    int8_t a = new_socket(), b = new_socket();
    uint16_t first = tcp_next_port();
    // A port in use by a listening socket is skipped.
    tcp_listen(a, uint16_t(first + 1), 0);
    // If first were 0xC000, the listener would hold 0xC001 and the next port would be 0xC002.
    EXPECT_EQ(tcp_next_port(), first + 2);
    // Past 0xFFFF the search goes on at 0xC000.
    tcp_listen(b, 0xFFFF, 0);
    // Runs the counter up to the last port before the one in use, so the next call has to skip
    // 0xFFFF and wrap in the same step.
    while (tcp_next_port() != 0xFFFE) {
    }
    EXPECT_EQ(tcp_next_port(), 0xC000);
}

// Each call adds one to a counter, so two connections opened within the same tick still start
// 12500 apart.
TEST_F(TcpSocketTest, initial_sequence_numbers_step_with_ticks_and_the_counter)
{
    EXPECT_EQ(tcp_initial_sequence(), 0u);  // (0 + 0) * 12500
    EXPECT_EQ(tcp_initial_sequence(), 12500u);
    kernel_ticks = 400000;
    // The third call sees the counter at 2: 400002 * 12500 = 5000025000, which leaves 705057704
    // after the wrap.
    EXPECT_EQ(tcp_initial_sequence(), uint32_t((2u + 400000u) * 12500u));  // wraps in 32 bits
}

TEST_F(TcpSocketTest, a_data_segment_has_a_20_byte_header_and_the_socket_window)
{
    int8_t s = accept_connection();
    tcp_set_window(s, 700);
    ASSERT_GT(app_send(s, {'h', 'i'}), 0);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header_length, 20);
    EXPECT_EQ(out[0].flags, TCP_ACK | TCP_PSH);
    EXPECT_EQ(out[0].window, 700);
    // app_send has moved device_seq past the two bytes, so the segment started two below it.
    EXPECT_EQ(out[0].seq, device_seq - 2);
    EXPECT_EQ(out[0].ack, peer_seq);
    EXPECT_EQ(out[0].data, (Bytes{'h', 'i'}));
    EXPECT_TRUE(out[0].checksum_ok);
    EXPECT_EQ(sock(s)->snd_nxt, device_seq);
    // Sending moves only snd_nxt; snd_una waits for the peer's acknowledgement.
    EXPECT_EQ(sock(s)->snd_una, device_seq - 2);

    // Without a buffered send every segment starts at snd_una + send_offset.
    sock(s)->send_offset = 2;
    app_send(s, {'!'});
    EXPECT_EQ(sent()[0].seq, device_seq - 1);

    tcp_send_window_update(s, 256);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    EXPECT_EQ(out[0].window, 256);
}

TEST_F(TcpSocketTest, listen_is_taken_from_closed_like_states_only)
{
    int8_t s = new_socket();
    EXPECT_EQ(tcp_listen(s, 80, 0), s);
    // A window of 0 in the call selects the default; any other value, such as 512 below, is taken
    // as given.
    EXPECT_EQ(sock(s)->rx_window, TCP_DEFAULT_WINDOW);
    EXPECT_EQ(sock(s)->snd_nxt, 0xFFFFFFFFu);
    sock(s)->state = TCP_STATE_TIME_WAIT;
    EXPECT_EQ(tcp_listen(s, 80, 512), s);
    EXPECT_EQ(sock(s)->rx_window, 512);
    sock(s)->state = TCP_STATE_ESTABLISHED;
    EXPECT_EQ(tcp_listen(s, 80, 0), -1);
    // The release runs first, as the argument, and returns the same number, so tcp_listen gets a
    // valid number whose socket is now free.
    EXPECT_EQ(tcp_listen(tcp_release_socket(s), 80, 0), -1);  // free is not closed-like
    EXPECT_TRUE(sent().empty());
}

// tcp_close, state by state.
struct CloseCase {
    const char *name;
    uint8_t state;
    // Holds the FIN back: the close is only noted until the peer has acknowledged the data.
    bool outstanding;    // data sent and not acknowledged
    int8_t result;       // 0 = the socket number
    uint8_t sent_flags;  // 0 = nothing sent
    uint8_t next_state;
};

// States in which our FIN is already out accept the call and send nothing, so closing twice does
// no harm. Only ALLOCATED and CLOSED, which have no connection to end, return -1.
const CloseCase close_cases[] = {
    {"listen", TCP_STATE_LISTEN, false, 0, 0, TCP_STATE_CLOSED},
    {"syn_sent", TCP_STATE_SYN_SENT, false, 0, 0, TCP_STATE_CLOSED},
    {"syn_received", TCP_STATE_SYN_RCVD, false, 0, TCP_FIN | TCP_ACK, TCP_STATE_FIN_WAIT_1},
    {"established", TCP_STATE_ESTABLISHED, false, 0, TCP_FIN | TCP_ACK, TCP_STATE_FIN_WAIT_1},
    {"established_outstanding", TCP_STATE_ESTABLISHED, true, 0, 0, TCP_STATE_ESTABLISHED},
    {"close_wait", TCP_STATE_CLOSE_WAIT, false, 0, TCP_FIN | TCP_ACK, TCP_STATE_LAST_ACK},
    {"time_wait", TCP_STATE_TIME_WAIT, false, 0, 0, TCP_STATE_TIME_WAIT},
    {"fin_wait_1", TCP_STATE_FIN_WAIT_1, false, 0, 0, TCP_STATE_FIN_WAIT_1},
    {"fin_wait_2", TCP_STATE_FIN_WAIT_2, false, 0, 0, TCP_STATE_FIN_WAIT_2},
    {"closing", TCP_STATE_CLOSING, false, 0, 0, TCP_STATE_CLOSING},
    {"last_ack", TCP_STATE_LAST_ACK, false, 0, 0, TCP_STATE_LAST_ACK},
    {"allocated", TCP_STATE_ALLOCATED, false, -1, 0, TCP_STATE_ALLOCATED},
    {"closed", TCP_STATE_CLOSED, false, -1, 0, TCP_STATE_CLOSED},
};

TEST_F(TcpSocketTest, close_acts_by_state)
{
    for (const CloseCase &c : close_cases) {
        SCOPED_TRACE(c.name);
        int8_t s = new_socket();
        TcpSocket *t = sock(s);
        // The state is set directly instead of being reached by traffic, so the address and
        // sequence numbers a FIN needs have to be filled in by hand.
        t->state = c.state;
        for (int i = 0; i < 4; ++i)
            t->remote_ip[i] = PEER_IP[i];
        t->snd_una = 5000;
        // Ten bytes outstanding, or none when both numbers are equal.
        t->snd_nxt = c.outstanding ? 5010 : 5000;
        uint32_t una = t->snd_una, nxt = t->snd_nxt;
        int8_t r = tcp_close(s);
        EXPECT_EQ(r, c.result == 0 ? s : c.result);
        EXPECT_EQ(t->state, c.next_state);
        std::vector<Segment> out = sent();
        if (c.sent_flags == 0) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].flags, c.sent_flags);
            if (c.state == TCP_STATE_SYN_RCVD) {
                // The FIN follows our SYN: both take a sequence number.
                EXPECT_EQ(out[0].seq, una + 1);
                EXPECT_EQ(t->snd_nxt, nxt + 1);
            } else if (c.state == TCP_STATE_ESTABLISHED) {
                // Nothing precedes the FIN, so it takes 5000 itself and snd_nxt becomes 5001.
                EXPECT_EQ(out[0].seq, una);
                EXPECT_EQ(t->snd_nxt, nxt + 1);
            } else {
                EXPECT_EQ(t->snd_nxt, nxt);  // close-wait counted the FIN already
            }
        }
        // The flag marks a close that still has to be carried out. It is set only in the row with
        // outstanding data, whose state stays ESTABLISHED.
        EXPECT_EQ((t->sock_flags & TCP_SOCK_CLOSE_PENDING) != 0, c.outstanding);
        // The table has more rows than there are sockets, so each row has to give its socket back.
        tcp_release_socket(s);
    }
}

// TIME_WAIT still belongs to the old connection, so its closed event has to come before the socket
// is filled with the new peer.
TEST_F(TcpSocketTest, connect_from_time_wait_closes_the_old_connection_first)
{
    int8_t s = accept_connection();
    sock(s)->state = TCP_STATE_TIME_WAIT;
    ASSERT_EQ(tcp_connect(s, OTHER_PEER_IP.data(), 21, 2000, 0), s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, TCP_EVENT_CLOSED);
    // The old port, which shows that the event was raised before the new connection overwrote it.
    EXPECT_EQ(events[0].value, PEER_PORT);
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_SENT);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, OTHER_PEER_IP);
    EXPECT_EQ(out[0].source_port, 2000);

    // A live connection is not replaced: connecting again from ESTABLISHED fails.
    sock(s)->state = TCP_STATE_ESTABLISHED;
    EXPECT_EQ(tcp_connect(s, PEER_IP.data(), 21, 0, 0), -1);
}

TEST_F(TcpSocketTest, a_syn_held_back_by_arp_is_sent_when_the_peer_is_resolved)
{
    int8_t s = new_socket();
    forget_peers();
    tcp_connect(s, PEER_IP.data(), 25, 0, 0);
    EXPECT_TRUE(sent().empty());
    // The state advances although nothing has left the device, so the later ARP message finds out
    // from it that a SYN is due.
    EXPECT_EQ(sock(s)->state, TCP_STATE_SYN_SENT);
    learn_peers();
    arp_says(ARP_RESOLVED, s);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN);
    EXPECT_EQ(out[0].seq, sock(s)->snd_una);
}

// Unbuffered data is not kept by the stack. Once the peer is resolved, the application is asked to
// produce the same bytes again.
TEST_F(TcpSocketTest, data_held_back_by_arp_is_regenerated_from_snd_una)
{
    int8_t s = accept_connection();
    uint32_t start = device_seq;
    forget_peers();
    // The return value reports that the segment did not go out, while the sequence numbers move on
    // regardless.
    EXPECT_EQ(app_send(s, {'a', 'b', 'c'}), 0xFFFF);
    EXPECT_EQ(sock(s)->snd_nxt, start + 3);  // advanced as if it had gone out
    learn_peers();
    on_event = [&](int8_t n, uint8_t event, uint8_t *, uint16_t value) {
        if (event == TCP_EVENT_REGENERATE) {
            // The stack has stepped snd_nxt back before the event, so the repeated data gets its
            // old numbers and is not counted twice.
            EXPECT_EQ(sock(n)->snd_nxt, sock(n)->snd_una);
            // The fixture counted the bytes at the first attempt, so its own number has to step
            // back as well.
            device_seq = sock(n)->snd_una;
            app_send(n, {'a', 'b', 'c'});
        }
        return 1;
    };
    arp_says(ARP_RESOLVED, s);
    std::vector<Event> regenerate = events_of(TCP_EVENT_REGENERATE);
    ASSERT_EQ(regenerate.size(), 1u);
    // The value is the number of bytes to produce again.
    EXPECT_EQ(regenerate[0].value, 3);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, start);
    EXPECT_EQ(out[0].data, (Bytes{'a', 'b', 'c'}));
}

TEST_F(TcpSocketTest, a_fin_held_back_by_arp_is_sent_again_with_the_same_sequence)
{
    int8_t s = accept_connection();
    forget_peers();
    tcp_close(s);
    // Already counts the FIN, although it was held back.
    uint32_t nxt = sock(s)->snd_nxt;
    learn_peers();
    arp_says(ARP_RESOLVED, s);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    // The FIN occupies the number just below snd_nxt. If the resend took a new one, the peer would
    // see a gap in front of it.
    EXPECT_EQ(out[0].seq, nxt - 1);
    EXPECT_EQ(sock(s)->snd_nxt, nxt);
    EXPECT_EQ(count_of(TCP_EVENT_REGENERATE), 0u);
    // The peer's acknowledgement of that FIN still matches.
    Segment ack;
    ack.seq = peer_seq;
    ack.ack = nxt;
    ack.flags = TCP_ACK;
    deliver(ack);
    EXPECT_EQ(sock(s)->state, TCP_STATE_FIN_WAIT_2);
}

TEST_F(TcpSocketTest, a_reset_held_back_by_arp_is_sent_when_resolved_and_failures_are_reported)
{
    new_socket();
    forget_peers();
    Segment syn;
    syn.seq = 77;
    syn.flags = TCP_SYN;
    syn.destination_port = 81;
    // Nothing listens on port 81, so the refusal comes from the internal reset socket, which has
    // to keep it until ARP answers.
    deliver(syn);
    EXPECT_TRUE(sent().empty());
    learn_peers();
    arp_says(ARP_RESOLVED, TCP_RESET_SOCKET);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].ack, 78u);

    int8_t s = accept_connection();
    arp_says(ARP_RESOLUTION_FAILED, s);
    std::vector<Event> failed = events_of(TCP_EVENT_ARP_RESOLUTION_FAILED);
    ASSERT_EQ(failed.size(), 1u);
    // A failure is reported with the peer's port and address, so a listener can tell which
    // connection it concerns.
    EXPECT_EQ(failed[0].value, PEER_PORT);
    EXPECT_EQ(failed[0].data, Bytes(PEER_IP.begin(), PEER_IP.end()));
}

TEST_F(TcpSocketTest, other_messages_are_skipped_whole)
{
    int8_t s = new_socket();
    forget_peers();
    tcp_connect(s, PEER_IP.data(), 25, 0, 0);
    learn_peers();
    // A message of another task with three content bytes, then ARP's.
    const uint8_t other[8] = {0, 0, 'T', 'x', 3, ARP_RESOLVED, uint8_t(s), 9};
    drv_write(INTERNAL_ROUTE, other, sizeof other);
    arp_says(ARP_RESOLVED, s);
    // Acting on both messages would have sent the SYN twice.
    EXPECT_EQ(sent().size(), 1u);  // only ARP's message acted on
}

TEST_F(TcpSocketTest, a_released_socket_gets_its_ring_back_instead_of_a_new_one)
{
    int8_t s = accept_connection();
    ASSERT_GT(tcp_buffered_send(s, reinterpret_cast<const uint8_t *>("x"), 1, TCP_BUF_SEND), 0);
    // Taken after the first ring exists; from here on no round may use more of the heap.
    uint16_t free_after_first = heap_free_bytes();
    for (int round = 0; round < 5; ++round) {
        tcp_release_socket(s);
        // The released socket no longer points to its ring, yet the final heap check shows that
        // the next connection does not allocate another.
        EXPECT_EQ(sock(s)->tx_buffer, nullptr);
        sent();
        s = accept_connection();
        ASSERT_GT(tcp_buffered_send(s, reinterpret_cast<const uint8_t *>("y"), 1, TCP_BUF_SEND), 0);
        // The byte of the previous round was never acknowledged. Left in the ring, it would shift
        // the sequence number of this one.
        EXPECT_EQ(sent().back().seq, device_seq);  // a clean ring for the new connection
    }
    EXPECT_EQ(heap_free_bytes(), free_after_first);
}

// Repeats a connection three times on one socket, from SYN to closed event, to show that nothing
// is left allocated, queued or in a wrong state.
TEST_F(TcpSocketTest, a_whole_connection_leaves_heap_queue_and_socket_as_it_found_them)
{
    // An application that listens again when a connection has ended, as the servers do.
    on_event = [](int8_t n, uint8_t event, uint8_t *, uint16_t) {
        if (event == TCP_EVENT_CLOSED || event == TCP_EVENT_ABORT)
            tcp_listen(n, SERVER_PORT, 0);
        return 0;
    };
    int8_t s = listener_on();
    uint16_t heap_before = heap_free_bytes();
    for (int round = 0; round < 3; ++round) {
        Segment syn;
        // Counts the SYN as it is used, so peer_seq is ready for the first data byte.
        syn.seq = peer_seq++;
        syn.flags = TCP_SYN;
        deliver(syn);
        // The handshake is done by hand here, so the fixture has to be told where the device's
        // data starts.
        device_seq = sent()[0].seq + 1;
        peer_acks();
        peer_sends(s, {'q'});
        app_send(s, {'a'});
        peer_acks();
        tcp_close(s);
        Segment fin;
        fin.seq = peer_seq++;
        // Acknowledges our FIN along with the peer's own, which takes the socket straight from
        // FIN_WAIT_1 to TIME_WAIT and raises the closed event.
        fin.ack = sock(s)->snd_nxt;
        fin.flags = TCP_FIN | TCP_ACK;
        deliver(fin);
        ASSERT_EQ(sock(s)->state, TCP_STATE_LISTEN);  // listened again from the closed event
        // Gives timers left from the finished connection time to expire before the next round and
        // before the heap is compared.
        seconds(6);
        sent();
    }
    EXPECT_EQ(heap_free_bytes(), heap_before);
    EXPECT_EQ(sock(s)->state, TCP_STATE_LISTEN);
    uint8_t header[5];
    // Nothing can be read from the TCP task's queue, so no message is left over.
    EXPECT_EQ(drv_read(task_find('T')->queue_handle, header, 5), 0);
}

using TcpFaultTest = TcpSocketTest;

// A ring that cannot be allocated is a fatal fault and not an error return, so callers of
// tcp_buffered_send need not expect that case.
TEST_F(TcpFaultTest, a_ring_the_heap_cannot_hold_stops_the_device)
{
    int8_t s = accept_connection();
    // The statement runs in a child process, so the heap it fills up is not that of later tests.
    // It allocates until no more than one ring's size is free, then sends a byte, which needs a
    // ring.
    EXPECT_EXIT(
        {
            while (heap_free_bytes() > sizeof(TcpBuffer))
                heap_alloc(64);
            tcp_buffered_send(s, reinterpret_cast<const uint8_t *>("x"), 1, TCP_BUF_SEND);
        },
        ::testing::ExitedWithCode(3), "firmware fault: heap exhausted");
}

}  // namespace
