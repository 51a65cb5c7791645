// Flash memory model: the device's 512 KB of on-chip flash as an array in host memory.
#pragma once

#include <cstdint>

constexpr uint32_t FLASH_IMAGE_SIZE = 524288;
constexpr uint16_t FLASH_PAGE_SIZE = 256;

extern uint8_t flash_array[FLASH_IMAGE_SIZE];

// Every byte to 0xFF, the erased state.
void flash_array_erase();
// The firmware flash layer's page buffer back to 0xFF (device start-up).
void flash_page_buffer_clear();

void flash_reset_state();
