// Driver layer: open interfaces named by a one-byte handle, the task input queues and the
// inter-task messages. A task learns of everything that happened while it was idle through
// its input queue: messages from tasks, timer events and interrupt events.
#pragma once

#include <cstdint>

struct TaskEntry;

using QueueHandle = uint8_t;
constexpr QueueHandle INTERNAL_ROUTE = 0;   // inter-task messages
constexpr QueueHandle NETWORK_ROUTE = 0xFF; // text to the network command session

// Interface kinds for drv_open.
constexpr uint8_t DRV_TASK_QUEUE = 3;
constexpr uint8_t DRV_ETHERNET = 4;

// Driver call codes.
constexpr uint8_t DRV_CALL_CONTROL = 2;
constexpr uint8_t DRV_CALL_WRITE = 3;
constexpr uint8_t DRV_CALL_READ = 4;
constexpr uint8_t DRV_CALL_RELEASE = 8;

// driver(id, data, length, call, index) -> count; 0 for a call code it does not serve.
using DriverFunction = uint16_t (*)(uint8_t id, void *data, uint16_t length, uint8_t call,
                                    uint8_t index);

struct QueueControl {
    uint8_t *start;  // first byte of the buffer
    uint8_t *get;    // next byte to read
    uint8_t *put;    // next byte to write
    uint8_t *end;    // first byte after the buffer
    uint16_t count;  // bytes waiting
    uint16_t size;   // capacity
};

struct DriverEntry {
    DriverFunction driver;  // null marks a free entry
    void *input;            // task queue: its input QueueControl
    void *output;           // task queue: null
    uint8_t id;             // task letter for a task queue; 0 for a free entry
};

// Message header: the first five bytes of every inter-task message.
constexpr uint16_t MESSAGE_HEADER_LENGTH = 5;
constexpr uint8_t MSG_DEST_NODE = 0;
constexpr uint8_t MSG_SOURCE_NODE = 1;
constexpr uint8_t MSG_DEST_TASK = 2;
constexpr uint8_t MSG_SOURCE = 3;
constexpr uint8_t MSG_LENGTH_OR_EVENT = 4;

constexpr uint8_t TASK_SOURCE_TIMER = 0;
constexpr uint8_t TASK_SOURCE_INTERRUPT = 1;

// Interrupt event codes in use.
constexpr uint8_t EVENT_ETH_FRAME = 0xFC;   // Ethernet controller -> "Eth": a frame arrived
constexpr uint8_t EVENT_TCP_TX_FREE = 0xDF; // buffered TCP send -> owner: room again

extern DriverEntry *drv_table;
extern uint8_t drv_count;

// Takes the driver table from the heap with `count` free entries. Called by the task build.
void drv_table_create(uint8_t count);

// Takes the text written to NETWORK_ROUTE; returns the octets taken. With none registered
// (no session has begun) the text is dropped.
using NetworkRouteWriter = uint16_t (*)(const uint8_t *data, uint16_t length);
void drv_set_network_route(NetworkRouteWriter writer);

// DRV_TASK_QUEUE: config is a TaskEntry; DRV_ETHERNET: an EthernetConfig. 0 on failure.
QueueHandle drv_open(uint8_t kind, uint8_t mode, void *config);
uint16_t drv_write(QueueHandle handle, const void *data, uint16_t length);
uint16_t drv_read(QueueHandle handle, void *buffer, uint16_t length);
// Reads a task message's `length` content octets after its header: the first `size` of
// them into `content`, the rest dropped, so the queue stays in step whatever the message
// holds. Returns the octets put into `content`.
uint8_t drv_read_content(QueueHandle handle, uint8_t length, uint8_t *content, uint8_t size);
uint16_t drv_control(QueueHandle handle, uint16_t request, uint16_t parameter);
uint16_t drv_release_rx_buffer(QueueHandle handle, uint8_t buffer);

// First entry whose driver and id both match: index + 1, or 0.
QueueHandle drv_find(DriverFunction driver, uint8_t id);
// First free entry, taken for `driver` and `id`: index + 1, or 0 when the table is full.
QueueHandle drv_take_entry(DriverFunction driver, uint8_t id);

// Sends {0, 0, letter, TASK_SOURCE_INTERRUPT, event} through INTERNAL_ROUTE.
uint16_t task_send_event(uint8_t letter, uint8_t event);

// The circular byte queue behind task input queues; usable for any QueueControl.
uint16_t queue_write(QueueControl *q, const uint8_t *data, uint16_t length);
uint16_t queue_read(QueueControl *q, uint8_t *buffer, uint16_t length);
uint16_t queue_driver(uint8_t id, void *data, uint16_t length, uint8_t call, uint8_t index);

void drv_reset_state();
