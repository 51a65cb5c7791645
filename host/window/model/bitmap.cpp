/*
 * Checks a Windows bitmap held in memory and turns it into opaque 32-bit pixels with the top row
 * first. read_layout does the checking and works out where the colour table, masks and rows lie;
 * bitmap_read_info and bitmap_decode both start with it, and decoding then reads the data without
 * further bounds tests. Code that reads more of the file therefore needs a matching size check in
 * read_layout.
 */
#include "host/window/model/bitmap.h"

#include <bit>
#include <cstdio>
#include <memory>

namespace {

constexpr uint32_t FILE_HEADER_SIZE = 14;
constexpr uint32_t CORE_HEADER_SIZE = 12;  // the older header with 16-bit sizes
constexpr uint32_t INFO_HEADER_SIZE = 40;
constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_BITFIELDS = 3;
constexpr uint32_t BI_ALPHABITFIELDS = 6;

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Layout {
    BitmapInfo info;
    uint32_t compression;
    uint64_t palette_offset;
    uint32_t palette_entries;
    uint32_t palette_entry_size;  // 3 in core bitmaps, 4 otherwise
    uint32_t masks[3];            // red, green, blue for 16 and 32 bits per pixel
    uint64_t stride;              // bytes per stored row, padded to four
};

bool read_layout(const uint8_t *data, size_t size, Layout &l)
{
    if (data == nullptr || size < FILE_HEADER_SIZE + 4 || data[0] != 'B' || data[1] != 'M')
        return false;
    // Clearing everything leaves palette_entries at 0 above 8 bits per pixel, and bitmap_decode
    // relies on that.
    l = Layout{};
    l.info.pixel_offset = le32(data + 10);
    // Held in 64 bits so that adding the file header to a huge value cannot wrap round and pass
    // the size test.
    const uint64_t header_size = le32(data + FILE_HEADER_SIZE);
    const uint8_t *h = data + FILE_HEADER_SIZE;
    if (FILE_HEADER_SIZE + header_size > size)
        return false;

    uint32_t colours_used = 0;
    if (header_size == CORE_HEADER_SIZE) {
        l.info.width = le16(h + 4);
        l.info.height = le16(h + 6);
        l.info.bit_count = le16(h + 10);
        l.compression = BI_RGB;
        l.palette_entry_size = 3;
    } else if (header_size >= INFO_HEADER_SIZE) {
        l.info.width = int32_t(le32(h + 4));
        int32_t height = int32_t(le32(h + 8));
        // This value has no positive counterpart in 32 bits, so negating it would overflow.
        if (height == INT32_MIN)
            return false;
        l.info.top_down = height < 0;
        l.info.height = height < 0 ? -height : height;
        l.info.bit_count = le16(h + 14);
        l.compression = le32(h + 16);
        colours_used = le32(h + 32);
        l.palette_entry_size = 4;
    } else {
        return false;
    }
    l.palette_offset = FILE_HEADER_SIZE + header_size;

    const uint16_t bpp = l.info.bit_count;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return false;
    if (l.info.width <= 0 || l.info.height <= 0)
        return false;
    if (uint64_t(l.info.width) * uint64_t(l.info.height) > BITMAP_MAX_PIXELS)
        return false;

    if (l.compression == BI_BITFIELDS || l.compression == BI_ALPHABITFIELDS) {
        if (bpp != 16 && bpp != 32)
            return false;
        // The masks follow a plain information header, or sit inside a longer one.
        uint64_t at = FILE_HEADER_SIZE + INFO_HEADER_SIZE;
        if (header_size == INFO_HEADER_SIZE) {
            // With a 40-byte header the masks start at byte 54, so three of them end at 66 and
            // four at 70. The fourth is stepped over and not read, as decoded pixels are always
            // opaque.
            uint64_t mask_bytes = l.compression == BI_ALPHABITFIELDS ? 16 : 12;
            if (at + mask_bytes > size)
                return false;
            l.palette_offset = at + mask_bytes;
        } else if (header_size < INFO_HEADER_SIZE + 12) {
            return false;
        }
        for (int i = 0; i < 3; ++i)
            l.masks[i] = le32(data + at + 4 * i);
    } else if (l.compression == BI_RGB) {
        if (bpp == 16) {
            l.masks[0] = 0x7C00;
            l.masks[1] = 0x03E0;
            l.masks[2] = 0x001F;
        } else if (bpp == 32) {
            l.masks[0] = 0x00FF0000;
            l.masks[1] = 0x0000FF00;
            l.masks[2] = 0x000000FF;
        }
    } else {
        return false;  // run-length and embedded JPEG/PNG pictures are not read
    }

    if (bpp <= 8) {
        uint32_t full = 1u << bpp;
        // A count of 0 means a full table, and a larger one is cut to it. At 4 bits per pixel, 0
        // and 20 both give 16 entries while 10 stays 10.
        l.palette_entries = colours_used == 0 || colours_used > full ? full : colours_used;
        if (l.palette_offset + uint64_t(l.palette_entries) * l.palette_entry_size > size)
            return false;
    }

    // Rounds the row's bits up to whole 32-bit words. Five pixels at 24 bits are 120 bits, so (120
    // + 31) / 32 gives 4 words, or 16 bytes.
    l.stride = ((uint64_t(l.info.width) * bpp + 31) / 32) * 4;
    if (uint64_t(l.info.pixel_offset) + l.stride * uint64_t(l.info.height) > size)
        return false;
    return true;
}

// The colour of one mask field, widened to eight bits.
uint32_t channel(uint32_t pixel, uint32_t mask)
{
    if (mask == 0)
        return 0;
    // Moves the field down to bit 0 and scales it with rounding, so that its largest value becomes
    // 255. For mask 0x7C00 a field of 16 gives (16 * 255 + 15) / 31 = 132. The 64-bit sums matter
    // for wide masks, where multiplying by 255 would overflow 32 bits.
    int shift = std::countr_zero(mask);
    uint64_t max = uint64_t(mask) >> shift;
    uint64_t v = (uint64_t(pixel) & mask) >> shift;
    return uint32_t((v * 255 + max / 2) / max);
}

}  // namespace

bool bitmap_read_info(const uint8_t *data, size_t size, BitmapInfo &info)
{
    Layout l;
    if (!read_layout(data, size, l))
        return false;
    info = l.info;
    return true;
}

bool bitmap_decode(const uint8_t *data, size_t size, BoardPicture &picture)
{
    Layout l;
    if (!read_layout(data, size, l))
        return false;
    const int32_t w = l.info.width;
    const int32_t h = l.info.height;
    const uint16_t bpp = l.info.bit_count;

    uint32_t palette[256] = {};
    for (uint32_t i = 0; i < l.palette_entries; ++i) {
        const uint8_t *e = data + l.palette_offset + uint64_t(i) * l.palette_entry_size;
        palette[i] = 0xFF000000u | uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0];
    }
    // Indices past a short colour table show black, as they would on the device context.
    for (uint32_t i = l.palette_entries; i < 256; ++i)
        palette[i] = 0xFF000000u;

    // The picture is first touched here, after the checks, so a refused bitmap leaves the caller's
    // picture as it was.
    picture.width = w;
    picture.height = h;
    picture.pixels.assign(size_t(w) * size_t(h), 0xFF000000u);
    for (int32_t row = 0; row < h; ++row) {
        const uint8_t *src = data + l.info.pixel_offset + l.stride * uint64_t(row);
        // Rows are normally stored from the bottom: with three rows, stored row 0 lands on y = 2.
        int32_t y = l.info.top_down ? row : h - 1 - row;
        uint32_t *out = picture.pixels.data() + size_t(y) * size_t(w);
        for (int32_t x = 0; x < w; ++x) {
            uint32_t argb;
            switch (bpp) {
            case 1:
                // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1.
                argb = palette[(src[x >> 3] >> (7 - (x & 7))) & 1];
                break;
            case 4:
                // Even pixels sit in the upper half of a byte, odd ones in the lower: x = 5 is the
                // lower half of byte 2.
                argb = palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15];
                break;
            case 8:
                argb = palette[src[x]];
                break;
            case 24: {
                const uint8_t *p = src + 3 * x;
                argb = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
                break;
            }
            default: {
                uint32_t px = bpp == 16 ? le16(src + 2 * x) : le32(src + 4 * x);
                argb = 0xFF000000u | channel(px, l.masks[0]) << 16 |
                       channel(px, l.masks[1]) << 8 | channel(px, l.masks[2]);
                break;
            }
            }
            out[x] = argb;
        }
    }
    return true;
}

bool bitmap_load_file(const std::string &path, BoardPicture &picture)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"),
                                                        std::fclose);
    if (!f)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    // A read error ends the loop like the end of the file; read_layout then refuses a picture
    // whose rows are cut short.
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) {
        if (bytes.size() + n > BITMAP_MAX_FILE_SIZE)
            return false;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bitmap_decode(bytes.data(), bytes.size(), picture);
}
