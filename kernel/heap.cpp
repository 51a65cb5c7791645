/*
 * Serves zeroed memory from one area by moving a fill mark upwards; heap_init must run before the
 * first heap_alloc, which faults while the start is null.
 */
#include "kernel/heap.h"

#include "kernel/fault.h"
#include "kernel/task.h"

#include <cstring>

const HeapConfig heap_config_table[] = {
    {CONFIG_NUMBER, HEAP_SIZE},
    {0, 0},
};

alignas(16) uint8_t heap_area[HEAP_SIZE];

namespace {
struct HeapState {
    uint8_t *start;
    uint8_t *end;
    uint16_t used;  // bytes taken, alignment gaps included
};
HeapState heap;
}  // namespace

void heap_reset_state() { heap = HeapState{}; }

void heap_init(const HeapConfig *table, uint8_t *area)
{
    heap.used = 0;
    heap.start = area;
    heap.end = area;
    // The last matching entry wins; with none, the capacity stays 0 and the first heap_alloc
    // faults.
    for (const HeapConfig *c = table; c->config_number != 0; ++c) {
        if (c->config_number == CONFIG_NUMBER)
            heap.end = area + c->size;
    }
}

void *heap_alloc(uint16_t size)
{
    // Offsets, not pointers, so that the bounds test cannot overflow.
    size_t capacity = size_t(heap.end - heap.start);
    size_t offset = (size_t(heap.used) + HEAP_ALIGN - 1) & ~size_t(HEAP_ALIGN - 1);
    // Testing offset first keeps the subtraction from wrapping. With capacity 9600 and offset
    // 9592, 7 bytes fit and 8 fault.
    if (heap.start == nullptr || offset >= capacity || size >= capacity - offset)
        firmware_fault("heap exhausted (heap_alloc)");
    uint8_t *p = heap.start + offset;
    std::memset(p, 0, size);
    heap.used = uint16_t(offset + size);
    return p;
}

uint16_t heap_size() { return uint16_t(heap.end - heap.start); }

// Ignores the next alignment gap, so a request for this many bytes faults.
uint16_t heap_free_bytes() { return uint16_t(heap.end - heap.start - heap.used); }

uint16_t heap_unused_stack() { return 0; }
