#include "menu/menu.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

void menu_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until the menu lands

uint16_t menu_network_write(const uint8_t *, uint16_t) { return 0; }
