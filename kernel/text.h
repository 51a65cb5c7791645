// Memory and text operations, number formatters and parsers, and the debug output that
// every layer uses. Formatters do not check the destination's size: callers give at least
// 11 bytes for a decimal number and 2 * n + 3 for a hexadecimal one of n bytes.
#pragma once

#include <cstdint>

#include "kernel/drv.h"

constexpr uint8_t FMT_TWO_DIGITS = 0x02;     // decimal: 0..9 get one leading '0'
constexpr uint8_t FMT_NO_TERMINATOR = 0x40;  // no terminating zero
constexpr uint8_t FMT_HEX_PREFIX = 0x80;     // hexadecimal: "0x" first

// Handle that receives debug text; NETWORK_ROUTE at start. The menu switches it.
extern QueueHandle debug_handle;

void *mem_fill(void *destination, uint8_t value, uint32_t count);
void *mem_copy(void *destination, const void *source, uint32_t count);
// 0 when equal, 1 otherwise.
uint8_t mem_differs(const void *a, const void *b, uint32_t count);
uint8_t text_differs(const char *a, const char *b);
// Pointer to the byte after the copied terminating zero.
char *text_copy(char *destination, const char *source);
uint16_t text_length(const char *text);

// Returns the terminating zero it wrote (FMT_NO_TERMINATOR: the byte after the last digit).
// A null destination sends the text to debug_print and returns null.
char *text_format_decimal(uint32_t value, uint8_t flags, char *destination);
// Low three flag bits: byte count 1..4. Returns the byte after the terminating zero
// (FMT_NO_TERMINATOR: after the last digit) -- one further than the decimal formatter.
char *text_format_hex(uint32_t value, uint8_t flags, char *destination);
uint32_t text_parse_hex(const char *text);
uint32_t text_parse_decimal(const char *text);

uint16_t debug_write(const char *text, QueueHandle handle);
uint16_t debug_print(const char *text);
void debug_print_hex(uint32_t value, uint8_t flags);

void text_reset_state();
