// Flash file system: names and addresses, headers, the streaming write with its erase
// rules, close, read, file_next and erase.
#include "firmware_fixture.h"

#include "kernel/bytes.h"
#include "kernel/file.h"
#include "kernel/param.h"
#include "sim/flash.h"

#include <cstring>
#include <vector>

namespace {

// A file is a 5-byte header, the length as four little-endian bytes and one attribute byte,
// followed by its data. Names '0' to '4' start 32 KB blocks and '6' to 'n' start 4 KB blocks in
// the same area, 0x50000 up to 0x7C000, so names can overlap. Many tests here are about which of
// two overlapping files counts.
class FileTest : public FirmwareTest {
protected:
    // Writes straight into the flash image, past the file functions and their erase rules, to
    // build states that a normal store would refuse or not produce.
    static void put_header(uint32_t address, uint32_t length, uint8_t attribute)
    {
        put_le32(flash_array + address, length);
        flash_array[address + 4] = attribute;
    }
    // The i >> 8 term keeps pages apart: 256 * 13 is a multiple of 256, so without it each page
    // would repeat the one before, and data stored at the wrong page would go unnoticed.
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = uint8_t(seed + i * 13 + (i >> 8));
        return v;
    }
    // A whole file written in upload-sized pieces and closed.
    static uint32_t store(char name, const std::vector<uint8_t> &data, uint8_t attribute = 6,
                          size_t piece = 1400)
    {
        // Results of the single writes are ignored; a refused store shows in the value of
        // file_close, which is the stored length or 0.
        const char n[2] = {name, 0};
        uint32_t at = file_address(n);
        for (size_t done = 0; done < data.size(); done += piece)
            file_write(at, data.data() + done, uint32_t(std::min(piece, data.size() - done)),
                       file_is_small(n) ? 1 : 0);
        return file_close(at, &attribute);
    }
    static std::vector<uint8_t> read_all(uint32_t at)
    {
        // Sized from the header, so an absent file gives an empty vector and not an error.
        std::vector<uint8_t> v(file_length(at));
        EXPECT_EQ(file_read(at, 0, v.data(), uint32_t(v.size())), v.size());
        return v;
    }
    static bool erased(uint32_t from, uint32_t to)
    {
        // Erased flash reads 0xFF. The end is exclusive, and an empty range counts as erased.
        for (uint32_t a = from; a < to; ++a)
            if (flash_array[a] != 0xFF)
                return false;
        return true;
    }
};

TEST_F(FileTest, names_give_their_index_and_address)
{
    struct Case {
        const char *name;
        uint8_t index;
        uint32_t address;
        bool small;
    };
    // The index runs through 0-9, A-Z and a-z. Large addresses are 0x50000 + index * 0x8000, held
    // at 0x70000 for '5'; small ones are 0x50000 + (index - 6) * 0x1000, held at 0x7B000 from 'n'
    // on. 'Z' gives 29 * 0x1000, hence 0x6D000.
    const Case cases[] = {
        {"0", 0, 0x50000, false}, {"1", 1, 0x58000, false}, {"4", 4, 0x70000, false},
        {"5", 5, 0x70000, false}, {"6", 6, 0x50000, true},  {"7", 7, 0x51000, true},
        {"9", 9, 0x53000, true},  {"A", 10, 0x54000, true}, {"Z", 35, 0x6D000, true},
        {"a", 36, 0x6E000, true}, {"n", 49, 0x7B000, true}, {"o", 50, 0x7B000, true},
        {"z", 61, 0x7B000, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(file_name_index(c.name[0]), c.index) << c.name;
        EXPECT_EQ(file_address(c.name), c.address) << c.name;
        EXPECT_EQ(file_is_small(c.name), c.small) << c.name;
    }
    for (uint8_t i = 0; i <= 61; ++i)
        EXPECT_EQ(file_name_index(file_index_name(i)), i);
    EXPECT_EQ(file_address(" "), 0x7B000u) << "below '0' wraps to a high index";
    // The way back works for small blocks only and names the first owner: 0x7B000 is 'n', although
    // 'o' to 'z' share it.
    EXPECT_EQ(file_name_of_small(0x50000), '6');
    EXPECT_EQ(file_name_of_small(0x51000), '7');
    EXPECT_EQ(file_name_of_small(0x7B000), 'n');
}

TEST_F(FileTest, header_lengths_as_file_length_reads_them)
{
    EXPECT_EQ(file_length(0x50000), 0u) << "erased header: no file";
    put_header(0x50000, 23, 1);
    EXPECT_EQ(file_length(0x50000), 23u);
    put_header(0x58000, 0, 1);
    EXPECT_EQ(file_length(0x58000), 0x8000u) << "a stored 0 reads as 32 KB";
    // Each header alone, so that none lies inside the file of another.
    firmware_reset_state();
    put_header(0x60000, 0x00FFFFFF, 1);
    // 0x7BFFB is the end of the area, 0x7C000, less the 5 header bytes.
    EXPECT_EQ(file_length(0x60000), 0x7BFFBu - 0x60000) << "cut at the end of the area";
    // The header comes from the image file: no length may reach past the area.
    firmware_reset_state();
    put_header(0x7B000, 0, 1);
    // The stored 0 would mean 32 KB, but the cut applies to that too: 0x1000 - 5 = 0xFFB.
    EXPECT_EQ(file_length(0x7B000), 0xFFBu);
    // A header here would end exactly at 0x7C000 and leave no room for data.
    EXPECT_EQ(file_length(0x7BFFB), 0u);
}

TEST_F(FileTest, each_name_has_the_room_of_its_block_or_to_the_end_of_the_area)
{
    struct Case {
        const char *name;
        uint32_t room;
    };
    // Large names may run on to the end of the area, small ones have a single block: 4096 - 5 =
    // 4091. Characters that are no file name get 0, even though file_address still returns an
    // address for them.
    const Case cases[] = {
        {"0", 0x7C000 - 0x50000 - 5}, {"1", 0x7C000 - 0x58000 - 5}, {"2", 114683},
        {"4", 0x7C000 - 0x70000 - 5}, {"5", 0x7C000 - 0x70000 - 5}, {"6", 4091},
        {"k", 4091},                  {"n", 4091},                  {"z", 4091},
        {":", 0},                     {" ", 0},                     {"\xff", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(file_room(c.name), c.room) << c.name;
    EXPECT_EQ(file_room("0"), 180219u);
}

TEST_F(FileTest, a_name_inside_the_data_of_an_earlier_file_holds_no_file)
{
    // File '0' over the whole area: the names of the blocks behind it see its data.
    std::vector<uint8_t> big = pattern(180219, 3);
    ASSERT_EQ(store('0', big, 5), 180219u);
    // Guards the test itself: if the data happened to read as erased here, the zero lengths below
    // would prove nothing.
    ASSERT_NE(get_le32(flash_array + 0x60000), 0xFFFFFFFFu) << "file '2' looks like a header";
    uint8_t byte = 0;
    for (const char *name : {"1", "2", "4", "7", "k", "n"}) {
        EXPECT_EQ(file_length(file_address(name)), 0u) << name;
        EXPECT_EQ(file_read(file_address(name), 0, &byte, 1), 0u) << name;
    }
    uint32_t length = 0;
    uint8_t attribute = 0;
    EXPECT_EQ(file_next(0, &length, &attribute, 1), 0x50000u);
    EXPECT_EQ(length, 180219u);
    // The file covers the whole area, so the walk finds nothing behind it.
    EXPECT_EQ(file_next(0x50000, &length, &attribute, 1), 0u);

    // A small file run past its block (an older image): the next name's header is its data.
    firmware_reset_state();
    // 8106 + 5 bytes reach 0x79FAF, through the block where 'l' would start but short of 'n' at
    // 0x7B000.
    put_header(0x78000, 8106, 1);  // 'k'
    std::memset(flash_array + 0x79000, 0x11, 16);  // where 'l' would start
    put_header(0x7B000, 3, 2);  // 'n', past the end of 'k'
    EXPECT_EQ(file_length(0x78000), 8106u);
    EXPECT_EQ(file_length(0x79000), 0u);
    EXPECT_EQ(file_length(0x7B000), 3u);

    // A short large file leaves the small names behind it their own.
    firmware_reset_state();
    // 4091 + 5 = 4096, so this file ends exactly where '7' begins and does not cover its header.
    put_header(0x50000, 4091, 1);
    put_header(0x51000, 10, 1);
    EXPECT_EQ(file_length(0x51000), 10u);
    put_header(0x50000 + 0x10000, 4092, 1);
    put_header(0x61000, 10, 1);
    EXPECT_EQ(file_length(0x61000), 0u) << "4092 bytes reach one byte into the next block";
}

TEST_F(FileTest, a_file_written_in_pieces_keeps_its_first_11_bytes_for_the_header_line)
{
    std::vector<uint8_t> d = pattern(23, 0x40);
    EXPECT_EQ(file_write(0x50000, d.data(), 3, 0), 3u);
    // The return value is the running total of the file, 3 + 20, and not the size of this piece.
    EXPECT_EQ(file_write(0x50000, d.data() + 3, 20, 0), 23u);
    EXPECT_EQ(file_write(0x50000, nullptr, 0, 0), 23u) << "n = 0 reports the count";
    EXPECT_EQ(file_length(0x50000), 0u) << "no file before the close";
    // Flash must still be blank: the header needs the final length, which is known only at the
    // close.
    EXPECT_TRUE(erased(0x50000, 0x50100)) << "the data waits in the page buffer";

    uint8_t attribute = 2;
    EXPECT_EQ(file_close(0x50000, &attribute), 23u);
    EXPECT_EQ(get_le32(flash_array + 0x50000), 23u);
    EXPECT_EQ(flash_array[0x50004], 2);
    EXPECT_EQ(std::memcmp(flash_array + 0x50005, d.data(), 11), 0);
    // The first 11 bytes fill the 16-byte line behind the header, 5 + 11 = 16, so byte 11 lands on
    // 0x50010 and the last of the 23 on 0x5001B.
    EXPECT_EQ(std::memcmp(flash_array + 0x50010, d.data() + 11, 12), 0);
    EXPECT_TRUE(erased(0x5001C, 0x50100));
    EXPECT_EQ(read_all(0x50000), d);

    uint8_t part[8];
    // Only 3 of the 8 bytes asked for lie before the end, and the count returned says so; an
    // offset equal to the length gives 0.
    EXPECT_EQ(file_read(0x50000, 20, part, 8), 3u);
    EXPECT_EQ(part[0], d[20]);
    EXPECT_EQ(file_read(0x50000, 23, part, 8), 0u);
    EXPECT_EQ(file_read(0x58000, 0, part, 8), 0u) << "no file";
}

TEST_F(FileTest, short_and_page_crossing_files_read_back_whole)
{
    // The sizes sit on the edges: 11 fills the header line and 12 passes it, 251 + 5 fills a
    // 256-byte page, and 5000 leaves the first 4 KB block. Pieces of 97 bytes make the writes
    // straddle those edges.
    for (size_t n : {1u, 11u, 12u, 250u, 251u, 252u, 500u, 5000u}) {
        firmware_reset_state();
        std::vector<uint8_t> d = pattern(n, uint8_t(n));
        EXPECT_EQ(store('8', d, 4, 97), n);
        EXPECT_EQ(read_all(0x52000), d) << n;
        EXPECT_EQ(flash_array[0x52004], 4);
        // Bytes left behind here could end up in the next file's first page.
        for (uint8_t b : flash_page_buffer)
            ASSERT_EQ(b, 0xFF) << "close leaves the page buffer empty, n = " << n;
    }
}

TEST_F(FileTest, closing_after_writing_nothing_returns_0)
{
    uint8_t attribute = 0;
    EXPECT_EQ(file_close(0x50000, &attribute), 0u);
    EXPECT_TRUE(erased(0x50000, 0x50010));
}

TEST_F(FileTest, block_counts_of_4091_and_4092_bytes)
{
    // 4091 + 5 fill one 4 KB block exactly: a file fits right behind it.
    EXPECT_EQ(store('6', pattern(4091, 1)), 4091u);
    EXPECT_EQ(store('7', pattern(10, 2)), 10u);
    uint32_t length = 0;
    uint8_t attribute = 0;
    EXPECT_EQ(file_next(0, &length, &attribute, 1), 0x50000u);
    EXPECT_EQ(length, 4091u);
    EXPECT_EQ(file_next(0x50000, &length, &attribute, 1), 0x51000u);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(attribute, 6);
    EXPECT_EQ(file_next(0x51000, &length, &attribute, 1), 0u);
    // When the walk ends, the length is set to 0 as well and does not keep the last file's value.
    EXPECT_EQ(length, 0u);

    // 4092 bytes reach into the second block, which file_next then steps over.
    firmware_reset_state();
    put_header(0x50000, 4092, 1);
    put_header(0x51000, 7, 1);  // would be a file if the block were not the first one's
    put_header(0x52000, 9, 3);
    // The step comes from the header at the given address: 4092 + 5 = 4097 bytes take two 4 KB
    // blocks.
    EXPECT_EQ(file_next(0x50000, &length, &attribute, 1), 0x52000u);
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(attribute, 3);
    put_header(0x50000, 4091, 1);
    EXPECT_EQ(file_next(0x50000, &length, &attribute, 1), 0x51000u);
}

TEST_F(FileTest, large_mode_walks_32k_blocks)
{
    put_header(0x51000, 5, 1);  // a small file: not a large-block file
    put_header(0x60000, 40000, 1);
    put_header(0x70000, 3, 1);
    uint32_t length = 0;
    uint8_t attribute = 0;
    // The last argument 0 selects steps of 0x8000, so 0x51000 is not looked at.
    EXPECT_EQ(file_next(0, &length, &attribute, 0), 0x60000u);
    EXPECT_EQ(file_next(0x60000, &length, &attribute, 0), 0x70000u) << "two blocks stepped";
    EXPECT_EQ(file_next(0x70000, &length, &attribute, 0), 0u);
}

TEST_F(FileTest, a_new_large_file_erases_exactly_the_old_files_blocks)
{
    // 40000 + 5 bytes end at 0x59C45, inside the second 32 KB block, so the store over it has two
    // blocks to clear and must stop before 0x60000.
    std::vector<uint8_t> old0 = pattern(40000, 3);  // blocks 0 and 1
    std::vector<uint8_t> file2 = pattern(300, 4);
    ASSERT_EQ(store('0', old0), 40000u);
    ASSERT_EQ(store('2', file2), 300u);
    ASSERT_EQ(store('4', pattern(10, 5)), 10u);

    std::vector<uint8_t> new0 = pattern(100, 6);
    EXPECT_EQ(store('0', new0), 100u);
    EXPECT_EQ(read_all(0x50000), new0);
    EXPECT_TRUE(erased(0x50000 + 5 + 100, 0x60000)) << "both blocks of the old file";
    EXPECT_EQ(read_all(0x60000), file2) << "the next file stays";
    EXPECT_EQ(file_length(0x70000), 10u);
}

TEST_F(FileTest, a_growing_large_file_erases_the_files_at_the_blocks_it_enters)
{
    ASSERT_EQ(store('1', pattern(10, 1)), 10u);
    ASSERT_EQ(store('2', pattern(20, 2)), 20u);
    std::vector<uint8_t> big = pattern(40000, 7);  // blocks 0 and 1, not 2
    EXPECT_EQ(store('0', big), 40000u);
    EXPECT_EQ(read_all(0x50000), big);
    // Data starts 5 bytes into the block, so the byte at a flash address has the index address -
    // 0x50005. Without erasing block 1 first, the old header of '1' would be mixed into it.
    EXPECT_EQ(flash_array[0x58000], big[0x58000 - 0x50005]) << "block 1 now holds the new data";
    EXPECT_EQ(file_length(0x60000), 20u) << "block 2's file stays";
}

TEST_F(FileTest, the_large_file_in_the_last_block_can_be_replaced)
{
    // '4' grows past its block into the 4 KB sectors; its extent counted in 32 KB blocks
    // would reach the parameter blocks and beyond the flash.
    uint8_t parameter = 0x21;
    // Saved outside the file area as a witness: it must survive both stores of '4'.
    param_save(4, &parameter, 1);
    ASSERT_EQ(store('4', pattern(40000, 8)), 40000u);
    std::vector<uint8_t> d = pattern(50, 9);
    EXPECT_EQ(store('4', d), 50u);
    EXPECT_EQ(read_all(0x70000), d);
    // 55 is the header plus the 50 new bytes; everything from there to the end of the area,
    // including the sectors the old file had grown into, must be blank.
    EXPECT_TRUE(erased(0x70000 + 55, FS_END));
    uint8_t back = 0;
    EXPECT_EQ(param_load(4, &back, 1), 0);
    EXPECT_EQ(back, 0x21);
}

TEST_F(FileTest, writes_that_would_pass_the_end_of_the_area_are_refused)
{
    std::vector<uint8_t> d = pattern(4096, 1);
    // 'n' at 0x7B000: data from 0x7B005; 4091 bytes end at 0x7BFFF.
    EXPECT_EQ(file_write(0x7B000, d.data(), 4092, 1), 0u) << "refused on the first write";
    EXPECT_EQ(file_write(0x7B000, d.data(), 100, 1), 100u);
    // A write that runs past the end leaves the count at 100 and the file usable, so the next, one
    // byte shorter, is still taken: 100 + 3991 = 4091.
    EXPECT_EQ(file_write(0x7B000, d.data() + 100, 3992, 1), 100u) << "would reach 0x7C000";
    EXPECT_EQ(file_write(0x7B000, d.data() + 100, 3991, 1), 4091u) << "ends at 0x7BFFF";
    uint8_t attribute = 5;
    EXPECT_EQ(file_close(0x7B000, &attribute), 4091u);
    EXPECT_TRUE(erased(FS_END, FLASH_IMAGE_SIZE));
}

TEST_F(FileTest, a_small_file_stored_over_an_existing_one_is_refused_not_programmed_twice)
{
    std::vector<uint8_t> first = pattern(600, 1);
    ASSERT_EQ(store('7', first), 600u);
    // Small mode erases nothing: the writer should have deleted the old file first.
    std::vector<uint8_t> second = pattern(700, 2);
    // The 700 bytes are one piece, refused as a whole, so the close has nothing to finish and
    // returns 0.
    EXPECT_EQ(store('7', second), 0u);
    EXPECT_EQ(read_all(0x51000), first) << "the old file is untouched";

    // After deleting it the same store works.
    file_erase(0x51000, 600 + 5);
    EXPECT_EQ(store('7', second), 700u);
    EXPECT_EQ(read_all(0x51000), second);
}

TEST_F(FileTest, a_large_file_erases_whole_every_file_with_a_part_in_a_sector_it_enters)
{
    // In the 32 KB sector of '1': 'F' at 0x59000; '2' (two sectors) and 'Q' after it at
    // 0x64000; 'W' at 0x6C000 in the sector where '2' ends; 'c' in the next sector.
    std::vector<uint8_t> q = pattern(30, 4);
    ASSERT_EQ(store('F', pattern(100, 1)), 100u);
    ASSERT_EQ(store('2', pattern(40000, 2)), 40000u);
    ASSERT_EQ(store('W', pattern(50, 3)), 50u);
    ASSERT_EQ(store('c', q), 30u);
    // A store that fits its room succeeds the first time: 'F' is not at a 32 KB block start
    // and '1' reaches into the sector of '2' only at its end.
    std::vector<uint8_t> big = pattern(33000, 7);
    EXPECT_EQ(store('1', big), 33000u);
    EXPECT_EQ(read_all(0x58000), big);
    for (uint32_t gone : {0x59000u, 0x60000u, 0x68000u, 0x6C000u})
        EXPECT_EQ(file_length(gone), 0u) << std::hex << gone;
    EXPECT_TRUE(erased(0x58000 + 5 + 33000, 0x70000)) << "nothing of '2' or 'W' is left";
    EXPECT_EQ(read_all(0x70000), q) << "a sector it did not enter";

    // Flash that is not erased and belongs to no file (the remains of a write cut off by a
    // reset) is erased too.
    std::memset(flash_array + 0x50100, 0x11, 64);
    EXPECT_EQ(store('0', pattern(300, 8)), 300u);
    EXPECT_EQ(read_all(0x50000), pattern(300, 8));
}

TEST_F(FileTest, an_abandoned_file_leaves_nothing_where_no_other_file_shares_the_sector)
{
    std::vector<uint8_t> d = pattern(40000, 1);
    ASSERT_EQ(store('k', pattern(20, 2)), 20u);  // in the way of '4'
    for (size_t at = 0; at < d.size(); at += 1400)
        file_write(0x70000, d.data() + at, uint32_t(std::min<size_t>(1400, d.size() - at)), 0);
    file_abandon();
    EXPECT_TRUE(erased(0x70000, FS_END)) << "what it wrote is gone; 'k' went as it came";
    EXPECT_EQ(file_write(0, nullptr, 0, 0), 0u);

    // A small file beside another in a 32 KB sector: what it wrote stays, and the block
    // cannot be readied without taking the other file.
    ASSERT_EQ(store('6', pattern(20, 3)), 20u);
    EXPECT_EQ(file_prepare("7", true), 0u) << "an erased block is ready";
    file_write(0x51000, d.data(), 3000, 1);
    file_abandon();
    EXPECT_EQ(file_length(0x51000), 0u);
    EXPECT_EQ(file_prepare("7", true), 0x50000u) << "'6' is in the way";
    EXPECT_EQ(read_all(0x50000), pattern(20, 3));
    file_erase(0x50000, 25);
    EXPECT_EQ(file_prepare("7", true), 0u);
    EXPECT_TRUE(erased(0x50000, 0x58000));
}

TEST_F(FileTest, prepare_replaces_a_small_names_own_file_and_nothing_else)
{
    std::vector<uint8_t> d = pattern(600, 1);
    ASSERT_EQ(store('k', d), 600u);
    ASSERT_EQ(store('n', d), 600u);
    ASSERT_EQ(store('8', d), 600u);
    ASSERT_EQ(store('9', d), 600u);
    ASSERT_EQ(store('3', pattern(9000, 2)), 9000u);  // its data runs over the blocks of 'V' and 'W'
    struct Case {
        const char *name;
        uint32_t in_way;
    } cases[] = {
        {"k", 0},         // alone in its 4 KB sector
        {"n", 0},
        {"p", 0x7B000},   // 'o' to 'z' share the block of 'n'
        {"z", 0x7B000},
        {"8", 0x53000},   // '9' shares the 32 KB sector
        {"V", 0x68000},   // inside the data of '3'
        {"W", 0x68000},   // the sector of '3'
        {"X", 0},         // an erased block beside '3' takes nothing
        {"a", 0},         // an erased block in an empty sector
        {"2", 0},         // large names clear their way as they are written
        {":", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(file_prepare(c.name, false), c.in_way) << c.name;
    EXPECT_EQ(file_length(0x78000), 600u) << "asking erases nothing";
    EXPECT_EQ(file_prepare("k", true), 0u);
    EXPECT_EQ(file_length(0x78000), 0u);
    EXPECT_TRUE(erased(0x78000, 0x79000));
    EXPECT_EQ(file_prepare("8", true), 0x53000u);
    EXPECT_EQ(read_all(0x52000), d) << "a refusal erases nothing";
}

TEST_F(FileTest, a_parameter_save_during_a_file_write_disturbs_neither)
{
    std::vector<uint8_t> d = pattern(1000, 1);
    // 300 + 5 = 0x131 bytes: the page at 0x58000 is full and 0x31 bytes of the next one are
    // pending. The parameter save in between must neither lose them nor write them to its own
    // block.
    file_write(0x58000, d.data(), 300, 0);  // leaves page 0x58100 waiting in the buffer
    uint8_t net[24];
    std::memset(net, 0x42, sizeof net);
    EXPECT_EQ(param_save(4, net, 24), 0);
    file_write(0x58000, d.data() + 300, 700, 0);
    uint8_t attribute = 0;
    EXPECT_EQ(file_close(0x58000, &attribute), 1000u);
    EXPECT_EQ(read_all(0x58000), d);
    uint8_t back[24];
    EXPECT_EQ(param_load(4, back, 24), 0);
    EXPECT_EQ(std::memcmp(back, net, 24), 0);
}

TEST_F(FileTest, file_erase_stays_inside_the_area)
{
    // Zeros everywhere make any erased byte stand out, inside the area and beyond it.
    std::memset(flash_array, 0, FLASH_IMAGE_SIZE);
    // The range asked for would run to 0x8B000; it is cut at FS_END.
    file_erase(0x7B000, 0x10000);
    EXPECT_TRUE(erased(0x7B000, FS_END));
    EXPECT_EQ(flash_array[FS_END], 0) << "the parameter blocks are no file's";
    file_erase(0x40000, 0x1000);
    EXPECT_EQ(flash_array[0x40000], 0) << "program memory neither";
    // Five bytes at '7' clear 0x50000 to 0x57FFF, so the neighbours '6' to 'D' go with it. A
    // caller who wants to keep them must save them first.
    file_erase(0x51000, 5);
    EXPECT_TRUE(erased(0x50000, 0x58000)) << "a 32 KB sector goes as a whole";
    EXPECT_EQ(flash_array[0x58000], 0);
}

}  // namespace
