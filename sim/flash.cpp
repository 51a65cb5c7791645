#include "sim/flash.h"

#include <cstring>

uint8_t flash_array[FLASH_IMAGE_SIZE];

namespace {
uint8_t flash_page_buffer[FLASH_PAGE_SIZE];
}

void flash_array_erase() { std::memset(flash_array, 0xFF, sizeof flash_array); }

void flash_page_buffer_clear() { std::memset(flash_page_buffer, 0xFF, sizeof flash_page_buffer); }

void flash_reset_state()
{
    std::memset(flash_array, 0, sizeof flash_array);
    std::memset(flash_page_buffer, 0, sizeof flash_page_buffer);
}
