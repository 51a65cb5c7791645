// The firmware heap: a bump allocator over one static area that never frees. Everything
// the firmware keeps (task tables, queues, protocol tables and buffers) is taken from it
// once, at start-up or at a service's first use, so the 9600-byte budget is the device's.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t HEAP_SIZE = 9600;

// Allocation granularity. The device aligns to 4; on a 64-bit host the records that hold
// pointers need 8, so the host heap aligns to the host's pointer alignment.
constexpr uint16_t HEAP_ALIGN = alignof(void *) > 4 ? alignof(void *) : 4;

struct HeapConfig {
    uint8_t config_number;  // 0 ends the table
    uint16_t size;          // heap size in bytes for this configuration
};

extern const HeapConfig heap_config_table[];
extern uint8_t heap_area[];  // at least HEAP_SIZE bytes

// Starts the heap on `area` with the size the table gives for CONFIG_NUMBER (0 without a
// matching entry).
void heap_init(const HeapConfig *table, uint8_t *area);

// Returns `size` zeroed bytes aligned to HEAP_ALIGN. A size that does not fit is a firmware
// fault, so callers never test the result. The top byte of the heap is never handed out.
void *heap_alloc(uint16_t size);

uint16_t heap_size();
uint16_t heap_free_bytes();
// Bytes of untouched stack behind the heap; the simulated device reserves none.
uint16_t heap_unused_stack();

void heap_reset_state();
