/*
 * Checks the driver layer's byte queues and routes through one task, 'x', whose queue holds 12
 * bytes. The fixture rebuilds that task for each test; messages go in through task_send_event or
 * drv_write and come back through drv_read, so both the stored bytes and the returned counts can
 * be compared. No scheduler pass runs here, so queued bytes stay put until a test reads them. The
 * last test covers the network route, which hands its bytes to a registered function instead of a
 * queue.
 */
#include "firmware_fixture.h"
#include "kernel/heap.h"
#include "kernel/task.h"

#include <vector>

namespace {

void idle_task(TaskEntry *) {}

class DrvTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        // The heap must be ready before task_table_build sets up the tables and the queue.
        heap_init(heap_config_table, heap_area);
        // Static storage keeps both arrays valid after SetUp returns, while the tests still use
        // the tables built from them.
        static const TaskConfig config[] = {{"x", idle_task, 12, 0, 0, 0},
                                            {nullptr, nullptr, 0, 0, 0, 0}};
        static const uint8_t lists[] = {CONFIG_NUMBER, 'x', 0, 0};
        task_table_build(config, lists, 1);
        task = task_find('x');
    }
    uint16_t send(uint8_t event) { return task_send_event('x', event); }
    // Shrinks the vector to the count drv_read reports, so an empty queue gives an empty vector
    // and not n zeros.
    std::vector<uint8_t> read(uint16_t n)
    {
        std::vector<uint8_t> buffer(n);
        buffer.resize(drv_read(task->queue_handle, buffer.data(), n));
        return buffer;
    }
    TaskEntry *task = nullptr;
};

TEST_F(DrvTest, a_message_is_taken_whole_when_it_fits_exactly_and_cut_otherwise)
{
    // 12-byte queue: two 5-byte events leave 2 bytes free.
    EXPECT_EQ(send(1), 5);
    EXPECT_EQ(send(2), 5);
    // Going back to idle before a send shows that this send did the waking, not an earlier one.
    task->state = TASK_STATE_IDLE;
    EXPECT_EQ(send(3), 2);
    EXPECT_EQ(task->state, TASK_STATE_SCHEDULED);  // woken although the message was cut
    task->state = TASK_STATE_IDLE;
    EXPECT_EQ(send(4), 0);
    EXPECT_EQ(task->state, TASK_STATE_SCHEDULED);
    // Both whole events come out, then the first two bytes of event 3; event 4 left nothing.
    EXPECT_EQ(read(12), (std::vector<uint8_t>{0, 0, 'x', 1, 1, 0, 0, 'x', 1, 2, 0, 0}));
}

TEST_F(DrvTest, five_free_bytes_take_an_event_whole_and_four_take_four)
{
    // The fifth header byte is the content length: 5 + 2 = 7 bytes stored, 12 - 7 = 5 free.
    const uint8_t seven[7] = {0, 0, 'x', 'y', 2, 0xAA, 0xBB};
    EXPECT_EQ(drv_write(INTERNAL_ROUTE, seven, 7), 7);  // 5 free
    EXPECT_EQ(send(9), 5);
    read(12);
    const uint8_t eight[8] = {0, 0, 'x', 'y', 3, 1, 2, 3};
    EXPECT_EQ(drv_write(INTERNAL_ROUTE, eight, 8), 8);  // 4 free
    EXPECT_EQ(send(9), 4);
}

TEST_F(DrvTest, reads_wrap_around_the_end_of_the_buffer_in_order)
{
    send(1);
    send(2);
    read(10);
    send(3);  // 5 bytes starting at offset 10: wraps after 2
    send(4);
    EXPECT_EQ(read(10), (std::vector<uint8_t>{0, 0, 'x', 1, 3, 0, 0, 'x', 1, 4}));
    // Handles count from 1, hence the - 1. Event 3 filled offsets 10, 11, 0, 1, 2 and event 4
    // filled 3 to 7, so both positions end at 8.
    auto *q = static_cast<QueueControl *>(drv_table[task->queue_handle - 1].input);
    EXPECT_EQ(q->count, 0);
    EXPECT_EQ(q->get, q->put);
}

TEST_F(DrvTest, a_messages_content_is_read_as_far_as_wanted_and_the_rest_dropped)
{
    const uint8_t message[8] = {0, 0, 'x', 'y', 3, 7, 8, 9};
    auto *q = static_cast<QueueControl *>(drv_table[task->queue_handle - 1].input);
    // Size 0 comes with a null buffer, 2 leaves one content byte over, 3 fits exactly, and 5 asks
    // for too much and gets 3.
    for (uint8_t size : {uint8_t(0), uint8_t(2), uint8_t(3), uint8_t(5)}) {
        SCOPED_TRACE(int(size));
        ASSERT_EQ(drv_write(INTERNAL_ROUTE, message, 8), 8);
        EXPECT_EQ(read(5).size(), 5u);
        uint8_t content[5] = {0, 0, 0, 0, 0};
        uint8_t taken = drv_read_content(task->queue_handle, 3, size != 0 ? content : nullptr, size);
        EXPECT_EQ(taken, size < 3 ? size : 3);
        EXPECT_EQ(std::vector<uint8_t>(content, content + taken),
                  std::vector<uint8_t>(message + 5, message + 5 + taken));
        EXPECT_EQ(q->count, 0);  // the next read starts at the next header
    }
}

TEST_F(DrvTest, an_empty_queue_reads_nothing)
{
    EXPECT_TRUE(read(5).empty());
}

TEST_F(DrvTest, messages_that_cannot_be_delivered_are_dropped_without_waking)
{
    task->state = TASK_STATE_IDLE;
    // The second byte names another node. Unlike a write to a full queue, which also returns 0,
    // this one must not wake the task.
    const uint8_t other_node[5] = {0, 1, 'x', 1, 1};
    EXPECT_EQ(drv_write(INTERNAL_ROUTE, other_node, 5), 0);
    EXPECT_EQ(task_send_event('q', 1), 0);  // no such task
    EXPECT_EQ(task->state, TASK_STATE_IDLE);
    EXPECT_TRUE(read(5).empty());
}

TEST_F(DrvTest, a_task_queue_cannot_be_written_through_its_own_handle)
{
    const uint8_t msg[5] = {0, 0, 'x', 1, 1};
    EXPECT_EQ(drv_write(task->queue_handle, msg, 5), 0);
    EXPECT_TRUE(read(5).empty());
    EXPECT_EQ(drv_control(task->queue_handle, 1, 2), 0);
}

TEST_F(DrvTest, handles_that_name_no_open_interface_do_nothing)
{
    uint8_t buffer[5];
    EXPECT_EQ(drv_read(0xFF, buffer, 5), 0);  // a failed queue open leaves 0xFF
    EXPECT_EQ(drv_read(2, buffer, 5), 0);     // the free Ethernet entry
    EXPECT_EQ(drv_write(2, buffer, 5), 0);
    EXPECT_EQ(drv_release_rx_buffer(7, 0), 0);
}

TEST_F(DrvTest, opening_a_second_queue_for_a_letter_fails)
{
    // The table still has its spare entry, so the refusal comes from the letter already having a
    // queue, not from lack of room.
    EXPECT_EQ(drv_open(DRV_TASK_QUEUE, 0, task), 0);
    EXPECT_EQ(drv_open(99, 0, nullptr), 0);
}

}  // namespace

namespace {
std::vector<uint8_t> route_taken;
uint16_t route_writer(const uint8_t *data, uint16_t length)
{
    route_taken.assign(data, data + length);
    return uint16_t(length - 1);  // what the writer says it took is what the caller learns
}
}  // namespace

TEST_F(DrvTest, the_network_route_goes_to_the_registered_writer_until_a_reset)
{
    const uint8_t text[] = {'o', 'k', '\r'};
    route_taken.clear();
    EXPECT_EQ(drv_write(NETWORK_ROUTE, text, sizeof text), 0);  // none registered: dropped
    EXPECT_TRUE(route_taken.empty());
    drv_set_network_route(route_writer);
    EXPECT_EQ(drv_write(NETWORK_ROUTE, text, sizeof text), 2);
    EXPECT_EQ(route_taken, std::vector<uint8_t>(text, text + sizeof text));
    // The reset must forget the writer; clearing route_taken afterwards keeps the earlier bytes
    // from being taken for a new delivery.
    firmware_reset_state();
    route_taken.clear();
    EXPECT_EQ(drv_write(NETWORK_ROUTE, text, sizeof text), 0);
    EXPECT_TRUE(route_taken.empty());
}
