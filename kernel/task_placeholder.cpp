/*
 * Empties a task's queue by reading each header and then the content length it announces; timer
 * and interrupt messages consist of the header alone.
 */
#include "kernel/task_placeholder.h"

#include "kernel/task.h"

void task_placeholder_drain(TaskEntry *self)
{
    if (self->queue_handle == 0 || self->queue_handle == 0xFF)
        return;
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(self->queue_handle, header, sizeof header) == sizeof header) {
        if (header[MSG_SOURCE] == TASK_SOURCE_TIMER || header[MSG_SOURCE] == TASK_SOURCE_INTERRUPT)
            continue;
        uint8_t content[255];
        drv_read(self->queue_handle, content, header[MSG_LENGTH_OR_EVENT]);
    }
}
