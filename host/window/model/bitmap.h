// Reader for the board picture, a Windows bitmap file (LPC23XX.bmp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest picture accepted, in pixels, and largest file read.
constexpr uint64_t BITMAP_MAX_PIXELS = 4096u * 4096u;
constexpr uint64_t BITMAP_MAX_FILE_SIZE = 64u * 1024u * 1024u;

struct BitmapInfo {
    int32_t width;
    int32_t height;        // always positive
    bool top_down;         // rows stored from the top (negative height in the header)
    uint16_t bit_count;    // 1, 4, 8, 16, 24 or 32
    uint32_t pixel_offset; // start of the pixel data in the file
};

struct BoardPicture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // 0xFFRRGGBB, top row first
};

// Reads the file and information headers. Every offset and length is checked against
// `size`: returns false for anything that is not a complete, uncompressed (or bit-field)
// bitmap of a supported depth.
bool bitmap_read_info(const uint8_t *data, size_t size, BitmapInfo &info);
// Decodes the whole picture, upright, with the colours of its own table.
bool bitmap_decode(const uint8_t *data, size_t size, BoardPicture &picture);
// Reads and decodes a file; false when it is missing, too large or not a usable bitmap.
bool bitmap_load_file(const std::string &path, BoardPicture &picture);
