/*
 * Passes reads, writes and control calls to drivers through a table allocated on the heap. A
 * handle is the table index plus one, and 0 means failure. drv_table_create has to run before
 * anything is opened; opening claims an entry whose driver is null. Messages between tasks take
 * another path: a write to INTERNAL_ROUTE finds the queue by the task's letter, copies the message
 * into its ring and wakes the task, which reads it back through its own handle.
 */
#include "kernel/drv.h"

#include "kernel/heap.h"
#include "kernel/task.h"
#include "sim/emac.h"

DriverEntry *drv_table;
uint8_t drv_count;

// Who takes NETWORK_ROUTE's text: registered from above (the menu's session), so that the
// driver layer knows nothing of it.
static NetworkRouteWriter network_route;

// Only forgets the table; its memory is not given back to the heap here.
void drv_reset_state()
{
    drv_table = nullptr;
    drv_count = 0;
    network_route = nullptr;
}

void drv_set_network_route(NetworkRouteWriter writer) { network_route = writer; }

void drv_table_create(uint8_t count)
{
    drv_count = count;
    drv_table = static_cast<DriverEntry *>(heap_alloc(uint16_t(count * sizeof(DriverEntry))));
}

// The first match wins, and entry 0 gives handle 1. Called with a null driver and id 0 it finds a
// free entry.
QueueHandle drv_find(DriverFunction driver, uint8_t id)
{
    for (uint8_t i = 0; i < drv_count; ++i) {
        if (drv_table[i].driver == driver && drv_table[i].id == id)
            return QueueHandle(i + 1);
    }
    return 0;
}

// Claims the entry by setting its driver; the input field is left to the caller.
QueueHandle drv_take_entry(DriverFunction driver, uint8_t id)
{
    QueueHandle h = drv_find(nullptr, 0);
    if (h == 0)
        return 0;
    drv_table[h - 1].driver = driver;
    drv_table[h - 1].id = id;
    return h;
}

static QueueHandle open_task_queue(TaskEntry *task)
{
    uint8_t letter = uint8_t(task->name[0]);
    // Messages are addressed by letter alone, so a second queue with the same letter could not be
    // reached.
    if (drv_find(queue_driver, letter) != 0)
        return 0;
    QueueHandle h = drv_find(nullptr, 0);
    if (h == 0)
        return 0;
    DriverEntry &e = drv_table[h - 1];
    // A task with queue size 0 gets an entry but no ring, which is why users of `input` test it
    // for null.
    if (task->queue_size != 0) {
        auto *q = static_cast<QueueControl *>(heap_alloc(sizeof(QueueControl)));
        auto *buffer = static_cast<uint8_t *>(heap_alloc(task->queue_size));
        // get equals put both in an empty and in a full ring; only count tells the two apart.
        q->start = q->get = q->put = buffer;
        q->end = buffer + task->queue_size;
        q->count = 0;
        q->size = task->queue_size;
        e.input = q;
    }
    e.driver = queue_driver;
    e.id = letter;
    return h;
}

QueueHandle drv_open(uint8_t kind, uint8_t mode, void *config)
{
    switch (kind) {
    case DRV_TASK_QUEUE:
        return open_task_queue(static_cast<TaskEntry *>(config));
    case DRV_ETHERNET:
        return eth_open(static_cast<EthernetConfig *>(config), mode);
    default:
        return 0;
    }
}

static uint16_t deliver_message(const uint8_t *msg, uint16_t length)
{
    // The length is tested first because the node fields may be read only from a complete header.
    // Delivery is local, so both nodes must be equal.
    if (length < MESSAGE_HEADER_LENGTH || msg[MSG_DEST_NODE] != msg[MSG_SOURCE_NODE])
        return 0;
    QueueHandle h = drv_find(queue_driver, msg[MSG_DEST_TASK]);
    if (h == 0)
        return 0;
    auto *q = static_cast<QueueControl *>(drv_table[h - 1].input);
    uint16_t taken = q != nullptr ? queue_write(q, msg, length) : 0;
    // Woken even when the message was cut or dropped for lack of room.
    task_state_change(msg[MSG_DEST_TASK], TASK_STATE_SCHEDULED);
    return taken;
}

// The entry behind a handle, or null for a handle that names no open interface (a failed
// queue open leaves 0xFF in a task entry, which must not index the table).
static DriverEntry *open_entry(QueueHandle handle)
{
    // The range is tested before the table is indexed; handle 0 would otherwise reach in front of
    // it.
    if (handle == 0 || handle > drv_count || drv_table[handle - 1].driver == nullptr)
        return nullptr;
    return &drv_table[handle - 1];
}

uint16_t drv_write(QueueHandle handle, const void *data, uint16_t length)
{
    // The two routes are reserved values, not table indexes, so they are handled before the
    // lookup.
    if (handle == INTERNAL_ROUTE)
        return deliver_message(static_cast<const uint8_t *>(data), length);
    if (handle == NETWORK_ROUTE)
        return network_route != nullptr
                   ? network_route(static_cast<const uint8_t *>(data), length)
                   : 0;
    DriverEntry *entry = open_entry(handle);
    if (entry == nullptr)
        return 0;
    DriverEntry &e = *entry;
    // Drivers have one signature for every kind of call, with a pointer that is not const, hence
    // the cast.
    return e.driver(e.id, const_cast<void *>(data), length, DRV_CALL_WRITE, uint8_t(handle - 1));
}

uint16_t drv_read(QueueHandle handle, void *buffer, uint16_t length)
{
    DriverEntry *entry = open_entry(handle);
    if (entry == nullptr)
        return 0;
    DriverEntry &e = *entry;
    return e.driver(e.id, buffer, length, DRV_CALL_READ, uint8_t(handle - 1));
}

// Takes the whole content out of the queue even when it does not fit, so the next read starts at
// the next message. With length 50 and size 10, 10 bytes are kept and 40 dropped in pieces of 32
// and 8.
uint8_t drv_read_content(QueueHandle handle, uint8_t length, uint8_t *content, uint8_t size)
{
    uint8_t taken = length < size ? length : size;
    if (taken != 0)
        taken = uint8_t(drv_read(handle, content, taken));
    uint8_t scratch[32];
    for (uint8_t rest = uint8_t(length - taken); rest != 0;) {
        uint8_t piece = rest < sizeof scratch ? rest : uint8_t(sizeof scratch);
        // A read that yields nothing ends the loop, which would otherwise go on asking an empty
        // queue.
        if (drv_read(handle, scratch, piece) == 0)
            break;
        rest = uint8_t(rest - piece);
    }
    return taken;
}

uint16_t drv_control(QueueHandle handle, uint16_t request, uint16_t parameter)
{
    DriverEntry *entry = open_entry(handle);
    if (entry == nullptr)
        return 0;
    DriverEntry &e = *entry;
    // The number itself travels in the pointer argument, and the request in the length argument; a
    // driver must not dereference it. The driver's result is dropped.
    uintptr_t p = parameter;
    e.driver(e.id, reinterpret_cast<void *>(p), request, DRV_CALL_CONTROL, uint8_t(handle - 1));
    return 0;
}

uint16_t drv_release_rx_buffer(QueueHandle handle, uint8_t buffer)
{
    DriverEntry *entry = open_entry(handle);
    if (entry == nullptr)
        return 0;
    DriverEntry &e = *entry;
    // The buffer number is passed as a pointer value, as in drv_control, but here the driver's
    // result is returned.
    uintptr_t p = buffer;
    return e.driver(e.id, reinterpret_cast<void *>(p), 0, DRV_CALL_RELEASE, uint8_t(handle - 1));
}

uint16_t task_send_event(uint8_t letter, uint8_t event)
{
    // Both nodes are 0, which satisfies the equality test in deliver_message.
    const uint8_t msg[MESSAGE_HEADER_LENGTH] = {0, 0, letter, TASK_SOURCE_INTERRUPT, event};
    return drv_write(INTERNAL_ROUTE, msg, sizeof msg);
}

uint16_t queue_write(QueueControl *q, const uint8_t *data, uint16_t length)
{
    // Interrupts stay off for the whole copy, since a second writer cutting in would use the same
    // put and count.
    irq_disable();
    // Cut to the free room: size 64 with 60 bytes held takes 4 bytes of a 10-byte message.
    if (length > q->size - q->count)
        length = uint16_t(q->size - q->count);
    for (uint16_t i = 0; i < length; ++i) {
        *q->put++ = data[i];
        if (q->put == q->end)
            q->put = q->start;
    }
    q->count = uint16_t(q->count + length);
    irq_enable();
    return length;
}

uint16_t queue_read(QueueControl *q, uint8_t *buffer, uint16_t length)
{
    // Read with interrupts on: a writer cutting in can only raise count, so the bytes counted here
    // remain available.
    if (length > q->count)
        length = q->count;
    for (uint16_t i = 0; i < length; ++i) {
        buffer[i] = *q->get++;
        if (q->get == q->end)
            q->get = q->start;
    }
    // The subtraction reads and rewrites count, and a write in between would be lost. It follows
    // the copy, so writers cannot reuse the space before its bytes are taken.
    irq_disable();
    q->count = uint16_t(q->count - length);
    irq_enable();
    return length;
}

uint16_t queue_driver(uint8_t id, void *data, uint16_t length, uint8_t call, uint8_t index)
{
    // Queues are filled through INTERNAL_ROUTE, so a write by handle has no effect and returns 0.
    if (call != DRV_CALL_READ)
        return 0;
    auto *q = static_cast<QueueControl *>(drv_table[index].input);
    return q != nullptr ? queue_read(q, static_cast<uint8_t *>(data), length) : 0;
}
