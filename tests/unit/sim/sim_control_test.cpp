#include "sim_fixture.h"

#include "app/params.h"
#include "host/board.h"
#include "kernel/bytes.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "net/tcp.h"
#include "sim/flash.h"
#include "sim/hw.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// The messages of a display stream as (type, payload) pairs.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> messages_of(const std::vector<uint8_t> &s)
{
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    size_t at = 0;
    while (at + 1 < s.size() && s[at] != 0) {
        out.emplace_back(s[at], std::vector<uint8_t>(s.begin() + at + 2,
                                                     s.begin() + at + 2 + s[at + 1]));
        at += 2 + s[at + 1];
    }
    return out;
}

TEST_F(SimTest, start_writes_the_board_text_and_runs_no_task)
{
    start();
    EXPECT_STREQ(board, "Qalmore Demo project [KEIL MCB2300 : 72.0MHz]");
    EXPECT_TRUE(sim_is_initialised());
    EXPECT_EQ(kernel_ticks, 0u);
    EXPECT_EQ(heap_size(), HEAP_SIZE);
    EXPECT_EQ(task_find('W')->state, TASK_STATE_RUN);  // not yet run
}

TEST_F(SimTest, the_first_tick_reports_all_five_ports)
{
    start();
    ASSERT_EQ(tick(), SIM_RESULT_DISPLAY);
    auto msgs = messages_of(display);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].first, DISPLAY_PORTS);
    ASSERT_EQ(msgs[0].second.size(), 60u);
    for (int p = 0; p < 5; ++p) {
        const uint8_t *g = msgs[0].second.data() + 12 * p;
        EXPECT_EQ(get_be32(g), hw_port_levels(p)) << p;
        EXPECT_EQ(get_be32(g + 4), hw_port_direction(p)) << p;
        EXPECT_EQ(get_be32(g + 8), hw_port_functions(p)) << p;
    }
    EXPECT_EQ(display[62], 0) << "a zero type byte ends the stream";
}

TEST_F(SimTest, a_tick_without_changes_leaves_the_buffer_untouched)
{
    start();
    tick();
    int quiet = 0;
    for (int i = 0; i < 40; ++i) {
        if (tick() == SIM_RESULT_NONE) {
            ++quiet;
            EXPECT_TRUE(display_all_zero()) << "tick " << kernel_ticks;
        }
    }
    EXPECT_GT(quiet, 0);
}

TEST_F(SimTest, ports_and_address_text_in_one_tick_byte_for_byte)
{
    start();
    // Past the application task's first run, which loads the parameter sets.
    for (int i = 0; i < 3; ++i)
        tick();
    network_params = NetworkParameters{0x18, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {192, 168, 0, 3},
                                       {255, 255, 254, 0}, {192, 168, 0, 1}, {192, 168, 0, 1}};
    sim_display_address_changed();
    uint8_t port = 0, index = 31 - 5;  // P0.5, an input
    SimArgs toggle{&port, &index, 0};
    EXPECT_EQ(sim_control(SIM_PIN_TOGGLE, &toggle), 0);
    ASSERT_EQ(tick(), SIM_RESULT_DISPLAY);

    std::vector<uint8_t> expected;
    expected.push_back(DISPLAY_PORTS);
    expected.push_back(60);
    for (int p = 0; p < 5; ++p) {
        uint8_t g[12];
        put_be32(g, hw_port_levels(p));
        put_be32(g + 4, hw_port_direction(p));
        put_be32(g + 8, hw_port_functions(p));
        expected.insert(expected.end(), g, g + 12);
    }
    EXPECT_EQ(get_be32(expected.data() + 2), 0xFFFFFFDFu) << "P0.5 reads low";
    const char text[] = "192.168.0.3 : 00-11-22-33-44-55";
    expected.push_back(DISPLAY_ADDRESS_TEXT);
    expected.push_back(sizeof text);  // the text and its terminating zero
    expected.insert(expected.end(), text, text + sizeof text);
    expected.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(display.begin(), display.begin() + expected.size()), expected);

    // The request is consumed by the stream that carried it.
    tick();
    for (auto &m : messages_of(display))
        EXPECT_NE(m.first, DISPLAY_ADDRESS_TEXT);
}

TEST_F(SimTest, pin_toggle_on_an_input_twice_restores_it)
{
    start();
    uint8_t port = 3, index = 31;  // P3.0
    SimArgs toggle{&port, &index, 0};
    sim_control(SIM_PIN_TOGGLE, &toggle);
    EXPECT_EQ(hw_port_levels(3) & 1, 0u);
    sim_control(SIM_PIN_TOGGLE, &toggle);
    EXPECT_EQ(hw_port_levels(3) & 1, 1u);
}

// What the device's host hooks saw, in order: 's' a frame sent during a pass or tick
// interrupt, 'o' one sent outside them, 'f' a flush.
std::string hook_events;

void record_sent(const uint8_t *, uint16_t) { hook_events += sim_is_busy() ? 's' : 'o'; }
void record_flush() { hook_events += 'f'; }

// The host may keep what a pass sends until the pass ends: every frame a pass sends is
// followed by a flush before the command returns.
TEST_F(SimTest, frames_sent_in_a_pass_are_followed_by_a_flush_within_the_command)
{
    start();
    for (int i = 0; i < 20; ++i)
        tick();
    SimHostHooks saved = sim_host_hooks();
    SimHostHooks hooks = saved;
    hooks.eth_sent = record_sent;
    hooks.eth_flush = record_flush;
    sim_set_host_hooks(hooks);
    hook_events.clear();

    // An ARP request for the device's address, from a peer.
    uint8_t frame[60] = {};
    std::memset(frame, 0xFF, 6);
    const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(frame + 6, peer, 6);
    const uint8_t arp[10] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    std::memcpy(frame + 12, arp, sizeof arp);
    std::memcpy(frame + 22, peer, 6);
    const uint8_t peer_ip[4] = {192, 168, 0, 1};
    std::memcpy(frame + 28, peer_ip, 4);
    std::memcpy(frame + 38, network_params.ip_address, 4);
    uint16_t length = sizeof frame;
    SimArgs in{&length, frame, 0};
    sim_control(SIM_FRAME_INPUT, &in);
    std::string after_frame = hook_events;
    sim_set_host_hooks(saved);

    ASSERT_NE(in.result, 0);
    ASSERT_NE(after_frame.find('s'), std::string::npos) << "the reply is sent in a pass";
    EXPECT_EQ(after_frame.find('o'), std::string::npos);
    EXPECT_EQ(after_frame.back(), 'f') << after_frame;
    EXPECT_LT(after_frame.rfind('s'), after_frame.rfind('f'));
}

TEST_F(SimTest, frames_before_start_and_runt_frames_are_refused)
{
    uint8_t frame[60];
    std::memset(frame, 0xFF, sizeof frame);
    uint16_t length = sizeof frame;
    SimArgs in{&length, frame, 7};
    sim_control(SIM_FRAME_INPUT, &in);
    EXPECT_EQ(in.result, 7) << "nothing is stored before the start";
    start();
    length = 13;
    in.result = 7;
    sim_control(SIM_FRAME_INPUT, &in);
    EXPECT_EQ(in.result, 0);
}

TEST_F(SimTest, commands_without_meaning_change_nothing)
{
    start();
    uint32_t ticks = kernel_ticks;
    uint16_t count = 3;
    uint8_t bytes[3] = {1, 2, 3};
    SimArgs uart{&count, bytes, 0};
    for (SimCommand c : {SIM_UART0_INPUT, SIM_UART1_INPUT, SIM_UART2_INPUT, SIM_UART0_HELLO,
                         SIM_UART1_HELLO, SIM_UART2_HELLO, 7u, 9u, 10u, 11u, 80u}) {
        EXPECT_EQ(sim_control(c, &uart), 0) << c;
    }
    EXPECT_EQ(kernel_ticks, ticks);
    EXPECT_EQ(uart.result, 0);
}

// The UARTs have no receiver: what the host hands them waits in their receive FIFO and
// changes nothing else.
TEST_F(SimTest, uart_hello_hands_its_text_to_that_channel_only)
{
    start();
    uint32_t ticks = kernel_ticks;
    uint8_t fifo[UART_FIFO_SIZE];
    EXPECT_EQ(sim_control(SIM_UART1_HELLO, nullptr), 0);
    ASSERT_EQ(hw_uart_pending(1, fifo), 14);
    EXPECT_EQ(std::string(fifo, fifo + 14), "Hello, World!!");
    EXPECT_EQ(hw_uart_pending(0, fifo), 0);
    EXPECT_EQ(hw_uart_pending(2, fifo), 0);
    EXPECT_FALSE(hw_uart_overrun(1));

    // A second hello fills the 16-byte FIFO; the rest is lost.
    sim_control(SIM_UART1_HELLO, nullptr);
    ASSERT_EQ(hw_uart_pending(1, fifo), 16);
    EXPECT_EQ(std::string(fifo, fifo + 16), "Hello, World!!He");
    EXPECT_TRUE(hw_uart_overrun(1));

    uint16_t count = 3;
    uint8_t bytes[3] = {1, 2, 3};
    SimArgs input{&count, bytes, 0};
    EXPECT_EQ(sim_control(SIM_UART2_INPUT, &input), 0);
    ASSERT_EQ(hw_uart_pending(2, fifo), 3);
    EXPECT_EQ(fifo[2], 3);
    EXPECT_EQ(kernel_ticks, ticks);
}

TEST_F(SimTest, save_writes_the_whole_flash_array)
{
    start();
    flash_array[1000] = 0x12;
    EXPECT_EQ(sim_control(SIM_SAVE, nullptr), 0);
    std::ifstream f(host_path("FLASH_LPC23XX.ini"), std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(image.size(), FLASH_IMAGE_SIZE);
    EXPECT_EQ(image[1000], 0x12);
    EXPECT_EQ(image[0], 0xFF);
}

TEST_F(SimTest, a_restart_after_a_reset_request_finds_nothing_left_of_the_first_run)
{
    start();
    uint16_t fresh_free = heap_free_bytes();
    for (int i = 0; i < 30; ++i)
        tick();
    flash_array[0x50000] = 0x42;          // what the first run wrote to flash survives
    timer_start('D', 100, 9);             // and what it did to the kernel does not
    task_send_event('m', 3);
    network_params.ip_address[0] = 10;
    hw_reset_request();
    EXPECT_EQ(tick(), SIM_RESULT_RESET);

    SimArgs args{&local_time, board, 0};
    sim_device_restart(&args);

    EXPECT_FALSE(hw_reset_pending());
    EXPECT_EQ(irq_nesting_level(), 0);
    EXPECT_EQ(kernel_ticks, 0u);
    EXPECT_EQ(heap_free_bytes(), fresh_free);
    EXPECT_EQ(network_params.ip_address[0], 0);
    EXPECT_EQ(flash_array[0x50000], 0x42);
    for (TaskTimer *t = timer_table; t->task != nullptr; ++t) {
        if (t->task->name[0] == 'D') {
            EXPECT_EQ(t->running, 0);
        }
    }
    uint8_t header[5];
    EXPECT_EQ(drv_read(task_find('m')->queue_handle, header, 5), 0);
    EXPECT_EQ(tick(), SIM_RESULT_DISPLAY) << "the ports are reported again after the restart";
}

// A reset asked for while a frame was handled (on the receive thread) ends the run before
// the next tick does any work, and a chip in reset takes no frame in.
TEST_F(SimTest, a_pending_reset_ends_the_next_tick_before_its_work)
{
    start();
    for (int i = 0; i < 20; ++i)
        tick();
    std::vector<uint8_t> frame(60, 0xFF);
    frame[6] = 0x02;  // from a peer
    uint16_t length = uint16_t(frame.size());
    SimArgs args{&length, frame.data(), 0};
    sim_control(SIM_FRAME_INPUT, &args);
    ASSERT_NE(args.result, 0) << "a broadcast is taken in while the device runs";
    hw_reset_request();
    uint32_t ticks = kernel_ticks;
    EXPECT_EQ(tick(), SIM_RESULT_RESET);
    EXPECT_EQ(kernel_ticks, ticks);
    sim_control(SIM_FRAME_INPUT, &args);
    EXPECT_EQ(args.result, 0);
}

TEST_F(SimTest, a_dismissed_reset_keeps_the_device_running)
{
    start();
    tick();
    hw_reset_request();
    EXPECT_EQ(tick(), SIM_RESULT_RESET);
    sim_reset_dismiss();
    uint32_t ticks = kernel_ticks;
    EXPECT_NE(tick(), SIM_RESULT_RESET);
    EXPECT_EQ(kernel_ticks, ticks + 1);
}

TEST(DisplayStream, append_walks_to_the_end_and_refuses_what_does_not_fit)
{
    std::vector<uint8_t> stream(DISPLAY_STREAM_SIZE, 0);
    const uint8_t a[3] = {1, 2, 3};
    ASSERT_TRUE(sim_display_append(stream.data(), 9, a, 3));
    ASSERT_TRUE(sim_display_append(stream.data(), 8, a, 1));
    EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 9),
              (std::vector<uint8_t>{9, 3, 1, 2, 3, 8, 1, 1, 0}));
    // Fill to the brim: a message that would leave no closing zero is refused.
    std::vector<uint8_t> big(255, 0xAA);
    while (sim_display_append(stream.data(), 5, big.data(), 255)) {
    }
    size_t at = 0;
    while (stream[at] != 0)
        at += 2 + stream[at + 1];
    EXPECT_LT(at, DISPLAY_STREAM_SIZE);
    EXPECT_GT(at + 2 + 255 + 1, DISPLAY_STREAM_SIZE);
}

TEST(DisplayStream, used_covers_every_message_and_nothing_more)
{
    std::vector<uint8_t> stream(DISPLAY_STREAM_SIZE, 0);
    EXPECT_EQ(sim_display_used(stream.data()), 0u);
    const uint8_t a[3] = {1, 2, 3};
    sim_display_append(stream.data(), 9, a, 3);
    sim_display_append(stream.data(), 8, a, 0);
    EXPECT_EQ(sim_display_used(stream.data()), 7u);
    // A length that runs past the buffer is cut at its end.
    stream[7] = 1;
    stream[8] = 255;
    std::fill(stream.begin() + 9, stream.end(), 0xEE);
    EXPECT_EQ(sim_display_used(stream.data()), DISPLAY_STREAM_SIZE);
}

// What the main loop does after each tick that reported something: clearing only the used
// bytes leaves the buffer as a full clear would.
TEST_F(SimTest, clearing_the_used_bytes_empties_the_stream_of_a_tick)
{
    start();
    for (int i = 0; i < 40; ++i) {
        if (tick() == SIM_RESULT_NONE)
            continue;
        ASSERT_GT(sim_display_used(display.data()), 0u);
        std::fill_n(display.begin(), sim_display_used(display.data()), uint8_t(0));
        EXPECT_TRUE(display_all_zero()) << "tick " << i;
    }
}

}  // namespace

namespace {
// Ticks until the device has only its timers left: every task idle, the ports shown.
class QuietTest : public SimTest {
protected:
    void run_until_quiet()
    {
        for (int i = 0; i < 100 && sim_quiet_ticks() == 0; ++i)
            tick();
    }
};

uint32_t next_expiry()
{
    uint32_t best = UINT32_MAX;
    for (const TaskTimer *t = timer_table; t->task != nullptr; ++t)
        if (t->running)
            best = std::min(best, t->expiry - kernel_ticks);
    return best;
}
}  // namespace

TEST_F(QuietTest, the_quiet_ticks_only_count_up_to_the_next_timer_expiry)
{
    start();
    tick();
    run_until_quiet();
    for (int round = 0; round < 5; ++round) {
        uint32_t quiet = sim_quiet_ticks();
        ASSERT_GT(quiet, 0u) << "round " << round;
        EXPECT_EQ(quiet, next_expiry() - 1);
        for (uint32_t k = 0; k < quiet; ++k) {
            EXPECT_EQ(tick(), SIM_RESULT_NONE);
            for (const TaskEntry *e = task_table; e->name != nullptr; ++e)
                EXPECT_EQ(e->state & (TASK_STATE_RUN | TASK_STATE_SCHEDULED), 0) << e->name;
            EXPECT_EQ(sim_quiet_ticks(), quiet - k - 1);
        }
        // The tick in which the timer expires is no quiet one: its task runs.
        EXPECT_EQ(sim_quiet_ticks(), 0u);
        tick();
        run_until_quiet();
    }
}

uint32_t held_idle_ticks(bool pins_watched)
{
    EXPECT_TRUE(sim_control_acquire(std::chrono::milliseconds(1000)));
    uint32_t idle = sim_idle_ticks_held(pins_watched);
    sim_control_release();
    return idle;
}

int frames_sent = 0;
void count_sent(const uint8_t *, uint16_t) { ++frames_sent; }

// In the idle ticks only the heartbeat (unless the pins are watched) and the TCP task's
// poll run, with every socket closed or listening: no frame goes out, no other task runs,
// no pin but the LED's changes. The first other expiry ends them.
TEST_F(QuietTest, in_the_idle_ticks_only_unseen_work_runs)
{
    for (bool pins_watched : {false, true}) {
        SCOPED_TRACE(pins_watched ? "pins watched" : "pins not watched");
        firmware_reset_state();
        start();
        tick();
        run_until_quiet();
        SimHostHooks saved = sim_host_hooks();
        SimHostHooks hooks = saved;
        hooks.eth_sent = count_sent;
        sim_set_host_hooks(hooks);
        frames_sent = 0;
        const TaskEntry *heartbeat = task_find('W');
        const TaskEntry *tcp = task_find('T');
        for (int round = 0; round < 3; ++round) {
            ASSERT_FALSE(tcp_poll_has_work());
            uint32_t idle = held_idle_ticks(pins_watched);
            uint32_t ends = UINT32_MAX;
            for (const TaskTimer *t = timer_table; t->task != nullptr; ++t)
                if (t->running && t->task != tcp && (pins_watched || t->task != heartbeat))
                    ends = std::min(ends, t->expiry - kernel_ticks);
            ASSERT_EQ(idle, ends - 1) << "round " << round;
            ASSERT_GE(idle, sim_quiet_ticks());
            std::vector<uint32_t> runs, ports;
            for (const TaskEntry *e = task_table; e->name != nullptr; ++e)
                runs.push_back(task_run_count(e));
            for (int p = 0; p < 5; ++p)
                ports.insert(ports.end(), {hw_port_levels(p), hw_port_direction(p),
                                           hw_port_functions(p)});
            uint32_t from = kernel_ticks;
            for (uint32_t k = 0; k < idle; ++k)
                tick();
            size_t i = 0;
            for (const TaskEntry *e = task_table; e->name != nullptr; ++e, ++i)
                if (e != tcp && (pins_watched || e != heartbeat))
                    EXPECT_EQ(task_run_count(e), runs[i]) << e->name << " in round " << round;
            if (!pins_watched)
                EXPECT_EQ(task_run_count(heartbeat) - runs[size_t(heartbeat - task_table)], (from + idle) / 4 - from / 4);
            EXPECT_EQ(frames_sent, 0) << "round " << round;
            for (int p = 0; p < 5; ++p) {
                uint32_t led = p == LED_PORT && !pins_watched ? 1u : 0u;
                EXPECT_EQ(hw_port_levels(p) & ~led, ports[3 * p] & ~led) << "P" << p;
                EXPECT_EQ(hw_port_direction(p), ports[3 * p + 1]) << "P" << p;
                EXPECT_EQ(hw_port_functions(p), ports[3 * p + 2]) << "P" << p;
            }
            EXPECT_EQ(held_idle_ticks(pins_watched), 0u);
            tick();
            run_until_quiet();
        }
        sim_set_host_hooks(saved);
    }
}

TEST_F(QuietTest, no_tick_is_quiet_while_something_waits_for_it)
{
    struct Case {
        const char *what;
        void (*make)();
    } cases[] = {
        {"a task scheduled", [] { task_state_change('A', TASK_STATE_SCHEDULED); }},
        {"an address text asked for", [] { sim_display_address_changed(); }},
        {"an input pin toggled, not yet shown",
         [] {
             uint8_t port = 0, column = 31 - 3;
             SimArgs args{&port, &column, 0};
             sim_control(SIM_PIN_TOGGLE, &args);
         }},
        {"a reset requested", [] { hw_reset_request(); }},
    };
    for (const Case &c : cases) {
        firmware_reset_state();
        start();
        tick();
        run_until_quiet();
        ASSERT_GT(sim_quiet_ticks(), 0u) << c.what;
        c.make();
        EXPECT_EQ(sim_quiet_ticks(), 0u) << c.what;
    }
}
