// Task table, scheduler pass, task timers, critical sections and kernel_random.
#include "kernel/task.h"

#include "kernel/fault.h"
#include "kernel/heap.h"
#include "sim/hw.h"

TaskEntry *task_table;
TaskTimer *timer_table;
uint32_t kernel_ticks;

namespace {
uint16_t random_state;
int32_t irq_nesting;
uint32_t run_counts[TASK_RUNS_COUNTED];  // by position in task_table
}  // namespace

void task_reset_state()
{
    task_table = nullptr;
    timer_table = nullptr;
    kernel_ticks = 0;
    random_state = 0;
    irq_nesting = 0;
    for (uint32_t &n : run_counts)
        n = 0;
}

static const TaskConfig *config_for(const TaskConfig *config, uint8_t letter)
{
    for (const TaskConfig *c = config; c->name != nullptr; ++c) {
        if (uint8_t(c->name[0]) == letter)
            return c;
    }
    return nullptr;
}

uint8_t task_table_build(const TaskConfig *config, const uint8_t *start_lists,
                         uint8_t extra_handles)
{
    // 1. The first string of the block that belongs to this configuration.
    const uint8_t *list = nullptr;
    for (const uint8_t *s = start_lists; *s != 0;) {
        if (*s == CONFIG_NUMBER) {
            list = s + 1;
            break;
        }
        while (*s != 0)
            ++s;
        ++s;
    }

    uint8_t letters = 0;
    if (list != nullptr) {
        while (list[letters] != 0)
            ++letters;
    }

    // 2, 3. The task table, in start-list order; letters without a configuration are skipped.
    for (uint32_t &n : run_counts)
        n = 0;
    task_table = static_cast<TaskEntry *>(heap_alloc(uint16_t((letters + 1) * sizeof(TaskEntry))));
    uint8_t tasks = 0, with_queue = 0, with_timer = 0;
    for (uint8_t i = 0; i < letters; ++i) {
        const TaskConfig *c = config_for(config, list[i]);
        if (c == nullptr)
            continue;
        TaskEntry &t = task_table[tasks++];
        t.name = c->name;
        t.entry = c->entry;
        t.queue_size = c->queue_size;
        t.start_delay = c->start_delay;
        t.period = c->period;
        t.state = c->start_state;
        if (c->queue_size != 0)
            ++with_queue;
        if (c->start_delay != 0 || c->period != 0)
            ++with_timer;
    }

    // 4. One timer per task with a start delay or a period.
    if (with_timer != 0) {
        timer_table =
            static_cast<TaskTimer *>(heap_alloc(uint16_t((with_timer + 1) * sizeof(TaskTimer))));
        TaskTimer *timer = timer_table;
        for (TaskEntry *t = task_table; t->name != nullptr; ++t) {
            if (t->start_delay == 0 && t->period == 0)
                continue;
            timer->task = t;
            if (t->start_delay == START_DELAY_NONE) {
                // A timer that waits for a timer_start, whatever the period.
                t->start_delay = 0;
                timer->expiry = 0;
            } else {
                timer->expiry = t->start_delay != 0 ? t->start_delay : t->period;
            }
            timer->running = timer->expiry != 0;
            ++timer;
        }
    }

    // 5. The driver table and the input queues.
    drv_table_create(uint8_t(extra_handles + with_queue));
    for (TaskEntry *t = task_table; t->name != nullptr; ++t) {
        if (t->queue_size == 0)
            continue;
        QueueHandle h = drv_open(DRV_TASK_QUEUE, 0, t);
        t->queue_handle = h != 0 ? h : 0xFF;
    }

    // 6, 7.
    random_state = hw_seed_source();
    if (random_state == 0)
        random_state = RANDOM_DEFAULT_SEED;
    kernel_ticks = 0;
    hw_tick_start();
    return letters;
}

void (*task_run_ended)() = nullptr;

bool task_scheduler_pass()
{
    if (task_table == nullptr)
        return false;
    bool called = false;
    for (TaskEntry *t = task_table; t->name != nullptr; ++t) {
        if ((t->state & (TASK_STATE_RUN | TASK_STATE_SCHEDULED)) == 0)
            continue;
        called = true;
        irq_disable();
        bool polling = t->period == 0 && (t->state & TASK_STATE_RUN) != 0;
        if (!polling) {
            if (t->timer_event != 0) {
                const uint8_t msg[MESSAGE_HEADER_LENGTH] = {0, 0, uint8_t(t->name[0]),
                                                            TASK_SOURCE_TIMER, t->timer_event};
                drv_write(INTERNAL_ROUTE, msg, sizeof msg);
                t->timer_event = 0;
            }
            if ((t->state & TASK_STATE_STOPPED) == 0)
                t->state = TASK_STATE_IDLE;
        }
        irq_enable();
        if (t - task_table < TASK_RUNS_COUNTED)
            ++run_counts[t - task_table];
        t->entry(t);
        if (task_run_ended != nullptr)
            task_run_ended();
        // The chip resets at once: the tasks behind this one never run.
        if (hw_reset_pending())
            return true;
    }
    return called;
}

TaskEntry *task_find(uint8_t letter)
{
    if (task_table == nullptr)
        return nullptr;
    for (TaskEntry *t = task_table; t->name != nullptr; ++t) {
        if (uint8_t(t->name[0]) == letter)
            return t;
    }
    return nullptr;
}

uint32_t task_run_count(const TaskEntry *task)
{
    if (task_table == nullptr || task < task_table || task - task_table >= TASK_RUNS_COUNTED)
        return 0;
    return run_counts[task - task_table];
}

// Replaces all state bits at once and leaves the task's timer alone; an unknown letter is ignored.
void task_state_change(uint8_t letter, uint8_t state)
{
    if (TaskEntry *t = task_find(letter))
        t->state = state;
}

// Shifts right by one and sets bit 14 when the two lowest bits of the result are equal, so values
// stay within 0 to 0x7FFF. From 0x127B come 0x093D, 0x049E and then, as 0x024F ends in two ones,
// 0x424F.
uint16_t kernel_random()
{
    uint16_t v = uint16_t(random_state >> 1);
    if (((v ^ (v >> 1)) & 1) == 0)
        v |= 0x4000;
    random_state = v;
    return v;
}

void irq_disable() { ++irq_nesting; }

void irq_enable()
{
    if (irq_nesting == 0)
        firmware_fault("irq_enable without irq_disable");
    --irq_nesting;
}

int32_t irq_nesting_level() { return irq_nesting; }

// Null also for a task configured with neither start delay nor period: it got no timer, so
// timer_start and timer_stop have no effect on it.
static TaskTimer *timer_of(uint8_t letter)
{
    if (timer_table == nullptr)
        return nullptr;
    TaskEntry *t = task_find(letter);
    if (t == nullptr)
        return nullptr;
    for (TaskTimer *timer = timer_table; timer->task != nullptr; ++timer) {
        if (timer->task == t)
            return timer;
    }
    return nullptr;
}

// Event 0 makes `delay` the new period too: (letter, 20, 0) wakes the task every 20 ticks, and
// delay 0 switches the timer off. Another event leaves the period as it was, so after the first
// expiry the timer repeats only if the task already had one.
void timer_start(uint8_t letter, uint16_t delay, uint8_t event)
{
    TaskTimer *timer = timer_of(letter);
    if (timer == nullptr)
        return;
    TaskEntry *t = timer->task;
    irq_disable();
    t->state = uint8_t(t->state & ~TASK_STATE_STOPPED);
    timer->event = event;
    if (event == 0) {
        t->period = delay;
        if (delay == 0) {
            timer->running = 0;
            irq_enable();
            return;
        }
    }
    // timer_tick increments first and then tests for equality, so an expiry equal to the present
    // tick would not match until the counter had wrapped around.
    if (delay == 0)
        delay = 1;
    timer->expiry = kernel_ticks + delay;
    timer->running = 1;
    irq_enable();
}

void timer_stop(uint8_t letter)
{
    TaskTimer *timer = timer_of(letter);
    if (timer == nullptr)
        return;
    irq_disable();
    timer->event = 0;
    timer->running = 0;
    timer->task->state = TASK_STATE_STOPPED;
    irq_enable();
}

void timer_tick()
{
    ++kernel_ticks;
    if (timer_table == nullptr)
        return;
    for (TaskTimer *timer = timer_table; timer->task != nullptr; ++timer) {
        if (!timer->running || timer->expiry != kernel_ticks)
            continue;
        TaskEntry *t = timer->task;
        // A stopped task is not woken, but its timer still reloads or ends below.
        if (t->state != TASK_STATE_STOPPED) {
            t->state = TASK_STATE_SCHEDULED;
            t->timer_event = timer->event;
        }
        // The reload counts from the old expiry, not from when the task ran, so a late run does
        // not shift the later ones.
        if (t->period != 0)
            timer->expiry += t->period;
        else
            timer->running = 0;
    }
}

// Runs as an ordinary task of the table, so a task that never returns also ends the retriggering.
void wdog_task(TaskEntry *)
{
    hw_watchdog_retrigger();
}
