// The DNS client.
#pragma once

struct TaskEntry;

void dns_task(TaskEntry *self);
