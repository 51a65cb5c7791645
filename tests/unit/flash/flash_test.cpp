// Flash model and the firmware's flash layer: sector map, programming commands and their
// status codes, the line rule, the page buffer, erase and read.
#include "firmware_fixture.h"

#include "kernel/task.h"
#include "sim/flash.h"
#include "sim/hw.h"

#include <cstring>

namespace {

// Shared by the tests below. command() packs a raw flash command and hands back its status, copy()
// builds a copy command on top of it, and erased() tells whether a range still reads 0xFF. None of
// them prepares a sector, so a test issues FLASH_CMD_PREPARE itself before a copy or erase command
// that is meant to succeed.
class FlashTest : public FirmwareTest {
protected:
    uintptr_t command(uintptr_t code, uintptr_t p1 = 0, uintptr_t p2 = 0, uintptr_t p3 = 0,
                      uintptr_t p4 = 0)
    {
        const uintptr_t cmd[5] = {code, p1, p2, p3, p4};
        // The status slot starts at 99, so a command that stored no status would return 99 and not
        // a plausible zero.
        uintptr_t result[3] = {99, 0, 0};
        flash_command(cmd, result);
        return result[0];
    }
    // Passes the source as a host address and always the right clock; a test that needs a wrong
    // clock goes through command() directly.
    uintptr_t copy(uintptr_t target, const uint8_t *source, uintptr_t count)
    {
        return command(FLASH_CMD_COPY, target, reinterpret_cast<uintptr_t>(source), count,
                       FLASH_CLOCK_KHZ);
    }
    // The range is half open: `to` itself is not looked at, and an empty range counts as erased.
    // The caller keeps `to` within the array.
    static bool erased(uint32_t from, uint32_t to)
    {
        for (uint32_t a = from; a < to; ++a)
            if (flash_array[a] != 0xFF)
                return false;
        return true;
    }
    // Word aligned so that page + 0 is a valid copy source and page + 2 a misaligned one. It has
    // no initial value, so a test fills it before relying on its content.
    alignas(4) uint8_t page[4096];
};

TEST_F(FlashTest, reset_leaves_the_flash_and_the_page_buffer_erased)
{
    EXPECT_TRUE(erased(0, FLASH_IMAGE_SIZE));
    for (uint8_t b : flash_page_buffer)
        EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(flash_page_address, 0u);
    EXPECT_FALSE(flash_read_direct);
}

TEST_F(FlashTest, sector_map_at_its_borders)
{
    struct Case {
        uint32_t address, sector;
    };
    // Pairs of addresses stand on both sides of a border. Sectors 0-7 are 4 KB, 8-21 are 32 KB and
    // 22-27 are 4 KB again; 0x50000 gives 8 + (0x50000 - 0x8000) / 0x8000 = 17. The last row lies
    // past sector 27 and yields 28, one more than a usable number.
    const Case cases[] = {{0x00000, 0},  {0x00FFF, 0},  {0x01000, 1},  {0x07FFF, 7},
                          {0x08000, 8},  {0x0FFFF, 8},  {0x10000, 9},  {0x50000, 17},
                          {0x77FFF, 21}, {0x78000, 22}, {0x7BFFF, 25}, {0x7C000, 26},
                          {0x7CFFF, 26}, {0x7D000, 27}, {0x7DFFF, 27}, {0x7E000, 28}};
    for (const Case &c : cases) {
        EXPECT_EQ(flash_sector_of(c.address), c.sector) << std::hex << c.address;
    }
    // The inverse covers the whole 0x00000-0x7DFFF range without gaps.
    uint32_t next = 0;
    // `next` adds up the sizes, so each sector must start where the one before it ended, and both
    // its first and last byte must map back to it. The sum is 8 * 4 KB + 14 * 32 KB + 6 * 4 KB =
    // 0x7E000.
    for (uint32_t s = 0; s < FLASH_SECTORS; ++s) {
        EXPECT_EQ(flash_sector_address(s), next) << s;
        EXPECT_EQ(flash_sector_of(next), s);
        EXPECT_EQ(flash_sector_of(next + flash_sector_size(s) - 1), s);
        next += flash_sector_size(s);
    }
    EXPECT_EQ(next, 0x7E000u);
    EXPECT_EQ(flash_sector_size(7), 4096u);
    EXPECT_EQ(flash_sector_size(8), 32768u);
    EXPECT_EQ(flash_sector_size(21), 32768u);
    EXPECT_EQ(flash_sector_size(22), 4096u);
}

TEST_F(FlashTest, prepare_checks_its_sector_range)
{
    EXPECT_EQ(command(FLASH_CMD_PREPARE, 0, 27), FLASH_STATUS_OK);
    // A first sector above the last one is refused even though both numbers exist.
    EXPECT_EQ(command(FLASH_CMD_PREPARE, 5, 4), FLASH_STATUS_SECTOR);
    EXPECT_EQ(command(FLASH_CMD_PREPARE, 27, 28), FLASH_STATUS_SECTOR);
}

TEST_F(FlashTest, copy_status_codes_in_their_order)
{
    std::memset(page, 0x5A, sizeof page);
    struct Case {
        const char *what;
        uintptr_t target;
        uintptr_t source_offset;
        uintptr_t count;
        bool prepare;
        uintptr_t status;
    };
    // The first row breaks four conditions at once (source, target, count, preparation) and must
    // report the source. Each later row breaks just one, so its status can come from nothing else.
    const Case cases[] = {
        {"source misaligned before everything", 0x50002, 2, 100, false, FLASH_STATUS_SOURCE_ALIGNMENT},
        {"target misaligned", 0x50002, 0, 256, true, FLASH_STATUS_TARGET_ALIGNMENT},
        {"no sector above 27", 0x7E000, 0, 256, true, FLASH_STATUS_NOT_FLASH},
        {"outside the array", 0x80000, 0, 256, true, FLASH_STATUS_NOT_FLASH},
        {"sector not prepared", 0x50000, 0, 256, false, FLASH_STATUS_NOT_PREPARED},
        {"count 100", 0x50000, 0, 100, true, FLASH_STATUS_COUNT},
        {"count 2048", 0x50000, 0, 2048, true, FLASH_STATUS_COUNT},
    };
    for (const Case &c : cases) {
        if (c.prepare)
            command(FLASH_CMD_PREPARE, 0, 27);
        EXPECT_EQ(copy(c.target, page + c.source_offset, c.count), c.status) << c.what;
        // First sector 1 and last sector 0 select no sector to erase. Without this step the marks
        // set for the 0x80000 row could still cover sector 17 in the row that expects an
        // unprepared sector.
        command(FLASH_CMD_ERASE, 1, 0, FLASH_CLOCK_KHZ);  // clears every preparation mark
    }
    EXPECT_TRUE(erased(0, FLASH_IMAGE_SIZE)) << "a refused copy changes nothing";
}

TEST_F(FlashTest, copy_programs_every_allowed_count_and_clears_the_preparation)
{
    // Steps of 7 keep neighbouring bytes different, so no 16-byte line is all 0xFF and none is
    // passed over as erased.
    for (uint32_t i = 0; i < sizeof page; ++i)
        page[i] = uint8_t(i * 7 + 1);
    // The targets are 0x10000, 0x12000, 0x14000 and 0x16000, all in sector 9. The 8 KB spacing
    // leaves room after the largest copy for the check that the next byte is still erased.
    uint32_t target = 0x10000;
    for (uintptr_t count : {256u, 512u, 1024u, 4096u}) {
        command(FLASH_CMD_PREPARE, flash_sector_of(target), flash_sector_of(target));
        ASSERT_EQ(copy(target, page, count), FLASH_STATUS_OK) << count;
        EXPECT_EQ(std::memcmp(flash_array + target, page, count), 0) << count;
        EXPECT_EQ(flash_array[target + count], 0xFF) << count;
        // This refused copy aims at the next round's target, so it must leave that place
        // unprogrammed.
        EXPECT_EQ(copy(target + 8192, page, count), FLASH_STATUS_NOT_PREPARED)
            << "every copy consumes the preparation";
        target += 8192;
    }
}

// A 16-byte source line that is all 0xFF is skipped, which lets a page be programmed in several
// passes as long as each pass brings different lines.
TEST_F(FlashTest, an_erased_source_line_leaves_a_programmed_line_alone)
{
    std::memset(page, 0xFF, 256);
    std::memset(page, 0x11, 16);
    command(FLASH_CMD_PREPARE, 17, 17);
    ASSERT_EQ(copy(0x50000, page, 256), FLASH_STATUS_OK);
    std::memset(page, 0xFF, 256);
    std::memset(page + 16, 0x22, 16);  // line 0 erased in the source, line 1 new
    // The first copy used up the mark on sector 17, so the sector has to be prepared again.
    command(FLASH_CMD_PREPARE, 17, 17);
    EXPECT_EQ(copy(0x50000, page, 256), FLASH_STATUS_OK);
    EXPECT_EQ(flash_array[0x50000], 0x11);
    EXPECT_EQ(flash_array[0x5000F], 0x11);
    EXPECT_EQ(flash_array[0x50010], 0x22);
    EXPECT_TRUE(erased(0x50020, 0x50100));
}

using FlashDeathTest = FlashTest;

// The alias reuses the fixture under a suite name ending in DeathTest, which GoogleTest runs ahead
// of the other suites.
TEST_F(FlashDeathTest, programming_a_line_twice_stops_the_simulation)
{
    std::memset(page, 0x11, 256);
    command(FLASH_CMD_PREPARE, 17, 17);
    ASSERT_EQ(copy(0x50000, page, 256), FLASH_STATUS_OK);
    std::memset(page, 0xFF, 256);
    page[0x35] = 0x11;  // the same value still programs the line a second time
    command(FLASH_CMD_PREPARE, 17, 17);
    // The statement runs in a child process, so the stop does not end the test run; the text is
    // matched against the child's stderr.
    EXPECT_EXIT(copy(0x50000, page, 256), ::testing::ExitedWithCode(3),
                "firmware fault: flash line programmed twice at 0x50030");
}

TEST_F(FlashDeathTest, a_wrong_clock_or_an_unknown_command_stops_the_simulation)
{
    command(FLASH_CMD_PREPARE, 17, 17);
    // 12000 kHz is 0x2EE0, the value the message has to show.
    EXPECT_EXIT(command(FLASH_CMD_COPY, 0x50000, reinterpret_cast<uintptr_t>(page), 256, 12000),
                ::testing::ExitedWithCode(3), "firmware fault: .*clock.*0x02ee0");
    // The copy above ran in a child, so sector 17 is still prepared here and only the clock is
    // wrong.
    EXPECT_EXIT(command(FLASH_CMD_ERASE, 17, 17, 0), ::testing::ExitedWithCode(3),
                "firmware fault: .*clock");
    EXPECT_EXIT(command(53), ::testing::ExitedWithCode(3),
                "firmware fault: unknown flash command 0x00035");
}

TEST_F(FlashTest, erase_needs_every_sector_prepared)
{
    // Zeros poked straight into the array make an erase visible, since untouched flash already
    // reads 0xFF.
    flash_array[0x7C000] = 0;
    flash_array[0x7D000] = 0;
    command(FLASH_CMD_PREPARE, 26, 26);
    // Sectors are handled in rising order and the first bad one ends the command, so an error
    // status does not mean that nothing was erased.
    EXPECT_EQ(command(FLASH_CMD_ERASE, 26, 27, FLASH_CLOCK_KHZ), FLASH_STATUS_NOT_PREPARED);
    EXPECT_EQ(flash_array[0x7C000], 0xFF) << "sectors before the unprepared one are erased";
    EXPECT_EQ(flash_array[0x7D000], 0);
    command(FLASH_CMD_PREPARE, 27, 27);
    // The same holds for a sector number out of range: 27 is erased before 28 is refused.
    EXPECT_EQ(command(FLASH_CMD_ERASE, 27, 28, FLASH_CLOCK_KHZ), FLASH_STATUS_SECTOR);
    EXPECT_EQ(flash_array[0x7D000], 0xFF);
}

TEST_F(FlashTest, flash_erase_takes_every_sector_the_range_touches)
{
    struct Case {
        uint32_t address, length;
        uint32_t erased_from, erased_to;  // what must be erased, the rest must survive
    };
    // The range is widened to whole sectors. 0x77FFF with length 2 touches 0x77FFF and 0x78000, so
    // it takes sector 21 from 0x70000 and sector 22 up to 0x79000.
    const Case cases[] = {
        {0x7C000, 4096, 0x7C000, 0x7D000},  // only sector 26
        {0x7CFFF, 2, 0x7C000, 0x7E000},     // crosses into sector 27
        {0x51000, 5, 0x50000, 0x58000},     // inside a 32 KB sector: all of it
        {0x77FFF, 2, 0x70000, 0x79000},     // 32 KB sector 21 and 4 KB sector 22
        {0x60000, 0, 0, 0},                 // nothing
    };
    for (const Case &c : cases) {
        std::memset(flash_array, 0, FLASH_IMAGE_SIZE);
        EXPECT_EQ(flash_erase(c.address, c.length), 0u);
        // One byte in 512 is enough to see every sector, as the smallest one gets 8 samples.
        for (uint32_t a = 0; a < FLASH_IMAGE_SIZE; a += 512) {
            bool inside = a >= c.erased_from && a < c.erased_to;
            EXPECT_EQ(flash_array[a], inside ? 0xFF : 0x00) << std::hex << c.address << " at " << a;
        }
    }
    std::memset(flash_array, 0, FLASH_IMAGE_SIZE);
    // The last byte asked for is 0x7EFFF, in sector 28. Unlike the raw erase command above,
    // flash_erase prepares the whole range first, so a bad end leaves the good sectors alone.
    flash_erase(0x7D000, 0x2000);  // reaches past sector 27: the prepare fails, nothing erased
    EXPECT_EQ(flash_array[0x7D000], 0);
    // The interrupt nesting must be balanced on the failing path too.
    EXPECT_EQ(irq_nesting_level(), 0);
}

TEST_F(FlashTest, after_a_reset_request_nothing_is_programmed_or_erased)
{
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    flash_write(0x50000, ten, sizeof ten);
    // A null source with count 0 is the flush. It has to come before the reset request, or the ten
    // bytes would never reach the flash.
    flash_write(0, nullptr, 0);
    hw_reset_request();
    // Sector 10 is a valid number, so the refusal comes from the pending reset alone.
    EXPECT_EQ(command(FLASH_CMD_PREPARE, 10, 10), FLASH_STATUS_BUSY);
    flash_write(0x50100, ten, sizeof ten);
    flash_write(0, nullptr, 0);
    flash_erase(0x50000, 0x100);
    EXPECT_EQ(std::memcmp(flash_array + 0x50000, ten, 10), 0);
    EXPECT_TRUE(erased(0x50100, 0x50200));
}

TEST_F(FlashTest, page_buffer_fills_with_several_passes_of_one_page)
{
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    flash_write(0x50005, ten, sizeof ten);
    EXPECT_TRUE(erased(0x50000, 0x50100)) << "nothing is programmed before the flush";
    flash_write(0, nullptr, 0);
    EXPECT_EQ(std::memcmp(flash_array + 0x50005, ten, 10), 0);
    EXPECT_TRUE(erased(0x50000, 0x50005));
    EXPECT_TRUE(erased(0x5000F, 0x50200));
    EXPECT_EQ(flash_page_address, 0x50100u) << "a flush moves on to the next page";

    uint8_t sixteen[16];
    std::memset(sixteen, 0x77, sizeof sixteen);
    flash_write(0x50010, sixteen, sizeof sixteen);
    flash_write(0, nullptr, 0);  // line 0 is programmed already but left as it is
    EXPECT_EQ(std::memcmp(flash_array + 0x50010, sixteen, 16), 0);
    EXPECT_EQ(std::memcmp(flash_array + 0x50005, ten, 10), 0);
}

TEST_F(FlashTest, a_write_that_fills_a_page_programs_it_and_continues_in_the_next)
{
    uint8_t data[300];
    for (int i = 0; i < 300; ++i)
        data[i] = uint8_t(i);
    // 128 bytes fill the page up to 0x60100. The other 172 wait at buffer offsets 0-171, so
    // data[299] sits at 171.
    flash_write(0x60080, data, sizeof data);
    EXPECT_EQ(std::memcmp(flash_array + 0x60080, data, 128), 0) << "first page programmed";
    EXPECT_TRUE(erased(0x60100, 0x60200)) << "the rest waits in the buffer";
    EXPECT_EQ(flash_page_address, 0x60100u);
    EXPECT_EQ(flash_page_buffer[171], data[299]);
    flash_write(0, nullptr, 0);
    EXPECT_EQ(std::memcmp(flash_array + 0x60080, data, sizeof data), 0);
}

TEST_F(FlashTest, bytes_waiting_for_one_page_are_carried_into_the_next_named_page)
{
    const uint8_t a[2] = {0xA1, 0xA2};
    const uint8_t b[2] = {0xB1, 0xB2};
    flash_write(0x50004, a, 2);
    // Naming another page changes the page address but does not flush or clear the buffer. The
    // first two bytes keep their offset 4 and end up at 0x50200 + 4.
    flash_write(0x50220, b, 2);  // another page, no flush in between
    flash_write(0, nullptr, 0);
    EXPECT_TRUE(erased(0x50000, 0x50100)) << "page X never receives its bytes";
    EXPECT_EQ(flash_array[0x50204], 0xA1);
    EXPECT_EQ(flash_array[0x50205], 0xA2);
    EXPECT_EQ(flash_array[0x50220], 0xB1);
}

TEST_F(FlashTest, read_copies_from_the_flash_or_once_from_host_memory)
{
    flash_array[0x40000] = 0x42;
    uint8_t out[4] = {};
    flash_read(0x40000, out, 1);
    EXPECT_EQ(out[0], 0x42);

    static const uint8_t program_memory[4] = {'p', 'a', 'g', 'e'};
    // With the flag set, the next read takes its address as a host pointer and not as a flash
    // offset.
    flash_read_direct = true;
    flash_read(reinterpret_cast<uintptr_t>(program_memory), out, 4);
    EXPECT_EQ(std::memcmp(out, "page", 4), 0);
    EXPECT_FALSE(flash_read_direct) << "the flag is one-shot";
    flash_read(0x40000, out, 1);
    EXPECT_EQ(out[0], 0x42);
}

TEST_F(FlashDeathTest, a_read_outside_the_flash_is_a_fault)
{
    uint8_t out[16];
    // The last 16 bytes, 0x7FFF0-0x7FFFF, are still readable; starting one byte later runs one
    // byte past the end.
    flash_read(FLASH_IMAGE_SIZE - 16, out, 16);
    EXPECT_EXIT(flash_read(FLASH_IMAGE_SIZE - 15, out, 16), ::testing::ExitedWithCode(3),
                "firmware fault: flash read outside");
}

}  // namespace
