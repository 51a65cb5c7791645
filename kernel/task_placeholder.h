// For task entry functions whose service is not built yet.
#pragma once

struct TaskEntry;

// Reads and drops every message waiting in the task's input queue.
void task_placeholder_drain(TaskEntry *self);
