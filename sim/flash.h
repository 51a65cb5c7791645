// On-chip flash: the model of the chip's 512 KB flash and its programming commands, and the
// firmware's flash layer on top of them (page-buffered writing, sector erase, reading).
//
// The chip programs whole 256-byte pages into erased 16-byte lines and erases whole
// sectors. The model enforces the line rule: programming a line that already holds data
// with other data is a firmware fault, as is a command code or clock the chip does not
// accept.
#pragma once

#include <cstdint>

constexpr uint32_t FLASH_IMAGE_SIZE = 524288;
constexpr uint16_t FLASH_PAGE_SIZE = 256;
constexpr uint16_t FLASH_LINE_SIZE = 16;
constexpr uint8_t FLASH_SECTORS = 28;
constexpr uint32_t FLASH_CLOCK_KHZ = 72000;

// Command codes of the chip's programming interface.
constexpr uint32_t FLASH_CMD_PREPARE = 50;  // first sector, last sector
constexpr uint32_t FLASH_CMD_COPY = 51;     // flash address, source address, count, clock
constexpr uint32_t FLASH_CMD_ERASE = 52;    // first sector, last sector, clock

// Status codes in result word 0.
constexpr uint32_t FLASH_STATUS_OK = 0;
constexpr uint32_t FLASH_STATUS_SOURCE_ALIGNMENT = 2;
constexpr uint32_t FLASH_STATUS_TARGET_ALIGNMENT = 3;
constexpr uint32_t FLASH_STATUS_NOT_FLASH = 5;
constexpr uint32_t FLASH_STATUS_COUNT = 6;
constexpr uint32_t FLASH_STATUS_SECTOR = 7;
constexpr uint32_t FLASH_STATUS_NOT_PREPARED = 9;
constexpr uint32_t FLASH_STATUS_BUSY = 11;

// Flash address 0 is the first byte; erased bytes read 0xFF.
extern uint8_t flash_array[FLASH_IMAGE_SIZE];

// The firmware flash layer's page buffer and the page it collects data for.
extern uint8_t flash_page_buffer[FLASH_PAGE_SIZE];
extern uint32_t flash_page_address;
// One-shot: the next flash_read takes its address as a host address (content that lives
// in program memory, not in flash) and clears the flag.
extern bool flash_read_direct;

// Sector map: 4 KB sectors 0-7 and 22-27, 32 KB sectors 8-21. Addresses from 0x7E000 up
// belong to no sector (flash_sector_of gives a number above 27 for them).
uint32_t flash_sector_of(uint32_t address);
uint32_t flash_sector_address(uint32_t sector);
uint32_t flash_sector_size(uint32_t sector);

// One command of the chip's programming interface. Words are wide enough for a host
// address, because the copy command's source is the firmware's own RAM. Called only
// inside irq_disable/irq_enable.
void flash_command(const uintptr_t command[5], uintptr_t result[3]);

// Collects data in the page buffer and programs each page as it fills up. Address 0 flushes:
// the buffer is programmed at flash_page_address whatever it holds. The buffer is not
// flushed when a write names another page: callers flush before they move on. Returns 0;
// programming failures are not reported.
uint32_t flash_write(uint32_t address, const void *data, uint32_t length);
// Erases every sector that [address, address + length - 1] touches; length 0 does nothing.
uint32_t flash_erase(uint32_t address, uint32_t length);
// Copies from the flash (or, after flash_read_direct, from host memory). A flash range
// outside the array is a firmware fault.
void flash_read(uintptr_t address, void *destination, uint32_t length);
// Prepares the sector of `page` and copies the page buffer into it; false on a failed
// command.
bool flash_program_page(uint32_t page);

// Every byte to 0xFF, the erased state.
void flash_array_erase();
// The page buffer back to 0xFF (device start-up).
void flash_page_buffer_clear();

// Erased flash, erased page buffer at page 0, no sector prepared, direct read off.
void flash_reset_state();
