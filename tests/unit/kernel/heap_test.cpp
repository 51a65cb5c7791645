/*
 * Checks how the heap counts, zeroes and aligns its bytes, and how it ends the program when they
 * run out. The fixture starts the heap afresh for each test. Death tests make the failing call in
 * a child process, so the exit with code 3 does not end the test run.
 */
#include "firmware_fixture.h"
#include "kernel/heap.h"

#include <cstdint>

namespace {

class HeapTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        heap_init(heap_config_table, heap_area);
    }
};

TEST_F(HeapTest, starts_with_the_configured_size_all_free)
{
    EXPECT_EQ(heap_size(), 9600);
    EXPECT_EQ(heap_free_bytes(), 9600);
    EXPECT_EQ(heap_unused_stack(), 0);
}

TEST_F(HeapTest, allocations_are_zeroed_and_aligned)
{
    auto *a = static_cast<uint8_t *>(heap_alloc(1));
    auto *b = static_cast<uint8_t *>(heap_alloc(4));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % HEAP_ALIGN, 0u);
    // One byte is used, so b moves up to the next multiple of HEAP_ALIGN and the gap is charged to
    // the heap.
    EXPECT_EQ(b - a, HEAP_ALIGN);
    // The first byte, the alignment gap and the second block are all taken.
    EXPECT_EQ(heap_free_bytes(), 9600 - HEAP_ALIGN - 4);
    a[0] = 0xAB;
    auto *c = static_cast<uint8_t *>(heap_alloc(16));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(c[i], 0);
}

TEST_F(HeapTest, without_a_matching_configuration_the_heap_is_empty)
{
    // No entry carries the number of the configuration in use, and the zero pair ends the table.
    const HeapConfig other[] = {{7, 100}, {0, 0}};
    heap_init(other, heap_area);
    EXPECT_EQ(heap_size(), 0);
}

TEST_F(HeapTest, the_last_byte_is_never_handed_out)
{
    // 9600 - 1 = 9599 is the largest request a fresh heap grants.
    heap_alloc(uint16_t(heap_free_bytes() - 1));
    EXPECT_EQ(heap_free_bytes(), 1);
}

using HeapDeathTest = HeapTest;

TEST_F(HeapDeathTest, allocating_exactly_the_free_bytes_is_a_fault)
{
    EXPECT_EXIT(heap_alloc(heap_free_bytes()), ::testing::ExitedWithCode(3),
                "firmware fault: heap exhausted");
}

TEST_F(HeapDeathTest, exhaustion_after_earlier_allocations_is_a_fault)
{
    // Leaves 4600 bytes, too few for the second 5000.
    heap_alloc(5000);
    EXPECT_EXIT(heap_alloc(5000), ::testing::ExitedWithCode(3), "firmware fault: heap exhausted");
}

TEST_F(HeapDeathTest, a_heap_that_was_never_started_is_exhausted)
{
    // Undoes the heap_init that SetUp made.
    firmware_reset_state();
    EXPECT_EXIT(heap_alloc(1), ::testing::ExitedWithCode(3), "firmware fault: heap exhausted");
}

}  // namespace
