// Parameter store: the device's settings in two 4 KB flash sectors that alternate as the
// validated set (in force) and the temporary set (new settings on trial).
//
// A flash line can be programmed only once between erasures, so every parameter byte takes
// a whole 16-byte line: byte 0 its value, bytes 1-15 PARAM_FILL. Line 0 of a block holds
// PARAM_MARK when the block is in use, line 1 when its set is validated.
#pragma once

#include <cstdint>

constexpr uint32_t PARAM_BLOCK_1 = 0x7C000;  // sector 26
constexpr uint32_t PARAM_BLOCK_2 = 0x7D000;  // sector 27
constexpr uint32_t PARAM_BLOCK_SIZE = 4096;
constexpr uint32_t PARAM_MARK = 0x55555555;
constexpr uint8_t PARAM_FILL = 0x33;
// Added to a reference: the temporary set instead of the validated one.
constexpr uint16_t PARAM_TEMPORARY = 0x8000;
// Offset of the line of reference 0 in a block; references fill the block from there.
constexpr uint32_t PARAM_DATA_OFFSET = 32;
constexpr uint16_t PARAM_REFERENCES = (PARAM_BLOCK_SIZE - PARAM_DATA_OFFSET) / 16;  // 254

// param_control operations.
constexpr uint8_t PARAM_DELETE_VALID = 1;
constexpr uint8_t PARAM_VALIDATE = 2;
constexpr uint8_t PARAM_DELETE_TEMPORARY = 3;

// 1 if block 1 holds a set in the asked state (validated or temporary), else 2 if block 2
// does, else 0.
uint8_t param_find_block(bool validated);
// Address of block 1 or 2.
uint32_t param_block_address(uint8_t block);

// Writes `length` bytes as the parameters from `reference` on, into the validated or (with
// PARAM_TEMPORARY) the temporary set, creating or moving the set as the store's state
// requires. 0; -1 when the references do not fit into a block.
int16_t param_save(uint16_t reference, const void *data, uint16_t length);
// Reads the parameters from the validated or (with PARAM_TEMPORARY) the temporary set.
// 0; -1 when that set does not exist or the references do not fit into a block.
int16_t param_load(uint16_t reference, void *destination, uint16_t length);
// PARAM_DELETE_VALID, PARAM_VALIDATE or PARAM_DELETE_TEMPORARY: 0; -1 when the set it
// concerns does not exist or the operation is none of the three.
int16_t param_control(uint8_t operation);

// The store keeps no RAM state: everything lives in the flash.
void param_reset_state();
