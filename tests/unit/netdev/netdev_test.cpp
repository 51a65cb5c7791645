// The frame back-end interface: what the controller hands the attached back end, taps that
// see every frame whatever the back end, suspension for playback, and the receive threads'
// hand-over under one hold of the simulator lock.
#include "emac/emac_fixture.h"
#include "net/tcp.h"
#include "ref_checksum.h"

#include <poll.h>
#include <thread>

#include "kernel/task.h"

namespace {
constexpr uint16_t FACTORY_FLAGS = 0x001C;

// A back end that records what the device sends.
struct FakeLog {
    int opens = 0;
    int closes = 0;
    bool open = false;
    std::vector<Bytes> sent;
};

// Keeps its open state in the log, not in itself, so a test can read it without reaching into the
// object it has handed over.
class FakeBackend final : public NetBackend {
public:
    explicit FakeBackend(FakeLog &log) : log_(log) {}
    const char *kind() const override { return "fake"; }
    std::string description() const override { return "fake wire"; }
    std::vector<std::string> reach_lines() const override { return {"here"}; }
    bool is_open() const override { return log_.open; }
    void open() override
    {
        ++log_.opens;
        log_.open = true;
    }
    void close() override
    {
        ++log_.closes;
        log_.open = false;
    }
    void send(const uint8_t *frame, uint32_t length) override
    {
        // Copies the bytes, so the log does not depend on the sender's buffer after the call.
        log_.sent.emplace_back(frame, frame + length);
    }

private:
    // netdev_attach takes ownership of the back end, so the log belongs to the test and must
    // outlive it.
    FakeLog &log_;
};

class NetdevTest : public DeviceTest {
protected:
    void TearDown() override
    {
        // The taps write into vectors local to the test body, which are gone by now; they must be
        // removed before anything can pass another frame.
        for (int id : taps)
            netdev_tap_remove(id);
        DeviceTest::TearDown();
    }

    void attach_fake() { netdev_attach(std::make_unique<FakeBackend>(log)); }

    // Records every tapped frame with its direction.
    void add_recording_tap(std::vector<std::pair<bool, Bytes>> &into)
    {
        // Keeps the id for TearDown. The vector is captured by reference and has to live as long
        // as frames can pass.
        taps.push_back(netdev_tap_add([&into](bool sent, const uint8_t *f, uint32_t n) {
            into.emplace_back(sent, Bytes(f, f + n));
        }));
    }

    // Injects and says whether the controller took the frame.
    static bool inject(const Bytes &frame)
    {
        // Acceptance is read from the counter's change, so a frame refused for any reason gives
        // false.
        uint64_t before = netdev_counters().frames_accepted;
        nic_inject_frame(frame.data(), uint16_t(frame.size()));
        return netdev_counters().frames_accepted != before;
    }

    FakeLog log;
    std::vector<int> taps;
};

TEST_F(NetdevTest, the_controller_start_opens_the_back_end_and_sends_reach_it_unpadded)
{
    attach_fake();
    EXPECT_EQ(netdev_kind(), "fake");
    EXPECT_TRUE(netdev_reach_lines().empty());  // not open yet
    QueueHandle h = open_interface(FACTORY_FLAGS);
    ASSERT_NE(h, 0);
    EXPECT_EQ(log.opens, 1);
    EXPECT_EQ(netdev_reach_lines(), std::vector<std::string>{"here"});

    Bytes arp = make_frame(BROADCAST_MAC, DEVICE_MAC, 0x0806, 42, 0x33);
    ASSERT_EQ(drv_write(h, arp.data(), 42), 42);
    // A write without data ends the frame and returns its length on the wire: 42 bytes count as
    // 60.
    EXPECT_EQ(drv_write(h, nullptr, 0), 60);
    // The back end still gets the 42 bytes as written, without the padding.
    EXPECT_EQ(log.sent, std::vector<Bytes>{arp});
    EXPECT_EQ(lan_tx_activity.load(), 2);
}

TEST_F(NetdevTest, a_closed_or_missing_back_end_gets_nothing_but_taps_still_see_the_frame)
{
    std::vector<std::pair<bool, Bytes>> tapped;
    add_recording_tap(tapped);
    QueueHandle h = open_interface(FACTORY_FLAGS);  // no back end attached
    Bytes frame = make_frame(PEER_MAC, DEVICE_MAC, 0x0800, 60, 0x01);
    ASSERT_EQ(drv_write(h, frame.data(), 60), 60);
    EXPECT_EQ(drv_write(h, nullptr, 0), 60);
    EXPECT_EQ(netdev_description(), "no network");

    // The controller is already running, and attaching does not open the back end by itself, so
    // this frame is dropped too.
    attach_fake();  // attached, never opened
    ASSERT_EQ(drv_write(h, frame.data(), 60), 60);
    EXPECT_EQ(drv_write(h, nullptr, 0), 60);
    EXPECT_TRUE(log.sent.empty());
    EXPECT_EQ(lan_tx_activity.load(), 0);
    // Both frames were tapped: the one with no back end and the one with a closed back end.
    EXPECT_EQ(tapped.size(), 2u);
}

TEST_F(NetdevTest, every_tap_sees_accepted_and_sent_frames_in_order_with_their_direction)
{
    std::vector<std::pair<bool, Bytes>> first, second;
    add_recording_tap(first);
    add_recording_tap(second);
    attach_fake();
    QueueHandle h = open_interface(FACTORY_FLAGS);
    Bytes in = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80, 0x01);
    // Addressed to another station, so the controller's address filter drops it and no tap may see
    // it.
    Bytes refused = make_frame(OTHER_MAC, PEER_MAC, 0x86DD, 80, 0x02);
    Bytes out = make_frame(PEER_MAC, DEVICE_MAC, 0x86DD, 70, 0x03);
    EXPECT_TRUE(inject(in));
    EXPECT_FALSE(inject(refused));
    ASSERT_EQ(drv_write(h, out.data(), 70), 70);
    EXPECT_EQ(drv_write(h, nullptr, 0), 70);
    std::vector<std::pair<bool, Bytes>> expected{{false, in}, {true, out}};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);

    // A removed tap sees nothing more; the other goes on.
    netdev_tap_remove(taps.back());
    // Forgets the id as well, or TearDown would remove the same tap a second time.
    taps.pop_back();
    EXPECT_TRUE(inject(in));
    // The two frames from before plus the new one; the removed tap stays at two.
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(second.size(), 2u);
}

TEST_F(NetdevTest, suspend_closes_only_an_open_back_end_and_resume_reopens_only_that)
{
    attach_fake();
    netdev_suspend();  // closed: nothing to do
    netdev_resume();
    EXPECT_EQ(log.closes, 0);
    EXPECT_EQ(log.opens, 0);

    // Starting the controller is the first open; the resume below makes it two.
    open_interface(FACTORY_FLAGS);
    netdev_suspend();
    EXPECT_FALSE(netdev_is_open());
    // Frames from the playback still reach the device while the back end is closed.
    Bytes in = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80);
    // Injection goes straight to the controller and needs no open back end.
    EXPECT_TRUE(inject(in));
    netdev_resume();
    EXPECT_TRUE(netdev_is_open());
    EXPECT_EQ(log.opens, 2);
    netdev_resume();  // a second resume does not open again
    EXPECT_EQ(log.opens, 2);
}

TEST_F(NetdevTest, a_controller_started_while_suspended_opens_the_back_end_at_resume)
{
    attach_fake();
    netdev_suspend();
    // The start cannot open the back end now, but the wish is remembered and carried out by the
    // resume.
    open_interface(FACTORY_FLAGS);
    EXPECT_FALSE(netdev_is_open());
    EXPECT_EQ(log.opens, 0);
    netdev_suspend();  // a second suspension changes nothing
    // One resume ends both suspensions: they are not counted.
    netdev_resume();
    EXPECT_TRUE(netdev_is_open());
    EXPECT_EQ(log.opens, 1);
}

TEST_F(NetdevTest, attaching_another_back_end_closes_the_one_before)
{
    attach_fake();
    open_interface(FACTORY_FLAGS);
    FakeLog other;
    netdev_attach(std::make_unique<FakeBackend>(other));
    EXPECT_EQ(log.closes, 1);
    // The new back end does not inherit the open state of the one it replaces.
    EXPECT_FALSE(netdev_is_open());
    // Must come before the end of the test, because the attached back end refers to the local log.
    // It calls close() even on a back end that was never opened.
    netdev_shutdown();
    EXPECT_EQ(netdev_backend(), nullptr);
    EXPECT_EQ(other.closes, 1);
}

TEST_F(NetdevTest, a_delivery_takes_frames_up_to_its_limit)
{
    std::atomic<bool> stop{false};
    struct Case {
        uint16_t length;
        uint16_t limit;
        NetDelivery::Result result;
    } cases[] = {
        {1536, NIC_MAX_CAPTURED_FRAME, NetDelivery::Result::accepted},
        {1537, NIC_MAX_CAPTURED_FRAME, NetDelivery::Result::refused},
        {1514, NIC_MAX_INJECTED_FRAME, NetDelivery::Result::accepted},
        {1515, NIC_MAX_INJECTED_FRAME, NetDelivery::Result::refused},
    };
    // Promiscuous mode lets the foreign destination address through, so only the length decides.
    // Both limits are inclusive: 1536 and 1514 pass, one byte more is refused.
    for (const Case &c : cases) {
        restart();
        open_interface(FACTORY_FLAGS | ETH_OPT_PROMISCUOUS);
        Bytes frame = make_frame(OTHER_MAC, PEER_MAC, 0x86DD, c.length);
        NetDelivery delivery(stop);
        EXPECT_EQ(delivery.deliver(frame.data(), c.length, c.limit), c.result) << c.length;
    }
}

TEST_F(NetdevTest, a_delivery_holds_the_lock_for_its_whole_burst)
{
    open_interface(FACTORY_FLAGS);
    std::atomic<bool> stop{false};
    Bytes frame = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80);
    // The attempt runs in a thread of its own because this one holds the lock through the
    // delivery. It waits 0 ms, so a held lock gives false at once, and the join makes the result
    // readable here.
    auto other_thread_gets_the_lock = [] {
        bool got = false;
        std::thread t([&] {
            SimArgs none{nullptr, nullptr, 0};
            got = sim_control_try(SIM_UART0_INPUT, &none, std::chrono::milliseconds(0), nullptr);
        });
        t.join();
        return got;
    };
    {
        NetDelivery delivery(stop);
        EXPECT_EQ(delivery.deliver(frame.data(), 80, NIC_MAX_CAPTURED_FRAME),
                  NetDelivery::Result::accepted);
        EXPECT_FALSE(other_thread_gets_the_lock());
        EXPECT_EQ(delivery.deliver(frame.data(), 80, NIC_MAX_CAPTURED_FRAME),
                  NetDelivery::Result::accepted);
        EXPECT_FALSE(other_thread_gets_the_lock());
        // Gives the lock back before the end of the scope; the destructor that follows must cope
        // with a delivery already released.
        delivery.release();
        EXPECT_TRUE(other_thread_gets_the_lock());
    }
    EXPECT_TRUE(other_thread_gets_the_lock());
    EXPECT_EQ(netdev_counters().frames_delivered, 2u);
}

TEST_F(NetdevTest, a_delivery_waiting_for_the_lock_gives_up_when_stopped)
{
    open_interface(FACTORY_FLAGS);
    std::atomic<bool> stop{false};
    Bytes frame = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80);
    NetDelivery::Result result = NetDelivery::Result::accepted;
    ASSERT_TRUE(sim_control_acquire(std::chrono::milliseconds(0)));  // a command runs
    std::thread receiver([&] {
        NetDelivery delivery(stop);
        result = delivery.deliver(frame.data(), 80, NIC_MAX_CAPTURED_FRAME);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    receiver.join();  // would hang if the delivery did not watch the stop
    sim_control_release();
    EXPECT_EQ(result, NetDelivery::Result::stopped);
    EXPECT_EQ(netdev_counters().frames_delivered, 0u);
}
// Whether the held-frame wake descriptor has been signalled.
bool wake_signalled()
{
    pollfd p{netdev_held_wake_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST_F(NetdevTest, held_frames_wait_and_meet_the_device_in_order_before_later_ones)
{
    open_interface(FACTORY_FLAGS);
    std::vector<std::pair<bool, Bytes>> tapped;
    add_recording_tap(tapped);
    std::atomic<bool> stop{false};
    Bytes a = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80, 0xA1);
    Bytes b = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80, 0xB2);
    Bytes c = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80, 0xC3);

    netdev_hold();
    {
        NetDelivery delivery(stop);
        EXPECT_EQ(delivery.deliver(a.data(), 80, NIC_MAX_CAPTURED_FRAME),
                  NetDelivery::Result::accepted);
    }
    nic_inject_frame(b.data(), 80);
    EXPECT_TRUE(tapped.empty());
    EXPECT_TRUE(wake_signalled());
    EXPECT_EQ(netdev_held_counters().waiting, 2u);
    EXPECT_EQ(netdev_counters().frames_delivered, 0u);

    netdev_release();
    EXPECT_FALSE(wake_signalled());
    EXPECT_TRUE(inject(c));
    std::vector<std::pair<bool, Bytes>> expected{{false, a}, {false, b}, {false, c}};
    EXPECT_EQ(tapped, expected);
    EXPECT_EQ(netdev_held_counters().waiting, 0u);
    EXPECT_EQ(netdev_counters().frames_delivered, 1u);  // a came from a receive thread
}

TEST_F(NetdevTest, frames_beyond_the_held_queue_are_dropped_and_counted)
{
    open_interface(FACTORY_FLAGS);
    Bytes frame = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80);
    netdev_hold();
    for (size_t i = 0; i < NETDEV_MAX_HELD_FRAMES + 3; ++i)
        nic_inject_frame(frame.data(), 80);
    EXPECT_EQ(netdev_held_counters().waiting, NETDEV_MAX_HELD_FRAMES);
    EXPECT_EQ(netdev_held_counters().dropped, 3u);
    uint64_t before = netdev_counters().frames_accepted;
    netdev_release();
    // The controller's receive buffers take what they can; every held frame was offered.
    EXPECT_GT(netdev_counters().frames_accepted, before);
    EXPECT_EQ(netdev_held_counters().waiting, 0u);
    EXPECT_EQ(netdev_held_counters().dropped, 3u);
}

TEST_F(NetdevTest, a_frame_before_the_hold_s_moment_passes_and_wakes_the_loop)
{
    open_interface(FACTORY_FLAGS);
    Bytes frame = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80);
    netdev_hold_from(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(wake_signalled());
    EXPECT_TRUE(inject(frame));
    EXPECT_TRUE(wake_signalled());
    EXPECT_EQ(netdev_held_counters().waiting, 0u);
    netdev_release();
}

// The quiet ticks a receive thread runs before its frame, counted with the kernel's time.
uint64_t quiet_ticks_run = 0;
void count_quiet_tick()
{
    ++quiet_ticks_run;
    SimArgs tick{nullptr, nullptr, 0};
    sim_control_held(SIM_TICK, &tick);
}

TEST_F(NetdevTest, a_frame_during_a_sleep_over_quiet_ticks_meets_the_ticks_that_fell_due)
{
    open_interface(FACTORY_FLAGS);
    // Until every task has had its first runs and only the timers are left (the display
    // stream takes the ports in, as the main loop's does).
    std::vector<uint8_t> display(DISPLAY_STREAM_SIZE);
    for (int i = 0; i < 40 && sim_quiet_ticks() < 2; ++i) {
        std::fill(display.begin(), display.end(), 0);
        SimArgs tick{display.data(), nullptr, 0};
        sim_control(SIM_TICK, &tick);
    }
    ASSERT_GE(sim_quiet_ticks(), 2u);
    uint32_t ticks_at_frame = 0;
    taps.push_back(netdev_tap_add([&](bool sent, const uint8_t *, uint32_t) {
        if (!sent)
            ticks_at_frame = kernel_ticks;
    }));
    uint32_t start = kernel_ticks;
    quiet_ticks_run = 0;
    constexpr auto period = std::chrono::milliseconds(50);
    // Two quiet ticks fell due before the frame comes, and the third is not due yet.
    uint64_t quiet = netdev_hold_quiet(std::chrono::steady_clock::now() - 2 * period + period / 2,
                                       2, period, count_quiet_tick);
    ASSERT_EQ(quiet, 2u);
    std::atomic<bool> stop{false};
    Bytes frame = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80);
    {
        NetDelivery delivery(stop);
        EXPECT_EQ(delivery.deliver(frame.data(), 80, NIC_MAX_CAPTURED_FRAME),
                  NetDelivery::Result::accepted);
    }
    EXPECT_EQ(quiet_ticks_run, 2u);
    EXPECT_EQ(ticks_at_frame, start + 2);
    EXPECT_EQ(netdev_held_counters().waiting, 0u);
    EXPECT_EQ(netdev_quiet_end(), 2u);
    netdev_release();

    // With the limit reached, a frame that comes after the next tick fell due waits for the
    // main loop to run that tick.
    quiet = netdev_hold_quiet(std::chrono::steady_clock::now() - period, 0, period,
                              count_quiet_tick);
    EXPECT_EQ(quiet, 0u);
    {
        NetDelivery delivery(stop);
        delivery.deliver(frame.data(), 80, NIC_MAX_CAPTURED_FRAME);
    }
    EXPECT_EQ(quiet_ticks_run, 2u);
    EXPECT_EQ(netdev_held_counters().waiting, 1u);
    netdev_release();
    EXPECT_EQ(netdev_held_counters().waiting, 0u);
}

// A SYN from 192.168.0.1:40000 to the device's port 80.
Bytes syn_to_the_web_server()
{
    Bytes ip = {0x45, 0, 0, 40, 0x42, 0x42, 0, 0, 64, 6, 0, 0, 192, 168, 0, 1, 192, 168, 0, 3};
    Bytes tcp = {0x9C, 0x40, 0, 80, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0x50, 0x02, 0x20, 0, 0, 0, 0, 0};
    uint16_t sum = uint16_t(~ref_sum(ip));
    ip[10] = uint8_t(sum >> 8);
    ip[11] = uint8_t(sum);
    Bytes pseudo = {192, 168, 0, 1, 192, 168, 0, 3, 0, 6, 0, 20};
    sum = uint16_t(~ref_sum(tcp, ref_sum(pseudo)));
    tcp[16] = uint8_t(sum >> 8);
    tcp[17] = uint8_t(sum);
    Bytes frame = make_frame(DEVICE_MAC, PEER_MAC, 0x0800, 14);
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), tcp.begin(), tcp.end());
    frame.resize(60, 0);
    return frame;
}

TEST_F(NetdevTest, a_frame_after_an_unseen_tick_fell_due_waits_for_the_main_loop)
{
    open_interface(FACTORY_FLAGS);
    auto idle_ticks = [] {
        EXPECT_TRUE(sim_control_acquire(std::chrono::milliseconds(1000)));
        uint32_t idle = sim_idle_ticks_held(false);
        sim_control_release();
        return idle;
    };
    // Until the heartbeat ends the quiet ticks well before the idle ones end.
    std::vector<uint8_t> display(DISPLAY_STREAM_SIZE);
    for (int i = 0; i < 200 && !(sim_quiet_ticks() >= 1 && idle_ticks() > sim_quiet_ticks() + 1);
         ++i) {
        std::fill(display.begin(), display.end(), 0);
        SimArgs tick{display.data(), nullptr, 0};
        sim_control(SIM_TICK, &tick);
    }
    uint32_t quiet_now = sim_quiet_ticks();
    uint32_t idle = idle_ticks();
    ASSERT_GE(quiet_now, 1u);
    ASSERT_GT(idle, quiet_now + 1);
    bool received = false;
    taps.push_back(netdev_tap_add([&](bool sent, const uint8_t *, uint32_t) {
        if (!sent)
            received = true;
    }));
    uint32_t start = kernel_ticks;
    quiet_ticks_run = 0;
    constexpr auto period = std::chrono::milliseconds(50);
    // The quiet ticks and the heartbeat's after them fell due before the frame comes.
    uint64_t sleep = netdev_hold_quiet(
        std::chrono::steady_clock::now() - (quiet_now + 1) * period + period / 2, 1000, period,
        count_quiet_tick, 20, false);
    EXPECT_EQ(sleep, std::min<uint64_t>(idle, 20));
    std::atomic<bool> stop{false};
    Bytes frame = make_frame(DEVICE_MAC, PEER_MAC, 0x86DD, 80);
    {
        NetDelivery delivery(stop);
        delivery.deliver(frame.data(), 80, NIC_MAX_CAPTURED_FRAME);
    }
    // The thread ran the counting ticks only; the frame waits for the loop to run the rest.
    EXPECT_EQ(quiet_ticks_run, quiet_now);
    EXPECT_EQ(kernel_ticks, start + quiet_now);
    EXPECT_FALSE(received);
    EXPECT_EQ(netdev_held_counters().waiting, 1u);
    EXPECT_EQ(netdev_quiet_end(), quiet_now);
    netdev_release();
    EXPECT_TRUE(received);
    EXPECT_EQ(netdev_held_counters().waiting, 0u);

    // A frame that meets the device before anything fell due lets the loop sleep on while
    // the device stays idle as long as planned, and wakes it when the frame gave the TCP
    // poll work (a connection being opened).
    Bytes syn = syn_to_the_web_server();
    struct Case {
        const char *what;
        const Bytes &frame;
        bool wakes;
    } cases[] = {{"a frame it ignores", frame, false}, {"a SYN to its web server", syn, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 40 && sim_quiet_ticks() < 2; ++i) {
            std::fill(display.begin(), display.end(), 0);
            SimArgs tick{display.data(), nullptr, 0};
            sim_control(SIM_TICK, &tick);
        }
        ASSERT_FALSE(tcp_poll_has_work());
        uint64_t planned = netdev_hold_quiet(std::chrono::steady_clock::now() + period, 1000,
                                             period, count_quiet_tick, 20, false);
        ASSERT_GT(planned, uint64_t(sim_quiet_ticks()));
        {
            NetDelivery delivery(stop);
            delivery.deliver(c.frame.data(), uint16_t(c.frame.size()), NIC_MAX_CAPTURED_FRAME);
        }
        EXPECT_EQ(tcp_poll_has_work(), c.wakes);
        EXPECT_EQ(wake_signalled(), c.wakes);
        netdev_quiet_end();
        netdev_release();
    }
}
}  // namespace
