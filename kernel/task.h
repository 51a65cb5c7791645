// Cooperative tasks addressed by letter, the scheduler pass, the task timers, critical
// sections and the kernel's random numbers. There is no preemption: a task is a function
// that handles everything waiting for it and returns.
#pragma once

#include <cstdint>

#include "kernel/drv.h"

constexpr uint8_t CONFIG_NUMBER = 1;
constexpr uint16_t START_DELAY_NONE = 0xFFFF;
constexpr uint16_t RANDOM_DEFAULT_SEED = 0x127B;

constexpr uint8_t TASK_STATE_IDLE = 0;
constexpr uint8_t TASK_STATE_RUN = 0x01;        // called at every pass while period is 0
constexpr uint8_t TASK_STATE_STOPPED = 0x02;    // timer expiries do not wake it
constexpr uint8_t TASK_STATE_SCHEDULED = 0x04;  // called once at the next pass

struct TaskEntry;
using TaskFunction = void (*)(TaskEntry *self);

struct TaskConfig {
    const char *name;     // first character is the task's letter; null ends the table
    TaskFunction entry;
    uint16_t queue_size;  // input queue bytes; 0 = none
    uint16_t start_delay; // ticks to the first run; 0 = none; START_DELAY_NONE = timer not started
    uint16_t period;      // ticks between runs; 0 = not periodic
    uint8_t start_state;
};

struct TaskEntry {
    const char *name;  // null ends the table
    TaskFunction entry;
    uint16_t queue_size;
    uint16_t start_delay;   // START_DELAY_NONE replaced by 0
    uint16_t period;        // reload interval of the task's timer
    QueueHandle queue_handle; // 0 = no queue, 0xFF = opening it failed
    uint8_t state;
    uint8_t timer_event;    // expired timer event not yet delivered; 0 = none
};

struct TaskTimer {
    TaskEntry *task;  // null ends the table
    uint32_t expiry;  // kernel_ticks value at which it expires
    uint8_t event;    // delivered on expiry; 0 = wake only
    uint8_t running;
};

// The device's configuration and start lists (defined with the firmware's tasks).
extern const TaskConfig task_config_table[];
extern const uint8_t task_start_lists[];

extern TaskEntry *task_table;
extern TaskTimer *timer_table;
extern uint32_t kernel_ticks;

// Builds the runtime task table for CONFIG_NUMBER, with its timers and queues, seeds the
// random generator and starts the tick timer. Returns the number of letters in the list.
uint8_t task_table_build(const TaskConfig *config, const uint8_t *start_lists,
                         uint8_t extra_handles);
// One walk over the table, calling every runnable task; true when it called any. A pass
// that called none changed nothing, so further passes before new input call none either.
bool task_scheduler_pass();
// Called after each task's run in a pass when set: the chip model lets the host send the
// frames that run made.
extern void (*task_run_ended)();
void task_state_change(uint8_t letter, uint8_t state);
// First task whose name begins with `letter`, or null.
TaskEntry *task_find(uint8_t letter);
// How often the scheduler has called the task since the table was built (for the host's
// monitor; it changes nothing in the scheduling). Tasks past the first TASK_RUNS_COUNTED
// of the table are not counted and read 0.
constexpr uint8_t TASK_RUNS_COUNTED = 32;
uint32_t task_run_count(const TaskEntry *task);

uint16_t kernel_random();

void irq_disable();
// An irq_enable without a matching irq_disable is a firmware fault.
void irq_enable();
int32_t irq_nesting_level();

void timer_start(uint8_t letter, uint16_t delay, uint8_t event);
void timer_stop(uint8_t letter);
// Called only by the tick interrupt handler.
void timer_tick();

// The task "Wdog": feeds the watchdog and toggles the heartbeat LED.
void wdog_task(TaskEntry *self);

void task_reset_state();
