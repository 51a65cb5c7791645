// The SMTP client.
#pragma once

struct TaskEntry;

void smtp_task(TaskEntry *self);
