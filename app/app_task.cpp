#include "app/app_task.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

void app_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until the application task lands
