#include "net/smtp.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

void smtp_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until the SMTP client lands
