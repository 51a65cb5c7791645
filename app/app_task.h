// The application task.
#pragma once

struct TaskEntry;

void app_task(TaskEntry *self);
