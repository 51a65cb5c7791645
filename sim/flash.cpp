/*
 * Models the chip's flash as a byte array behind prepare, copy and erase commands, with the
 * firmware's page writer on top. flash_write gathers bytes in a page buffer; each full page passes
 * through run_command to flash_command, which changes the array. A copy or erase needs its sectors
 * prepared first and uses that preparation up. A last, partly filled page reaches the array only
 * through a further flash_write with address 0.
 */
#include "sim/flash.h"

#include "kernel/fault.h"
#include "kernel/task.h"
#include "sim/hw.h"

#include <cstdio>
#include <cstring>

uint8_t flash_array[FLASH_IMAGE_SIZE];
// Aligned because cmd_copy refuses a source address that is not a multiple of 4.
alignas(4) uint8_t flash_page_buffer[FLASH_PAGE_SIZE];
uint32_t flash_page_address;
// One-shot switch: the next flash_read takes its address as a host pointer and clears this again.
bool flash_read_direct;

namespace {
struct FlashModel {
    bool sector_prepared[FLASH_SECTORS];
};
FlashModel model;

constexpr uint32_t SMALL_SECTOR = 4096;
constexpr uint32_t LARGE_SECTOR = 32768;
constexpr uint32_t LARGE_SECTORS_START = 0x8000;   // sector 8
// Fourteen large sectors lie between the small ones: 0x8000 + 14 * 0x8000 = 0x78000.
constexpr uint32_t HIGH_SECTORS_START = 0x78000;   // sector 22

[[noreturn]] void fault_at(const char *what, uintptr_t value)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s 0x%05lx", what, static_cast<unsigned long>(value));
    firmware_fault(text);
}

bool line_erased(const uint8_t *line)
{
    for (int i = 0; i < FLASH_LINE_SIZE; ++i) {
        if (line[i] != 0xFF)
            return false;
    }
    return true;
}

void clear_preparation() { std::memset(model.sector_prepared, 0, sizeof model.sector_prepared); }

void check_clock(uintptr_t khz)
{
    if (khz != FLASH_CLOCK_KHZ)
        fault_at("flash command with a wrong clock (kHz)", khz);
}

uint32_t cmd_prepare(uintptr_t first, uintptr_t last)
{
    if (first > last || last >= FLASH_SECTORS)
        return FLASH_STATUS_SECTOR;
    for (uintptr_t s = first; s <= last; ++s)
        model.sector_prepared[s] = true;
    return FLASH_STATUS_OK;
}

uint32_t cmd_copy(uintptr_t target, uintptr_t source, uintptr_t count, uintptr_t khz)
{
    check_clock(khz);
    if (source % 4 != 0)
        return FLASH_STATUS_SOURCE_ALIGNMENT;
    if (target % 4 != 0)
        return FLASH_STATUS_TARGET_ALIGNMENT;
    // The range is tested before the cast to 32 bits, so a wide value cannot wrap round into the
    // flash.
    uint32_t sector = target < FLASH_IMAGE_SIZE ? flash_sector_of(uint32_t(target)) : FLASH_SECTORS;
    if (sector >= FLASH_SECTORS)
        return FLASH_STATUS_NOT_FLASH;
    if (!model.sector_prepared[sector])
        return FLASH_STATUS_NOT_PREPARED;
    if (count != 256 && count != 512 && count != 1024 && count != 4096)
        return FLASH_STATUS_COUNT;
    // Sector 27 ends 8 KB before the array does, so even 4096 bytes stay inside it.
    const uint8_t *from = reinterpret_cast<const uint8_t *>(source);
    // An erased line takes the new data. A programmed line accepts only an all-0xFF source and
    // stays as it is, which lets a page be completed in several passes as long as each pass fills
    // different lines.
    for (uintptr_t at = 0; at < count; at += FLASH_LINE_SIZE) {
        uint8_t *line = flash_array + target + at;
        if (line_erased(line))
            std::memcpy(line, from + at, FLASH_LINE_SIZE);
        else if (!line_erased(from + at))
            fault_at("flash line programmed twice at", target + at);
    }
    // A completed copy uses up the preparation of all sectors; a copy refused above leaves it in
    // place.
    clear_preparation();
    return FLASH_STATUS_OK;
}

uint32_t cmd_erase(uintptr_t first, uintptr_t last, uintptr_t khz)
{
    check_clock(khz);
    uint32_t status = FLASH_STATUS_OK;
    for (uintptr_t s = first; s <= last; ++s) {
        if (s >= FLASH_SECTORS) {
            status = FLASH_STATUS_SECTOR;
            break;
        }
        // Sectors before the failing one are already erased by now and stay so.
        if (!model.sector_prepared[s]) {
            status = FLASH_STATUS_NOT_PREPARED;
            break;
        }
        std::memset(flash_array + flash_sector_address(uint32_t(s)), 0xFF,
                    flash_sector_size(uint32_t(s)));
    }
    clear_preparation();
    return status;
}

void run_command(uintptr_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4,
                 uintptr_t *status)
{
    const uintptr_t command[5] = {code, p1, p2, p3, p4};
    uintptr_t result[3] = {};
    // On the chip, flash cannot be read while it is being programmed or erased, so no interrupt
    // may run during a command.
    irq_disable();
    flash_command(command, result);
    irq_enable();
    *status = result[0];
}
}  // namespace

// Address 0x12345 gives (0x12345 - 0x8000) / 0x8000 + 8 = 9. There is no upper limit here:
// addresses past the last sector give larger numbers, which the commands refuse.
uint32_t flash_sector_of(uint32_t address)
{
    if (address < LARGE_SECTORS_START)
        return address / SMALL_SECTOR;
    if (address < HIGH_SECTORS_START)
        return (address - LARGE_SECTORS_START) / LARGE_SECTOR + 8;
    return (address - HIGH_SECTORS_START) / SMALL_SECTOR + 22;
}

// Inverse of flash_sector_of for sector starts: sector 9 gives 0x10000, sector 23 gives 0x79000.
uint32_t flash_sector_address(uint32_t sector)
{
    if (sector < 8)
        return sector * SMALL_SECTOR;
    if (sector < 22)
        return LARGE_SECTORS_START + (sector - 8) * LARGE_SECTOR;
    return HIGH_SECTORS_START + (sector - 22) * SMALL_SECTOR;
}

uint32_t flash_sector_size(uint32_t sector)
{
    return sector >= 8 && sector < 22 ? LARGE_SECTOR : SMALL_SECTOR;
}

void flash_command(const uintptr_t command[5], uintptr_t result[3])
{
    // Code that runs on after a reset request (the chip would not run it) writes nothing.
    if (hw_reset_pending()) {
        // Callers see an ordinary failure status, so flash_program_page returns false.
        result[0] = FLASH_STATUS_BUSY;
        return;
    }
    switch (command[0]) {
    case FLASH_CMD_PREPARE:
        result[0] = cmd_prepare(command[1], command[2]);
        return;
    case FLASH_CMD_COPY:
        result[0] = cmd_copy(command[1], command[2], command[3], command[4]);
        return;
    case FLASH_CMD_ERASE:
        result[0] = cmd_erase(command[1], command[2], command[3]);
        return;
    default:
        fault_at("unknown flash command", command[0]);
    }
}

bool flash_program_page(uint32_t page)
{
    uint32_t sector = flash_sector_of(page);
    uintptr_t status = 0;
    run_command(FLASH_CMD_PREPARE, sector, sector, 0, 0, &status);
    if (status != FLASH_STATUS_OK)
        return false;
    run_command(FLASH_CMD_COPY, page, reinterpret_cast<uintptr_t>(flash_page_buffer),
                FLASH_PAGE_SIZE, FLASH_CLOCK_KHZ, &status);
    return status == FLASH_STATUS_OK;
}

// Programs the buffer, then starts collecting the following page.
static void program_and_advance()
{
    flash_program_page(flash_page_address);
    // Bytes the next page never receives stay 0xFF, and lines made up only of those leave the
    // flash unchanged.
    flash_page_buffer_clear();
    flash_page_address += FLASH_PAGE_SIZE;
}

uint32_t flash_write(uint32_t address, const void *data, uint32_t length)
{
    // Address 0 means flush: the collected page is programmed, and data and length are ignored.
    if (address == 0) {
        program_and_advance();
        return 0;
    }
    // The buffer is not cleared here, so bytes from an unfinished page would end up in another
    // one; flush before moving elsewhere.
    flash_page_address = address & ~uint32_t(FLASH_PAGE_SIZE - 1);
    uint32_t offset = address % FLASH_PAGE_SIZE;
    const uint8_t *from = static_cast<const uint8_t *>(data);
    while (length > 0) {
        // With 2 bytes left in the page and 10 to write, 2 complete this page and 8 start the
        // next.
        uint32_t n = FLASH_PAGE_SIZE - offset < length ? FLASH_PAGE_SIZE - offset : length;
        std::memcpy(flash_page_buffer + offset, from, n);
        from += n;
        length -= n;
        offset += n;
        if (offset == FLASH_PAGE_SIZE) {
            program_and_advance();
            offset = 0;
        }
    }
    return 0;
}

// Whole sectors are erased, however short the range: one byte at 0x8000 clears 32 KB.
uint32_t flash_erase(uint32_t address, uint32_t length)
{
    if (length == 0)
        return 0;
    uint32_t first = flash_sector_of(address);
    // Uses the last byte, not the end: 0x8000 bytes from 0x8000 end at 0xFFFF, so sector 9 is
    // spared.
    uint32_t last = flash_sector_of(address + length - 1);
    uintptr_t status = 0;
    run_command(FLASH_CMD_PREPARE, first, last, 0, 0, &status);
    if (status != FLASH_STATUS_OK)
        return 0;
    run_command(FLASH_CMD_ERASE, first, last, FLASH_CLOCK_KHZ, 0, &status);
    return 0;
}

void flash_read(uintptr_t address, void *destination, uint32_t length)
{
    if (flash_read_direct) {
        flash_read_direct = false;
        std::memcpy(destination, reinterpret_cast<const void *>(address), length);
        return;
    }
    // Written as a subtraction because address + length could overflow and pass the test.
    if (address > FLASH_IMAGE_SIZE || length > FLASH_IMAGE_SIZE - address)
        fault_at("flash read outside the flash at", address);
    std::memcpy(destination, flash_array + address, length);
}

void flash_array_erase() { std::memset(flash_array, 0xFF, sizeof flash_array); }

void flash_page_buffer_clear() { std::memset(flash_page_buffer, 0xFF, sizeof flash_page_buffer); }

void flash_reset_state()
{
    flash_array_erase();
    flash_page_buffer_clear();
    flash_page_address = 0;
    flash_read_direct = false;
    model = FlashModel{};
}
