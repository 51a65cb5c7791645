// The once-per-second timer pass, counted in passes of the TCP task as the kernel runs it:
// retransmissions and their limits, zero-window probes, idle close and the closing states.
#include "kernel/task.h"
#include "tcp_fixture.h"

namespace {

using TcpTimerTest = TcpTest;

// The seconds, counted from now, at which segments go out during `limit` seconds, and
// their flags.
struct Timeline {
    // Runs parallel to flags: entry i of both describes the same segment. A second in which two
    // segments go out appears twice.
    std::vector<int> at;
    std::vector<uint8_t> flags;
};

// Adds to the fixture a recorder that turns a run of seconds into a schedule, so a test can
// compare a whole retry sequence, including its silent seconds, with one list.
class TcpPollTest : public TcpTest {
protected:
    // Steps one second at a time and empties the sent list after each step, which is how a segment
    // gets its second. Segments still waiting in the list at the call would be booked under second
    // 1, so tests that have just sent something call sent() first.
    Timeline watch(int limit)
    {
        Timeline t;
        for (int i = 1; i <= limit; ++i) {
            seconds(1);
            for (const Segment &s : sent()) {
                t.at.push_back(i);
                t.flags.push_back(s.flags);
            }
        }
        return t;
    }
};

// An idle device may run the polls late while none has work: then a minute of polls sends
// nothing and changes no socket.
TEST_F(TcpPollTest, the_poll_has_work_only_while_a_socket_is_in_a_timed_state)
{
    listener_on(SERVER_PORT + 1);
    int8_t fresh = new_socket();
    ASSERT_EQ(sock(fresh)->state, TCP_STATE_ALLOCATED);
    EXPECT_FALSE(tcp_poll_has_work());
    // Snapshot of the timing and sequence fields of the whole socket table, free sockets included.
    // Comparing it before and after the minute catches a pass that counts silently without
    // sending.
    auto fields = [] {
        std::vector<uint32_t> v;
        for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i) {
            const TcpSocket &t = tcp_sockets[i];
            v.insert(v.end(), {t.state, t.timer, t.retries, t.snd_nxt, t.snd_una, t.idle_count,
                               t.probe_count});
        }
        return v;
    };
    std::vector<uint32_t> before = fields();
    EXPECT_TRUE(watch(60).at.empty());
    EXPECT_EQ(fields(), before);

    // Comes only after the idle minute, because an established connection alone already gives the
    // poll work.
    int8_t open = accept_connection();
    ASSERT_EQ(sock(open)->state, TCP_STATE_ESTABLISHED);
    EXPECT_TRUE(tcp_poll_has_work());
    tcp_close(open);
    EXPECT_TRUE(tcp_poll_has_work());  // its FIN waits for an answer
}

TEST_F(TcpPollTest, syn_sent_retries_at_4_s_then_every_3_s_seven_times_then_aborts)
{
    int8_t s = new_socket();
    tcp_connect(s, PEER_IP.data(), 25, 0, 0);
    // Discards the SYN sent by the connect itself, so the timeline holds only what the timer
    // sends.
    sent();
    Timeline t = watch(30);
    // The first wait is 4 s and the later ones 3 s: seven repeats at 4 to 22, then the reset at
    // 25, where an eighth would have been due.
    EXPECT_EQ(t.at, (std::vector<int>{4, 7, 10, 13, 16, 19, 22, 25}));
    EXPECT_EQ(t.flags, (std::vector<uint8_t>{TCP_SYN, TCP_SYN, TCP_SYN, TCP_SYN, TCP_SYN, TCP_SYN,
                                             TCP_SYN, TCP_RST}));
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 1u);
}

TEST_F(TcpPollTest, syn_received_retries_every_4_s_seven_times_then_aborts)
{
    int8_t s = listener_on();
    Segment syn;
    syn.seq = 1;
    syn.flags = TCP_SYN;
    deliver(syn);
    sent();
    Timeline t = watch(40);
    // All the waits are 4 s here, so the seven repeats end at 28 and the reset follows at 32.
    EXPECT_EQ(t.at, (std::vector<int>{4, 8, 12, 16, 20, 24, 28, 32}));
    // Stops one short of the end, because the last entry is the reset and is checked separately.
    for (size_t i = 0; i + 1 < t.flags.size(); ++i)
        EXPECT_EQ(t.flags[i], TCP_SYN | TCP_ACK);
    EXPECT_EQ(t.flags.back(), TCP_RST);
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
}

TEST_F(TcpPollTest, an_unacknowledged_fin_is_sent_once_more_then_the_connection_aborts)
{
    for (uint8_t state : {TCP_STATE_FIN_WAIT_1, TCP_STATE_LAST_ACK}) {
        SCOPED_TRACE(int(state));
        // The framework runs SetUp only once per test, so it is called by hand to give the second
        // state a fresh stack instead of the remains of the first connection.
        SetUp();
        int8_t s = accept_connection();
        // The two states are reached from opposite sides: the peer's FIN takes the device to
        // LAST_ACK without a tcp_close here, while closing first leads to FIN_WAIT_1.
        if (state == TCP_STATE_LAST_ACK) {
            Segment fin;
            fin.seq = peer_seq;
            fin.ack = device_seq;
            fin.flags = TCP_FIN | TCP_ACK;
            deliver(fin);
        } else {
            tcp_close(s);
        }
        ASSERT_EQ(sock(s)->state, state);
        sent();
        Timeline t = watch(10);
        // One repeat of the FIN at 4 s, then the reset at 8 s, far fewer tries than the seven a
        // SYN gets.
        EXPECT_EQ(t.at, (std::vector<int>{4, 8}));
        EXPECT_EQ(t.flags, (std::vector<uint8_t>{TCP_FIN | TCP_ACK, TCP_RST}));
        EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    }
}

TEST_F(TcpPollTest, time_wait_lasts_five_passes)
{
    int8_t s = accept_connection();
    tcp_close(s);
    Segment fin;
    fin.seq = peer_seq;
    // The acknowledgement covers the device's own FIN, so this one segment takes the socket from
    // FIN_WAIT_1 straight to TIME_WAIT. An older number would leave that FIN unanswered.
    fin.ack = sock(s)->snd_nxt;
    fin.flags = TCP_FIN | TCP_ACK;
    deliver(fin);
    ASSERT_EQ(sock(s)->state, TCP_STATE_TIME_WAIT);
    seconds(4);
    EXPECT_EQ(sock(s)->state, TCP_STATE_TIME_WAIT);
    seconds(1);
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    sent();
    EXPECT_TRUE(watch(3).at.empty());  // closed quietly
}

TEST_F(TcpPollTest, fin_wait_2_gives_up_with_rst_after_61_passes)
{
    int8_t s = accept_connection();
    tcp_close(s);
    Segment ack;
    ack.seq = peer_seq;
    // Acknowledges the device's FIN but carries none of the peer's, which leaves the socket
    // waiting in FIN_WAIT_2 for a FIN that never comes.
    ack.ack = sock(s)->snd_nxt;
    ack.flags = TCP_ACK;
    deliver(ack);
    ASSERT_EQ(sock(s)->state, TCP_STATE_FIN_WAIT_2);
    sent();
    Timeline t = watch(70);
    EXPECT_EQ(t.at, std::vector<int>{61});
    EXPECT_EQ(t.flags, std::vector<uint8_t>{TCP_RST});
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 1u);
}

TEST_F(TcpPollTest, lost_data_is_regenerated_every_4_s_from_snd_una)
{
    int8_t s = accept_connection();
    uint32_t start = device_seq;
    on_event = [&](int8_t n, uint8_t event, uint8_t *pointer, uint16_t value) {
        if (event != TCP_EVENT_REGENERATE)
            return 0;
        EXPECT_EQ(pointer, nullptr);
        EXPECT_EQ(value, 5);
        // The stack has moved snd_nxt back to snd_una before it asks, so what the application
        // sends now takes the old sequence numbers.
        EXPECT_EQ(sock(n)->snd_nxt, sock(n)->snd_una);
        // The test's own count goes back too. Otherwise each repeat would add another five, and
        // the acknowledgement below would lie beyond start + 5.
        device_seq = start;
        app_send(n, {'h', 'e', 'l', 'l', 'o'});
        return 1;
    };
    app_send(s, {'h', 'e', 'l', 'l', 'o'});
    std::vector<Segment> first = sent();
    Timeline t = watch(9);
    EXPECT_EQ(t.at, (std::vector<int>{4, 8}));
    EXPECT_EQ(count_of(TCP_EVENT_REGENERATE), 2u);

    peer_acks();
    EXPECT_EQ(sock(s)->snd_una, start + 5);
    EXPECT_EQ(first[0].seq, start);
}

TEST_F(TcpPollTest, an_application_that_cannot_regenerate_loses_the_connection)
{
    int8_t s = accept_connection();
    // No event handler is set, so nobody supplies the octet again when the stack asks, and the
    // first time-out at 4 s already ends in a reset.
    app_send(s, {'x'});
    sent();
    Timeline t = watch(5);
    EXPECT_EQ(t.at, std::vector<int>{4});
    EXPECT_EQ(t.flags, std::vector<uint8_t>{TCP_RST});
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 1u);
}

TEST_F(TcpPollTest, a_silent_peer_ends_the_connection_after_seven_regenerations)
{
    int8_t s = accept_connection();
    on_event = [&](int8_t n, uint8_t event, uint8_t *, uint16_t) {
        if (event == TCP_EVENT_REGENERATE) {
            device_seq = sock(n)->snd_una;
            app_send(n, {'x'});
        }
        return 1;
    };
    app_send(s, {'x'});
    sent();
    Timeline t = watch(40);
    // Regenerations fall at 4, 8 and so on up to 28. The eighth time-out, at 32, resets the
    // connection instead of asking again.
    EXPECT_EQ(count_of(TCP_EVENT_REGENERATE), 7u);
    EXPECT_EQ(t.flags.back(), TCP_RST);
    EXPECT_EQ(t.at.back(), 32);
    EXPECT_EQ(sock(s)->state, TCP_STATE_CLOSED);
}

TEST_F(TcpPollTest, an_acknowledgement_rearms_the_retries)
{
    int8_t s = accept_connection();
    on_event = [&](int8_t n, uint8_t event, uint8_t *, uint16_t) {
        if (event == TCP_EVENT_REGENERATE) {
            device_seq = sock(n)->snd_una;
            app_send(n, {'x'});
        }
        return 1;
    };
    for (int round = 0; round < 3; ++round) {
        app_send(s, {'x'});
        // Six is one below the limit of seven. Three rounds make eighteen in all, so if the
        // acknowledgement did not restore the count, the second round would already abort.
        seconds(24);  // six regenerations
        peer_acks();
        EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
        EXPECT_EQ(sock(s)->retries, TCP_RETRIES);
    }
}

TEST_F(TcpPollTest, new_data_after_a_quiet_spell_waits_a_full_interval)
{
    int8_t s = accept_connection();
    seconds(100);  // the timer ran down and wrapped meanwhile
    on_event = [&](int8_t n, uint8_t event, uint8_t *, uint16_t) {
        if (event == TCP_EVENT_REGENERATE) {
            device_seq = sock(n)->snd_una;
            app_send(n, {'x'});
        }
        return 1;
    };
    app_send(s, {'x'});
    sent();
    // If the send did not reload the timer, the first repeat would come after whatever the wrapped
    // countdown had left, not after 4 s.
    EXPECT_EQ(seconds_until_sent(10), 4);
}

TEST_F(TcpPollTest, zero_window_probes_come_at_5_10_16_28_52_and_80_seconds)
{
    int8_t s = accept_connection();
    app_send(s, {'x'});
    sent();
    // With nothing outstanding there is nothing to regenerate, so only the shut window keeps the
    // timer busy.
    peer_acks(0);  // everything acknowledged, window shut
    std::vector<int> at;
    on_event = [&](int8_t, uint8_t event, uint8_t *, uint16_t) {
        if (event == TCP_EVENT_WINDOW_PROBE)
            at.push_back(int(kernel_ticks));
        // The probe is declined by returning 0, yet the connection stays up and the schedule runs
        // on, unlike a declined regeneration, which resets.
        return 0;
    };
    uint32_t start = kernel_ticks;
    seconds(141);
    // Turns kernel ticks into whole seconds: with a pass every 20 ticks, a probe 100 ticks after
    // the start becomes 5.
    for (int &tick : at)
        tick = (tick - int(start)) / TCP_POLL_PERIOD;
    // The gaps are 5, 5, 6, 12, 24, 28 and 60 s.
    EXPECT_EQ(at, (std::vector<int>{5, 10, 16, 28, 52, 80, 140}));

    // An acknowledgement stops the probing.
    app_send(s, {'y'});
    peer_acks(1000);
    at.clear();
    // Longer than the widest gap of 60 s, so a probe still scheduled would show up.
    seconds(100);
    EXPECT_TRUE(at.empty());
}

// A reader that keeps its window shut and answers every probe at once, window 0, without
// taking the probe's octet (as Linux does). The probes go on, on their schedule, for as
// long as it answers: it is never reset, and the idle time-out does not end it either.
TEST_F(TcpPollTest, a_reader_that_answers_every_probe_with_a_shut_window_keeps_the_connection)
{
    int8_t s = accept_connection(120);
    app_send(s, {'x'});
    sent();
    peer_acks(0);
    std::vector<int> at;
    uint32_t start = kernel_ticks;
    on_event = [&](int8_t n, uint8_t event, uint8_t *, uint16_t) {
        if (event == TCP_EVENT_WINDOW_PROBE) {
            // One content octet at snd_una, as the web server's probe carries.
            at.push_back(int(kernel_ticks - start) / TCP_POLL_PERIOD);
            // Sends the probe's octet from snd_una each time. Without the step back, every untaken
            // probe would move snd_nxt on by one.
            sock(n)->snd_nxt = sock(n)->snd_una;
            device_seq = sock(n)->snd_una;
            app_send(n, {'y'});
            return 1;
        }
        return 0;  // a regeneration into the shut window sends nothing: it would give up
    };
    // Steps by hand instead of using watch(), because each segment has to be answered within its
    // own second.
    for (int i = 0; i < 400; ++i) {
        seconds(1);
        for (const Segment &out : sent()) {
            ASSERT_EQ(out.flags & TCP_RST, 0) << "reset after " << i + 1 << " s";
            Segment answer;
            answer.seq = peer_seq;
            answer.ack = sock(s)->snd_una;  // the probe's octet is not taken
            answer.flags = TCP_ACK;
            answer.window = 0;
            deliver(answer);
        }
    }
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
    EXPECT_EQ(count_of(TCP_EVENT_ABORT), 0u);
    EXPECT_EQ(count_of(TCP_EVENT_REGENERATE), 0u);
    // From 80 on the gap stays at 60 s, so the last probe within 400 s is at 380. The run is over
    // three times the idle limit of 120.
    EXPECT_EQ(at, (std::vector<int>{5, 10, 16, 28, 52, 80, 140, 200, 260, 320, 380}));
    sent();

    // The window opens: the probing stops and the octet goes again from snd_una.
    on_event = [&](int8_t n, uint8_t event, uint8_t *, uint16_t value) {
        if (event != TCP_EVENT_REGENERATE)
            return 0;
        // Just the one untaken probe octet is outstanding, however many probes were sent.
        EXPECT_EQ(value, 1);
        device_seq = sock(n)->snd_una;
        app_send(n, {'y'});
        return 1;
    };
    Segment open;
    open.seq = peer_seq;
    // Acknowledges nothing new, so the window alone makes the difference.
    open.ack = sock(s)->snd_una;
    open.flags = TCP_ACK;
    open.window = 8192;
    deliver(open);
    seconds(5);
    std::vector<Segment> out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].data, Bytes{'y'});
    EXPECT_EQ(out[0].seq, sock(s)->snd_una);
    EXPECT_EQ(sock(s)->probe_count, 0);
}

TEST_F(TcpPollTest, an_idle_connection_is_closed_after_about_120_passes)
{
    int8_t s = accept_connection(120);
    Timeline t = watch(123);
    // A limit of 120 closes at pass 121. The watch ends at 123, before the unanswered FIN would be
    // repeated 4 s later.
    EXPECT_EQ(t.at, std::vector<int>{121});
    EXPECT_EQ(t.flags, std::vector<uint8_t>{TCP_FIN | TCP_ACK});
    EXPECT_EQ(sock(s)->state, TCP_STATE_FIN_WAIT_1);
    EXPECT_EQ(count_of(TCP_EVENT_CLOSE), 1u);
}

TEST_F(TcpPollTest, segments_from_the_peer_restart_the_idle_countdown)
{
    int8_t s = accept_connection(120);
    seconds(100);
    peer_sends(s, {'k'});
    sent();
    Timeline t = watch(123);
    // Counted from the peer's octet. Had the countdown kept running from the start, the close
    // would come at 21.
    EXPECT_EQ(t.at, std::vector<int>{121});
    EXPECT_EQ(count_of(TCP_EVENT_CLOSE), 1u);
}

TEST_F(TcpPollTest, a_close_waiting_for_acknowledgement_sends_its_fin_at_the_next_pass)
{
    int8_t s = accept_connection();
    app_send(s, {'x'});
    sent();
    tcp_close(s);
    // The octet is still unacknowledged, so the close is only noted and no FIN goes out yet.
    EXPECT_TRUE(sent().empty());
    peer_acks();
    // The acknowledgement does not release the FIN by itself; the timer pass does.
    EXPECT_TRUE(sent().empty());
    seconds(1);
    std::vector<Segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(out[0].seq, device_seq);
    EXPECT_EQ(sock(s)->state, TCP_STATE_FIN_WAIT_1);
    EXPECT_EQ(sock(s)->sock_flags & TCP_SOCK_CLOSE_PENDING, 0);
}

TEST_F(TcpPollTest, the_task_restarts_its_one_second_timer_after_each_pass)
{
    int8_t s = new_socket();
    tcp_connect(s, PEER_IP.data(), 25, 0, 0);
    sent();
    // Ticks 1 to 79: three passes (20, 40, 60); the fourth, at 80, retransmits.
    for (int i = 0; i < 79; ++i) {
        timer_tick();
        task_scheduler_pass();
    }
    // A timer that was not restarted would give one pass and then silence, so the SYN at tick 80
    // proves that the earlier passes each set it again.
    EXPECT_TRUE(sent().empty());
    timer_tick();
    task_scheduler_pass();
    EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
