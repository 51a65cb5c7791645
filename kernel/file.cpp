#include "kernel/file.h"

#include "kernel/bytes.h"
#include "kernel/text.h"
#include "sim/flash.h"

namespace {

constexpr uint32_t NO_FILE = 0xFFFFFFFF;

// One file is written at a time for the whole device.
struct FileWriteState {
    uint32_t data_start;       // flash address of the file's first data byte
    uint32_t write_position;   // data bytes written; 0 when no file is being written
    uint8_t header_line[16];   // length, attribute and the first 11 data bytes
    bool failed;               // a write met flash that was not erased
    uint32_t cleared_to;       // a large file's way is cleared up to here
};
FileWriteState fs;

uint32_t blocks_of(uint32_t bytes, uint32_t block) { return (bytes + block - 1) / block; }

// Programming a line that already holds data is a fault of the flash; a write that would
// do so is refused instead (a small file stored over another without deleting it first).
bool lines_erased(uint32_t address, uint32_t n)  // n > 0
{
    uint32_t from = address & ~uint32_t(FLASH_LINE_SIZE - 1);
    uint32_t to = (address + n + FLASH_LINE_SIZE - 1) & ~uint32_t(FLASH_LINE_SIZE - 1);
    uint8_t chunk[64];
    for (uint32_t a = from; a < to; a += sizeof chunk) {
        uint32_t k = to - a < sizeof chunk ? to - a : uint32_t(sizeof chunk);
        flash_read(a, chunk, k);
        for (uint32_t i = 0; i < k; ++i) {
            if (chunk[i] != 0xFF)
                return false;
        }
    }
    return true;
}

// Flash erases whole sectors (32 KB below 0x78000, 4 KB above), so a file with a part in
// an erased sector is broken: the rest of it has to go too, or its remains would read as
// files (any 4 KB block start in them may look like a header) and keep their flash from
// being written. These are the area's sectors, as bits of a mask by sector number.
uint32_t sectors_of(uint32_t from, uint32_t to)  // [from, to), inside the area
{
    uint32_t mask = 0;
    for (uint32_t s = flash_sector_of(from); s <= flash_sector_of(to - 1); ++s)
        mask |= uint32_t(1) << s;
    return mask;
}

// Every sector that must be erased with the given ones: those of each file with a part in
// one of them, again and again. The file being written is not a file here.
uint32_t close_over_files(uint32_t mask)
{
    for (bool grew = true; grew;) {
        grew = false;
        uint32_t length = 0;
        uint8_t attribute = 0;
        for (uint32_t f = file_next(0, &length, &attribute, 1); f != 0;
             f = file_next(f, &length, &attribute, 1)) {
            uint32_t m = sectors_of(f, f + FILE_HEADER_SIZE + length);
            if ((m & mask) != 0 && (m & ~mask) != 0) {
                mask |= m;
                grew = true;
            }
        }
    }
    return mask;
}

// The first file other than the one at `own` with a part in the sectors; 0 for none.
uint32_t file_in_sectors(uint32_t mask, uint32_t own)
{
    uint32_t length = 0;
    uint8_t attribute = 0;
    for (uint32_t f = file_next(0, &length, &attribute, 1); f != 0;
         f = file_next(f, &length, &attribute, 1)) {
        if (f != own && (sectors_of(f, f + FILE_HEADER_SIZE + length) & mask) != 0)
            return f;
    }
    return 0;
}

bool range_erased(uint32_t from, uint32_t to)
{
    uint8_t chunk[64];
    for (uint32_t a = from; a < to; a += sizeof chunk) {
        uint32_t k = to - a < sizeof chunk ? to - a : uint32_t(sizeof chunk);
        flash_read(a, chunk, k);
        for (uint32_t i = 0; i < k; ++i) {
            if (chunk[i] != 0xFF)
                return false;
        }
    }
    return true;
}

// Erases the sectors of the mask that hold anything.
void erase_sectors(uint32_t mask)
{
    for (uint32_t s = flash_sector_of(FS_START); s <= flash_sector_of(FS_LAST_BYTE); ++s) {
        if ((mask & (uint32_t(1) << s)) == 0)
            continue;
        uint32_t from = flash_sector_address(s);
        uint32_t to = from + flash_sector_size(s);
        if (!range_erased(from, to))
            file_erase(from, to - from);
    }
}

// A large file clears its way sector by sector as its data arrives: every sector it enters
// is erased with the whole of each file that has a part in it. Its size is not known
// beforehand (FTP gives none), and once its data lies in a sector that sector can no
// longer be erased, so a file further on in it goes as the sector is entered. Large files
// start at sector starts, so what a sector held before is never the file's own.
void clear_way(uint32_t last_byte)
{
    while (fs.cleared_to <= last_byte) {
        uint32_t s = flash_sector_of(fs.cleared_to);
        erase_sectors(close_over_files(uint32_t(1) << s));
        fs.cleared_to = flash_sector_address(s) + flash_sector_size(s);
    }
}

}  // namespace

void file_reset_state() { fs = FileWriteState{}; }

uint8_t file_name_index(char ch)
{
    uint8_t c = uint8_t(ch);
    if (c < 'A')
        return uint8_t(c - '0');
    if (c < 'a')
        return uint8_t(c - 55);
    return uint8_t(c - 61);
}

char file_index_name(uint8_t index)
{
    if (index <= 9)
        return char(index + '0');
    if (index <= 35)
        return char(index + 55);
    return char(index + 61);
}

bool file_name_valid(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

uint32_t file_address(const char *name)
{
    uint8_t i = file_name_index(name[0]);
    if (i <= 4)
        return FS_START + i * FS_LARGE_BLOCK;
    if (i == 5)
        return FS_START + 4 * FS_LARGE_BLOCK;
    if (i <= 49)
        return FS_START + (i - 6u) * FS_SMALL_BLOCK;
    return FS_START + 43 * FS_SMALL_BLOCK;
}

bool file_is_small(const char *name) { return uint8_t(name[0]) > '5'; }

namespace {

// The length the header at the address gives, cut at the area's end, without asking
// whether the header is a file's at all.
uint32_t header_length(uint32_t address)
{
    // The header comes from flash and so from the image file: a length must never lead a
    // reader past the area.
    if (address < FS_START || address + FILE_HEADER_SIZE > FS_LAST_BYTE)
        return 0;
    uint8_t header[4];
    flash_read(address, header, sizeof header);
    uint32_t length = get_le32(header);
    if (length == NO_FILE)
        return 0;
    if (length == 0)
        length = 0x8000;
    uint32_t room = FS_LAST_BYTE + 1 - FILE_HEADER_SIZE - address;
    return length < room ? length : room;
}

// Files start on 4 KB block boundaries; walking them from the area's start tells whether
// the address lies inside the data of a file that starts before it. There, what looks like
// a header is that file's data. The file being written has no header yet, and the remains
// of an interrupted one none any more: where the bytes at a block start give a length that
// no writer could have stored, they are data, not the start of a file that covers others.
bool inside_earlier_file(uint32_t address)
{
    uint32_t a = FS_START;
    while (a < address) {
        uint32_t n = 0;
        if (fs.write_position != 0 && a + FILE_HEADER_SIZE == fs.data_start) {
            n = fs.write_position;
        } else {
            uint8_t header[4];
            flash_read(a, header, sizeof header);
            n = get_le32(header);
            if (n == 0)
                n = 0x8000;
            if (n == NO_FILE || n > FS_END - FILE_HEADER_SIZE - a)
                n = 0;
        }
        if (n == 0) {
            a += FS_SMALL_BLOCK;
            continue;
        }
        if (address < a + FILE_HEADER_SIZE + n)
            return true;
        a += blocks_of(n + FILE_HEADER_SIZE, FS_SMALL_BLOCK) * FS_SMALL_BLOCK;
    }
    return false;
}

}  // namespace

uint32_t file_length(uint32_t address)
{
    uint32_t n = header_length(address);
    if (n == 0 || inside_earlier_file(address))
        return 0;
    return n;
}

uint32_t file_room(const char *name)
{
    if (!file_name_valid(name[0]))
        return 0;
    uint32_t address = file_address(name);
    uint32_t end = FS_END;
    if (file_is_small(name) && address + FS_SMALL_BLOCK < end)
        end = address + FS_SMALL_BLOCK;
    return end - address - FILE_HEADER_SIZE;
}

uint32_t file_next(uint32_t address, uint32_t *length, uint8_t *attribute, uint8_t small)
{
    uint32_t block = small != 0 ? FS_SMALL_BLOCK : FS_LARGE_BLOCK;
    uint32_t a = FS_START;
    if (address != 0)
        a = address + blocks_of(file_length(address) + FILE_HEADER_SIZE, block) * block;
    for (; a < FS_LAST_BYTE; a += block) {
        uint32_t n = file_length(a);
        if (n != 0) {
            *length = n;
            flash_read(a + 4, attribute, 1);
            return a;
        }
    }
    *length = 0;
    return 0;
}

uint32_t file_write(uint32_t address, const uint8_t *data, uint32_t length, uint8_t small)
{
    if (length == 0)
        return fs.write_position;
    bool first = fs.write_position == 0;
    if (first) {
        fs.data_start = address + FILE_HEADER_SIZE;
        fs.failed = false;
        fs.cleared_to = address;
        mem_fill(fs.header_line, 0xFF, sizeof fs.header_line);
    }
    if (fs.failed || fs.data_start + fs.write_position + length - 1 >= FS_END)
        return fs.write_position;
    if (small == 0)
        clear_way(fs.data_start + fs.write_position + length - 1);
    // The first 11 data bytes share the header's line and go to flash with it.
    uint32_t in_header = fs.write_position < 11 ? 11 - fs.write_position : 0;
    if (in_header > length)
        in_header = length;
    uint32_t to_flash = fs.data_start + fs.write_position + in_header;
    if ((first && !lines_erased(address, sizeof fs.header_line)) ||
        (length > in_header && !lines_erased(to_flash, length - in_header))) {
        fs.failed = true;
        return fs.write_position;
    }
    mem_copy(fs.header_line + 5 + fs.write_position, data, in_header);
    fs.write_position += in_header;
    data += in_header;
    length -= in_header;
    if (length > 0) {
        flash_write(fs.data_start + fs.write_position, data, length);
        fs.write_position += length;
    }
    return fs.write_position;
}

uint32_t file_close(uint32_t address, const uint8_t *attribute)
{
    uint32_t n = fs.write_position;
    if (n == 0)
        return 0;
    if (fs.failed) {
        file_abandon();
        return 0;
    }
    fs.header_line[4] = attribute != nullptr ? *attribute : 0xFF;
    fs.write_position = 0;
    // Past the first page the buffer may hold a later page of the data.
    if (n >= 251)
        flash_write(0, nullptr, 0);
    put_le32(fs.header_line, n);
    flash_write(address, fs.header_line, sizeof fs.header_line);
    flash_write(0, nullptr, 0);
    return n;
}

void file_abandon()
{
    if (fs.write_position == 0)
        return;
    // The page buffer may hold data of the file; left there, it would be carried into the
    // next writer's page.
    flash_write(0, nullptr, 0);
    uint32_t mask = sectors_of(fs.data_start - FILE_HEADER_SIZE, fs.data_start + fs.write_position);
    // Decided while the write still counts, so that no block start inside its data is taken
    // for a file. A sector shared with another file keeps what was written into it (a
    // small file's block beside others in a 32 KB sector): not a file, but not free either.
    uint32_t keep = 0;
    for (uint32_t s = flash_sector_of(FS_START); s <= flash_sector_of(FS_LAST_BYTE); ++s) {
        uint32_t bit = uint32_t(1) << s;
        if ((mask & bit) != 0 && file_in_sectors(bit, 0) != 0)
            keep |= bit;
    }
    fs.write_position = 0;
    fs.failed = false;
    erase_sectors(mask & ~keep);
}

uint32_t file_prepare(const char *name, bool erase)
{
    if (!file_name_valid(name[0]) || !file_is_small(name))
        return 0;
    uint32_t address = file_address(name);
    uint32_t block_end = address + FS_SMALL_BLOCK;
    uint32_t own = file_length(address) != 0 ? address : 0;
    // 'o' to 'z' have the block of 'n': what it holds is another name's file.
    if (own != 0 && file_name_index(name[0]) > FS_LAST_OWN_BLOCK_INDEX)
        return own;
    uint32_t length = 0;
    uint8_t attribute = 0;
    for (uint32_t f = file_next(0, &length, &attribute, 1); f != 0;
         f = file_next(f, &length, &attribute, 1)) {
        // A file stored before that runs over the block.
        if (f != own && f < block_end && f + FILE_HEADER_SIZE + length > address)
            return f;
    }
    if (range_erased(address, block_end))
        return 0;
    uint32_t mask = close_over_files(sectors_of(address, block_end));
    uint32_t other = file_in_sectors(mask, own);
    if (other != 0)
        return other;
    if (erase)
        erase_sectors(mask);
    return 0;
}

uint32_t file_read(uint32_t address, uint32_t offset, uint8_t *destination, uint32_t n)
{
    uint32_t length = file_length(address);
    if (length == 0 || offset >= length)
        return 0;
    uint32_t k = length - offset < n ? length - offset : n;
    flash_read(address + FILE_HEADER_SIZE + offset, destination, k);
    return k;
}

uint32_t file_erase(uint32_t address, uint32_t n)
{
    // A large file's extent is counted in whole 32 KB blocks; past the end of the area lie
    // the parameter blocks, which no file may take with it.
    if (address < FS_START || address >= FS_END)
        return 0;
    if (n > FS_END - address)
        n = FS_END - address;
    flash_erase(address, n);
    return 0;
}

char file_name_of_small(uint32_t address)
{
    return file_index_name(uint8_t(6 + (address - FS_START) / FS_SMALL_BLOCK));
}
