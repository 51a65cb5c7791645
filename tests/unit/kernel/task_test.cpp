/*
 * Checks the kernel's task table, timers and scheduler by building small task tables and driving
 * them by hand. Each test picks a configuration and a start list, raises ticks and runs passes,
 * then looks at what recording_task noted in the shared calls list. A tick interrupt only marks
 * expired timers' tasks as due; the task itself is called in a later scheduler pass, which is why
 * some tests raise ticks and run passes separately. Tick numbers in the expectations count from 0
 * at the start of each test.
 */
#include "firmware_fixture.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "sim/hw.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// What each test task saw: one record per call, with the messages it read.
struct Call {
    char letter;
    uint32_t tick;
    std::vector<std::vector<uint8_t>> messages;
};
// Shared by all tests because a task is a plain function with no place for a test's own data;
// SetUp empties it.
std::vector<Call> calls;

// Drains the queue one header at a time, so it suits messages without content, such as events;
// content bytes would be read as the next header. Handles 0 (no queue) and 0xFF (failed open) are
// skipped.
void recording_task(TaskEntry *self)
{
    Call call{self->name[0], kernel_ticks, {}};
    if (self->queue_handle != 0 && self->queue_handle != 0xFF) {
        uint8_t header[MESSAGE_HEADER_LENGTH];
        while (drv_read(self->queue_handle, header, sizeof header) != 0)
            call.messages.emplace_back(header, header + sizeof header);
    }
    calls.push_back(call);
}

class KernelTest : public FirmwareTest {
protected:
    // Leaves the tables unbuilt, since each test that needs them chooses its own configuration,
    // but readies the heap they are built on.
    void SetUp() override
    {
        FirmwareTest::SetUp();
        calls.clear();
        heap_init(heap_config_table, heap_area);
    }
    void build(const TaskConfig *config, const uint8_t *lists, uint8_t extra = 1)
    {
        task_table_build(config, lists, extra);
    }
    // One tick as the simulator runs it: the interrupt, then scheduler passes.
    void tick(int passes = 1)
    {
        hw_tick_raise();
        for (int i = 0; i < passes; ++i)
            task_scheduler_pass();
    }
    std::string called_letters() const
    {
        std::string s;
        for (const Call &c : calls)
            s += c.letter;
        return s;
    }
};

TEST_F(KernelTest, device_task_table_follows_the_start_list)
{
    // The result is 12 although nine tasks end up in the table, so it must not be used as the
    // number of tasks.
    EXPECT_EQ(task_table_build(task_config_table, task_start_lists, 1), 12);
    const char *expected[] = {"Wdog", "ARP", "Eth", "TCP", "app", "maintenace", "DHCP", "dNS", "SMTP"};
    int n = 0;
    for (TaskEntry *t = task_table; t->name != nullptr; ++t, ++n) {
        // Stops the test before expected[n] could be read past its nine names.
        ASSERT_LT(n, 9);
        EXPECT_STREQ(t->name, expected[n]);
    }
    EXPECT_EQ(n, 9);

    // Every task has a timer; DHCP, SMTP and maintenace wait for someone to start theirs.
    int timers = 0;
    for (TaskTimer *timer = timer_table; timer->task != nullptr; ++timer, ++timers) {
        const char *name = timer->task->name;
        bool waits = std::strcmp(name, "DHCP") == 0 || std::strcmp(name, "SMTP") == 0 ||
                     std::strcmp(name, "maintenace") == 0;
        EXPECT_EQ(timer->running, waits ? 0 : 1) << name;
        if (waits) {
            EXPECT_EQ(timer->task->start_delay, 0) << name;
        }
    }
    EXPECT_EQ(timers, 9);

    // All but Wdog have a queue; one extra driver entry stays free for Ethernet.
    EXPECT_EQ(drv_count, 9);
    for (TaskEntry *t = task_table; t->name != nullptr; ++t) {
        if (t->name[0] == 'W') {
            EXPECT_EQ(t->queue_handle, 0);
        } else {
            EXPECT_NE(t->queue_handle, 0);
        }
    }
    // Looking for an entry without a task finds the free one. Handles count from 1, so after eight
    // queues it is 9.
    EXPECT_EQ(drv_find(nullptr, 0), 9);
}

TEST_F(KernelTest, device_tasks_first_run_at_their_start_delays)
{
    build(task_config_table, task_start_lists);
    TaskEntry *wdog = task_find('W');
    EXPECT_EQ(wdog->state, TASK_STATE_RUN);
    std::vector<std::pair<char, uint32_t>> expiry;
    // Stopped timers are left out, so six of the nine remain, in table order. The table is built
    // at tick 0, which makes each expiry equal to the delay itself.
    for (TaskTimer *timer = timer_table; timer->task != nullptr; ++timer)
        if (timer->running)
            expiry.emplace_back(timer->task->name[0], timer->expiry);
    std::vector<std::pair<char, uint32_t>> expected = {{'W', 4}, {'A', 1}, {'E', 1},
                                                       {'T', 2}, {'a', 2}, {'d', 1}};
    EXPECT_EQ(expiry, expected);
}

TEST_F(KernelTest, a_start_list_without_this_configuration_builds_nothing)
{
    // The list is for configuration 2, so the build finds no letters of its own. It must still
    // leave a terminated task table, because the scheduler pass below walks it.
    const uint8_t lists[] = {2, 'W', 'A', 0, 0};
    EXPECT_EQ(task_table_build(task_config_table, lists, 1), 0);
    EXPECT_EQ(task_table[0].name, nullptr);
    EXPECT_EQ(timer_table, nullptr);
    // The extra entry is created even when there are no tasks.
    EXPECT_EQ(drv_count, 1);
    task_scheduler_pass();  // nothing to run
}

TEST_F(KernelTest, unknown_letters_are_skipped_and_second_queue_for_a_letter_fails)
{
    // "other" also starts with 'o' but is never reached, because a letter resolves to the first
    // matching entry.
    const TaskConfig config[] = {
        {"one", recording_task, 10, 0, 0, 0},
        {"other", recording_task, 10, 0, 0, 0},
        {nullptr, nullptr, 0, 0, 0, 0},
    };
    // 'o' twice: both entries resolve to the first "one"; its second queue cannot be opened.
    const uint8_t lists[] = {CONFIG_NUMBER, 'o', 'x', 'o', 0, 0};
    EXPECT_EQ(task_table_build(config, lists, 0), 3);
    // The unknown 'x' leaves no gap: the second 'o' takes the slot right after the first.
    EXPECT_STREQ(task_table[0].name, "one");
    EXPECT_STREQ(task_table[1].name, "one");
    EXPECT_EQ(task_table[2].name, nullptr);
    EXPECT_EQ(task_table[0].queue_handle, 1);
    EXPECT_EQ(task_table[1].queue_handle, 0xFF);
}

TEST_F(KernelTest, kernel_random_from_the_default_seed)
{
    build(task_config_table, task_start_lists);
    // Each call moves one state on, so the order matters. 0x049E is 0x093D shifted right by one,
    // and 0x424F is 0x049E shifted right by one with bit 14 set.
    EXPECT_EQ(kernel_random(), 0x093D);
    EXPECT_EQ(kernel_random(), 0x049E);
    EXPECT_EQ(kernel_random(), 0x424F);
}

// A task whose timer is built stopped, like DHCP, SMTP and the menu.
const TaskConfig test_config[] = {
    {"quiet", recording_task, 20, START_DELAY_NONE, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};
const uint8_t test_lists[] = {CONFIG_NUMBER, 'q', 0, 0};

TEST_F(KernelTest, a_polling_task_runs_at_every_pass_and_keeps_its_state)
{
    const uint8_t lists[] = {CONFIG_NUMBER, 'p', 0, 0};
    // A task configured in the run state needs no timer, message or tick: three bare passes give
    // three calls.
    const TaskConfig config[] = {{"poll", recording_task, 0, 0, 0, TASK_STATE_RUN},
                                 {nullptr, nullptr, 0, 0, 0, 0}};
    build(config, lists);
    for (int i = 0; i < 3; ++i)
        task_scheduler_pass();
    EXPECT_EQ(called_letters(), "ppp");
    EXPECT_EQ(task_find('p')->state, TASK_STATE_RUN);
}

TEST_F(KernelTest, a_periodic_task_runs_at_ticks_4_8_12)
{
    const uint8_t lists[] = {CONFIG_NUMBER, 'p', 0, 0};
    // With a start delay of 0 and a period of 4, the first run comes one full period after the
    // build, not at once.
    const TaskConfig config[] = {{"periodic", recording_task, 20, 0, 4, 0},
                                 {nullptr, nullptr, 0, 0, 0, 0}};
    build(config, lists);
    for (int i = 0; i < 13; ++i)
        tick();
    std::vector<uint32_t> ticks;
    for (const Call &c : calls) {
        ticks.push_back(c.tick);
        EXPECT_TRUE(c.messages.empty());  // a plain wake-up carries no message
    }
    EXPECT_EQ(ticks, (std::vector<uint32_t>{4, 8, 12}));
}

TEST_F(KernelTest, each_task_counts_its_calls_and_a_new_table_starts_from_zero)
{
    const uint8_t lists[] = {CONFIG_NUMBER, 'p', 'e', 'q', 0, 0};
    const TaskConfig config[] = {{"poll", recording_task, 0, 0, 0, TASK_STATE_RUN},
                                 {"every4", recording_task, 20, 0, 4, 0},
                                 {"quiet", recording_task, 20, START_DELAY_NONE, 0, 0},
                                 {nullptr, nullptr, 0, 0, 0, 0}};
    build(config, lists);
    // Nine ticks of two passes give the polling task 18 calls, while "every4" runs at ticks 4 and
    // 8 only, since the second pass of a tick finds it idle again.
    for (int i = 0; i < 9; ++i)
        tick(2);
    std::map<char, uint32_t> seen;
    for (const Call &c : calls)
        ++seen[c.letter];
    EXPECT_EQ(seen['p'], 18u);
    EXPECT_EQ(seen['e'], 2u);
    // For 'q', which never ran, the map lookup creates a 0, so the comparison covers it too.
    for (TaskEntry *t = task_table; t->name != nullptr; ++t)
        EXPECT_EQ(task_run_count(t), seen[t->name[0]]) << t->name;
    EXPECT_EQ(task_run_count(task_find('q')), 0u);
    EXPECT_EQ(task_run_count(nullptr), 0u);

    // Starting the heap over lets the same configuration be built again as a new table.
    heap_init(heap_config_table, heap_area);
    build(config, lists);
    EXPECT_EQ(task_run_count(task_find('p')), 0u);
}

TEST_F(KernelTest, an_event_timer_on_a_periodic_task_repeats_with_its_event)
{
    const uint8_t lists[] = {CONFIG_NUMBER, 'p', 0, 0};
    const TaskConfig config[] = {{"periodic", recording_task, 20, 0, 4, 0},
                                 {nullptr, nullptr, 0, 0, 0, 0}};
    build(config, lists);
    // The delay of 1 sets just the first expiry. After that the configured period of 4 takes over,
    // giving 1, 1 + 4 = 5 and 5 + 4 = 9, each time with the event.
    timer_start('p', 1, 0x42);
    for (int i = 0; i < 9; ++i)
        tick();
    ASSERT_EQ(calls.size(), 3u);
    const uint32_t ticks[] = {1, 5, 9};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].tick, ticks[i]);
        ASSERT_EQ(calls[i].messages.size(), 1u);
        EXPECT_EQ(calls[i].messages[0], (std::vector<uint8_t>{0, 0, 'p', TASK_SOURCE_TIMER, 0x42}));
    }
    EXPECT_EQ(task_find('p')->period, 4);  // an event timer leaves the period alone
}

TEST_F(KernelTest, an_event_timer_without_period_fires_once)
{
    // The configured period is 0, so nothing restarts the timer after tick 3; the remaining seven
    // ticks must stay silent.
    build(test_config, test_lists);
    timer_start('q', 3, 7);
    for (int i = 0; i < 10; ++i)
        tick();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].letter, 'q');
    EXPECT_EQ(calls[0].tick, 3u);
    EXPECT_EQ(calls[0].messages.size(), 1u);
}

TEST_F(KernelTest, delay_zero_with_an_event_expires_at_the_next_tick)
{
    build(test_config, test_lists);
    // With an event, delay 0 means as soon as possible. Without one it stops the timer, as
    // a_plain_timer_sets_the_period_and_zero_stops_it shows.
    timer_start('q', 0, 9);
    tick();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tick, 1u);
}

TEST_F(KernelTest, starting_a_timer_twice_keeps_only_the_second)
{
    build(test_config, test_lists);
    // A task has a single timer, so the second start overwrites both delay and event. Eight ticks
    // cover tick 2 as well, where the first would have fired.
    timer_start('q', 2, 1);
    timer_start('q', 5, 2);
    for (int i = 0; i < 8; ++i)
        tick();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tick, 5u);
    EXPECT_EQ(calls[0].messages[0][MSG_LENGTH_OR_EVENT], 2);
}

TEST_F(KernelTest, a_plain_timer_sets_the_period_and_zero_stops_it)
{
    build(test_config, test_lists);
    // Event 0 means a plain wake-up, and the delay then becomes the period too: six ticks give
    // runs at 3 and 6.
    timer_start('q', 3, 0);
    EXPECT_EQ(task_find('q')->period, 3);
    for (int i = 0; i < 6; ++i)
        tick();
    EXPECT_EQ(calls.size(), 2u);
    timer_start('q', 0, 0);
    for (int i = 0; i < 6; ++i)
        tick();
    EXPECT_EQ(calls.size(), 2u);
}

// The simulator ends a tick's passes at the first pass that calls nothing.
TEST_F(KernelTest, a_pass_tells_whether_it_called_a_task)
{
    const uint8_t lists[] = {CONFIG_NUMBER, 'p', 0, 0};
    const TaskConfig config[] = {{"periodic", recording_task, 20, 0, 2, 0},
                                 {nullptr, nullptr, 0, 0, 0, 0}};
    build(config, lists);
    // Nothing is due right after the build, nor at tick 1, because the period is 2.
    EXPECT_FALSE(task_scheduler_pass());
    hw_tick_raise();
    EXPECT_FALSE(task_scheduler_pass());
    hw_tick_raise();  // tick 2: the timer expires
    EXPECT_TRUE(task_scheduler_pass());
    // The call has used up the expiry, so another pass in the same tick finds nothing to do.
    EXPECT_FALSE(task_scheduler_pass());
    task_send_event('p', 1);
    EXPECT_TRUE(task_scheduler_pass());
    EXPECT_EQ(called_letters(), "pp");
}

TEST_F(KernelTest, a_timer_built_not_started_waits_for_timer_start_whatever_its_period)
{
    const uint8_t lists[] = {CONFIG_NUMBER, 'w', 0, 0};
    const TaskConfig config[] = {{"waiting", recording_task, 20, START_DELAY_NONE, 4, 0},
                                 {nullptr, nullptr, 0, 0, 0, 0}};
    build(config, lists);
    // START_DELAY_NONE is not kept as a delay. The entry reads 0, and the timer's running flag
    // alone holds it back.
    EXPECT_EQ(task_find('w')->start_delay, 0);
    EXPECT_EQ(timer_table[0].running, 0);
    for (int i = 0; i < 9; ++i)
        tick();
    EXPECT_TRUE(calls.empty());
    // Once started it repeats with the period.
    timer_start('w', 2, 6);
    for (int i = 0; i < 6; ++i)
        tick();
    std::vector<uint32_t> ticks;
    for (const Call &c : calls)
        ticks.push_back(c.tick);
    EXPECT_EQ(ticks, (std::vector<uint32_t>{11, 15}));
}

// The chip resets at once: once a task has asked for it, the tasks behind it in the pass
// and any further pass do not run.
TEST_F(KernelTest, a_reset_request_ends_the_pass_at_the_requesting_task)
{
    const uint8_t lists[] = {CONFIG_NUMBER, 'a', 'r', 'z', 0, 0};
    const TaskConfig config[] = {
        {"a-first", recording_task, 0, 0, 0, TASK_STATE_RUN},
        {"resetter",
         [](TaskEntry *self) {
             recording_task(self);
             hw_reset_request();
         },
         0, 0, 0, TASK_STATE_RUN},
        {"z-last", recording_task, 0, 0, 0, TASK_STATE_RUN},
        {nullptr, nullptr, 0, 0, 0, 0}};
    build(config, lists);
    task_scheduler_pass();
    EXPECT_EQ(called_letters(), "ar");
    // Without taking back the request, the next pass would not run any task either.
    hw_reset_acknowledge();
    irq_enable();  // the request leaves interrupts off, as the chip is about to reset
    task_scheduler_pass();
    // The second pass starts from the top of the table and is cut off at 'r' again, so 'z' never
    // gets a turn.
    EXPECT_EQ(called_letters(), "arar");
}

TEST_F(KernelTest, a_stopped_task_ignores_expiries_but_runs_for_a_message)
{
    const uint8_t lists[] = {CONFIG_NUMBER, 'p', 0, 0};
    const TaskConfig config[] = {{"periodic", recording_task, 20, 0, 4, 0},
                                 {nullptr, nullptr, 0, 0, 0, 0}};
    build(config, lists);
    // Eight ticks cover the expiries at 4 and 8 that the period would have brought; the stopped
    // state must swallow both.
    timer_stop('p');
    EXPECT_EQ(task_find('p')->state, TASK_STATE_STOPPED);
    for (int i = 0; i < 8; ++i)
        tick();
    EXPECT_TRUE(calls.empty());

    // A message does wake a stopped task. Its source byte differs from that of a timer event, so a
    // task can tell the two apart.
    task_send_event('p', 0x33);
    task_scheduler_pass();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].messages[0], (std::vector<uint8_t>{0, 0, 'p', TASK_SOURCE_INTERRUPT, 0x33}));

    // A timer start clears the stop again.
    timer_start('p', 1, 5);
    tick();
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(KernelTest, an_event_that_expires_while_idle_is_delivered_in_the_same_pass)
{
    build(test_config, test_lists);
    timer_start('q', 1, 0x11);
    hw_tick_raise();                       // expires: scheduled, event pending
    EXPECT_EQ(task_find('q')->timer_event, 0x11);
    task_scheduler_pass();                 // message written, then the task is called
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].messages.size(), 1u);
    // 0 means no event is pending, so the pass must clear the field once the message is written,
    // or the event could be delivered again.
    EXPECT_EQ(task_find('q')->timer_event, 0);
}

TEST_F(KernelTest, a_later_expiry_replaces_an_undelivered_event)
{
    build(test_config, test_lists);
    // No pass runs between the two ticks, so 0x11 is still waiting in the task's single event
    // field when 0x22 expires and overwrites it. One call with one message is left.
    timer_start('q', 1, 0x11);
    hw_tick_raise();
    timer_start('q', 1, 0x22);
    hw_tick_raise();
    task_scheduler_pass();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].messages.size(), 1u);
    EXPECT_EQ(calls[0].messages[0][MSG_LENGTH_OR_EVENT], 0x22);
}

TEST_F(KernelTest, a_message_sent_while_running_schedules_the_next_pass)
{
    // The counter is static because a lambda with captures cannot become the plain function
    // pointer that the configuration takes. It is set to 0 separately, as a static is initialised
    // only once.
    static int runs;
    runs = 0;
    const TaskConfig config[] = {{"self", [](TaskEntry *self) {
                                      uint8_t header[5];
                                      while (drv_read(self->queue_handle, header, 5) != 0) {
                                      }
                                      // Sends after the queue is drained, so this message is still
                                      // unread when the task returns and has to bring it back by
                                      // itself.
                                      if (++runs == 1)
                                          task_send_event('s', 1);
                                  },
                                  20, 0, 0, 0},
                                 {nullptr, nullptr, 0, 0, 0, 0}};
    const uint8_t lists[] = {CONFIG_NUMBER, 's', 0, 0};
    build(config, lists);
    task_send_event('s', 1);
    task_scheduler_pass();
    task_scheduler_pass();
    task_scheduler_pass();
    // The first pass handles the outside message, the second the task's own, and the third finds
    // nothing. A lost wake-up would give 1.
    EXPECT_EQ(runs, 2);
}

TEST_F(KernelTest, timer_operations_on_unknown_or_timerless_tasks_do_nothing)
{
    // Start delay 0 and period 0 together mean no timer at all, unlike START_DELAY_NONE, which
    // builds a stopped one. The timer calls below therefore have to cope with a null timer_table.
    const TaskConfig config[] = {{"none", recording_task, 20, 0, 0, 0},
                                 {nullptr, nullptr, 0, 0, 0, 0}};
    const uint8_t lists[] = {CONFIG_NUMBER, 'n', 0, 0};
    build(config, lists);
    EXPECT_EQ(timer_table, nullptr);
    timer_start('n', 1, 1);
    timer_stop('n');
    timer_start('z', 1, 1);
    EXPECT_EQ(task_find('n')->state, 0);
    task_state_change('z', TASK_STATE_SCHEDULED);  // names no task
}

TEST_F(KernelTest, critical_sections_nest)
{
    irq_disable();
    irq_disable();
    // Interrupt locking is counted, so an inner irq_enable must not end the outer section; it
    // takes as many enables as disables to get back to 0.
    EXPECT_EQ(irq_nesting_level(), 2);
    irq_enable();
    irq_enable();
    EXPECT_EQ(irq_nesting_level(), 0);
}

using KernelDeathTest = KernelTest;

// The alias gives this test a suite name ending in DeathTest, which GoogleTest runs before the
// other suites. EXPECT_EXIT runs the call in a child process, so the fault's exit with code 3 does
// not end the test program.
TEST_F(KernelDeathTest, an_unbalanced_irq_enable_is_a_fault)
{
    EXPECT_EXIT(irq_enable(), ::testing::ExitedWithCode(3),
                "firmware fault: irq_enable without irq_disable");
}

}  // namespace
