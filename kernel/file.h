// Flash file system: files named by one character, whose name alone fixes where the file
// lies. The area is divided into 32 KB blocks for the large names '0' to '5' and into 4 KB
// blocks for the small names from '6' upwards; the two schemes overlap, so writing a file
// of one kind destroys what it covers of the other.
//
// A file starts with a 5-byte header (data length, little-endian, and an attribute byte
// chosen by the writer) followed by its data. Files are written as a stream and the header
// line goes to flash last, when the file is closed: an interrupted write leaves no file.
#pragma once

#include <cstdint>

constexpr uint32_t FS_START = 0x50000;
constexpr uint32_t FS_END = 0x7C000;
constexpr uint32_t FS_LARGE_BLOCK = 32768;
constexpr uint32_t FS_SMALL_BLOCK = 4096;
constexpr uint32_t FILE_HEADER_SIZE = 5;
// The last name with a block of its own ('n'); the names after it share that block.
constexpr uint8_t FS_LAST_OWN_BLOCK_INDEX = 49;
// Last byte a file's data may occupy.
constexpr uint32_t FS_LAST_BYTE = FS_END - 1;

// '0'-'9' give 0-9, 'A'-'Z' 10-35, 'a'-'z' 36-61 (8-bit arithmetic for anything else).
uint8_t file_name_index(char ch);
// The inverse for 0 to 61.
char file_index_name(uint8_t index);
// True for the 62 characters that name a file ('0'-'9', 'A'-'Z', 'a'-'z'); any other
// character maps onto the address of some other file.
bool file_name_valid(char ch);

// Flash address of the file named by the first character of `name`.
uint32_t file_address(const char *name);
// The first character is above '5'.
bool file_is_small(const char *name);
// Data length of the file at the address: 0 for no file, 0x8000 for a stored length of 0,
// otherwise the stored length; always cut so that the data ends at FS_LAST_BYTE at most.
// An address inside the data of a file that starts before it holds no file, whatever its
// bytes look like (a long large file covers the names of the blocks behind it).
uint32_t file_length(uint32_t address);
// The most data bytes the file of this name may hold: a small name has its 4 KB block
// (4091 bytes), a large name the area from its address to the end (it replaces the files
// it covers); 0 for a character that names no file. Writers refuse a longer file before
// writing anything: a small file past its block would run into its neighbours.
uint32_t file_room(const char *name);
// The next file after the blocks of the file at `address` (4 KB blocks with small set,
// else 32 KB), or from FS_START when address is 0. Stores its length and attribute; at the
// end of the area stores length 0 and returns 0.
uint32_t file_next(uint32_t address, uint32_t *length, uint8_t *attribute, uint8_t small);
// Appends data to the file whose header lies at `address`; the first call starts the file.
// Unless small is set, the data clears its way: each flash sector it enters is erased with
// the whole of every file that has a part in it. Returns the
// data bytes written so far (n = 0 only reports it). A write that would pass FS_END, or that
// meets flash still holding other data, is refused and the count stays; after the second
// kind of refusal the file cannot be closed.
uint32_t file_write(uint32_t address, const uint8_t *data, uint32_t length, uint8_t small);
// Writes the header and ends the file. Returns its length, or 0 when nothing was written
// (or the write was refused for lack of erased flash; the file is then abandoned).
uint32_t file_close(uint32_t address, const uint8_t *attribute);
// Ends the file being written without its header, so that it does not exist, frees the
// write state for the next writer and erases what it wrote, except in a sector that also
// holds another file (a small file's block beside others in a 32 KB sector keeps it).
void file_abandon();
// Readies the block of a small name for a new file before its first write: its old file
// (and whatever else the block holds) is erased with the block's sector. Refused when that
// would take another file: one with a part in the sector, one stored before that runs over
// the block, and for 'o' to 'z', which share the block of 'n', any file in the block.
// Returns 0 when the block is ready, else the header address of a file in the way (nothing
// is erased then). With erase false it only tells. Large names need nothing: their writes
// clear their way as they go, taking whole every file with a part in a sector they enter.
uint32_t file_prepare(const char *name, bool erase);
// Copies min(length - offset, n) data bytes from data offset `offset`; 0 when there is no
// file or offset is not below the length.
uint32_t file_read(uint32_t address, uint32_t offset, uint8_t *destination, uint32_t n);
// Erases the sectors of [address, address + n - 1], no further than the end of the area.
uint32_t file_erase(uint32_t address, uint32_t n);
// Name character of the small file at the address.
char file_name_of_small(uint32_t address);

void file_reset_state();
