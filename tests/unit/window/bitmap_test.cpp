/*
 * Builds small bitmap files in memory and checks that the decoder turns them into the expected
 * pixels or refuses them. A Picture describes one layout, encode() writes it out byte by byte, and
 * expected() works out separately the colour each decoded pixel must have. Both take their colours
 * from test_colour() or from the palette index (x + y) % entries, so they must be changed
 * together. The rejection and corruption tests start from an encoded file that decodes and damages
 * it, and the last test goes through a real file on disk.
 */
#include "host/window/model/bitmap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

// Overwrites bytes that must already exist, low byte first; bits above the 16th are dropped. The
// vector is not grown here, so callers size it first.
void put16(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// A picture to encode: `colour(x, y)` with y counted from the top.
struct Picture {
    int width = 5;
    int height = 3;
    uint16_t bpp = 24;
    bool core = false;       // the 12-byte header
    bool top_down = false;   // negative height
    uint32_t compression = 0;
    std::vector<uint32_t> masks;    // bit-field masks after the header
    std::vector<uint32_t> palette;  // 0xRRGGBB
};

// Red follows x and green follows y, so swapped axes, flipped rows or exchanged channels show up
// as wrong pixels. A channel stays within its byte only up to x = 6 and y = 3 (6 * 40 = 240, 3 *
// 70 = 210); larger pictures need palettes or no pixel comparison.
uint32_t test_colour(int x, int y)
{
    return 0xFF000000u | uint32_t(x * 40) << 16 | uint32_t(y * 70) << 8 | 0x33;
}

// Writes a bitmap file; pixel values for paletted pictures are indices (x + y) % entries.
std::vector<uint8_t> encode(const Picture &s)
{
    const uint32_t header = s.core ? 12 : 40;
    const uint32_t entry = s.core ? 3 : 4;
    std::vector<uint8_t> b(14 + header, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 14, header);
    if (s.core) {
        put16(b, 18, uint32_t(s.width));
        put16(b, 20, uint32_t(s.height));
        put16(b, 22, 1);
        put16(b, 24, s.bpp);
    } else {
        put32(b, 18, uint32_t(s.width));
        // A top-down height is stored as a two's complement negative: 3 rows become 0xFFFFFFFD.
        put32(b, 22, uint32_t(s.top_down ? -s.height : s.height));
        put16(b, 26, 1);
        put16(b, 28, s.bpp);
        put32(b, 30, s.compression);
        // Only the 40-byte header gets a colour count. With the 12-byte header the reader has to
        // derive the table size from the depth.
        put32(b, 46, uint32_t(s.palette.size()));
    }
    for (uint32_t m : s.masks) {
        size_t at = b.size();
        b.resize(at + 4);
        put32(b, at, m);
    }
    for (uint32_t c : s.palette) {
        // Table entries are stored blue, green, red; the 40-byte header's entries have a fourth,
        // zero byte.
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
        b.push_back(uint8_t(c >> 16));
        if (entry == 4)
            b.push_back(0);
    }
    // Taken after the masks and the palette and before the first row, so the size at this moment
    // is the offset of the pixels.
    put32(b, 10, uint32_t(b.size()));
    // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) /
    // 32 = 4 words, so 16 bytes for 15 used.
    const size_t stride = ((size_t(s.width) * s.bpp + 31) / 32) * 4;
    for (int row = 0; row < s.height; ++row) {
        // A bottom-up file starts with the lowest row: with height 3, row 0 holds y = 2.
        int y = s.top_down ? row : s.height - 1 - row;
        std::vector<uint8_t> line(stride, 0);
        for (int x = 0; x < s.width; ++x) {
            uint32_t c = test_colour(x, y);
            uint32_t index = s.palette.empty() ? 0 : uint32_t(x + y) % s.palette.size();
            switch (s.bpp) {
            case 1:
                // The leftmost pixel is the highest bit. The index must be 0 or 1, so the palette
                // may have no more than two entries.
                line[x / 8] |= uint8_t(index << (7 - x % 8));
                break;
            case 4:
                line[x / 2] |= uint8_t(index << (x % 2 ? 0 : 4));
                break;
            case 8:
                line[x] = uint8_t(index);
                break;
            case 16: {
                // Masks count only by being present: without them the pixel is packed 5-5-5, with
                // them 5-6-5, whatever their values. A case with masks must therefore give the
                // 5-6-5 ones.
                uint32_t v = s.masks.empty()
                                 ? ((c >> 19 & 31) << 10 | (c >> 11 & 31) << 5 | (c >> 3 & 31))
                                 : ((c >> 19 & 31) << 11 | (c >> 10 & 63) << 5 | (c >> 3 & 31));
                line[2 * x] = uint8_t(v);
                line[2 * x + 1] = uint8_t(v >> 8);
                break;
            }
            case 24:
                line[3 * x] = uint8_t(c);
                line[3 * x + 1] = uint8_t(c >> 8);
                line[3 * x + 2] = uint8_t(c >> 16);
                break;
            case 32:
                std::memcpy(&line[4 * x], &c, 4);
                break;
            }
        }
        b.insert(b.end(), line.begin(), line.end());
    }
    put32(b, 2, uint32_t(b.size()));
    return b;
}

uint32_t expected(const Picture &s, int x, int y)
{
    if (!s.palette.empty())
        return 0xFF000000u | s.palette[uint32_t(x + y) % s.palette.size()];
    uint32_t c = test_colour(x, y);
    if (s.bpp == 16) {
        // Five or six bits widened back to eight.
        auto widen = [](uint32_t v, uint32_t max) { return (v * 255 + max / 2) / max; };
        // Rounds to the nearest lower step of the division: red 40 is stored as 40 >> 3 = 5 and
        // comes back as (5 * 255 + 15) / 31 = 41, not 40.
        uint32_t r = widen(c >> 19 & 31, 31), b = widen(c >> 3 & 31, 31);
        uint32_t g = s.masks.empty() ? widen(c >> 11 & 31, 31) : widen(c >> 10 & 63, 63);
        return 0xFF000000u | r << 16 | g << 8 | b;
    }
    return c;
}

TEST(Bitmap, decodes_every_supported_layout_upright)
{
    const std::vector<uint32_t> two = {0x000000, 0xFFFFFF};
    const std::vector<uint32_t> five = {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0};
    struct Case {
        const char *name;
        Picture picture;
    };
    Picture s24;
    Picture s24_top = s24;
    s24_top.top_down = true;
    Picture s32 = s24;
    s32.bpp = 32;
    Picture s32_fields = s32;
    s32_fields.compression = 3;
    s32_fields.masks = {0x00FF0000, 0x0000FF00, 0x000000FF};
    Picture s16 = s24;
    s16.bpp = 16;
    Picture s565 = s16;
    s565.compression = 3;
    s565.masks = {0xF800, 0x07E0, 0x001F};
    Picture s8 = s24;
    s8.bpp = 8;
    s8.palette = five;
    Picture s8_top = s8;
    s8_top.top_down = true;
    Picture s4 = s8;
    s4.bpp = 4;
    // An odd width leaves the last used byte half filled.
    s4.width = 9;
    Picture s1 = s24;
    s1.bpp = 1;
    s1.width = 19;
    s1.palette = two;
    Picture core24 = s24;
    core24.core = true;
    Picture core8 = s8;
    core8.core = true;
    // x + y reaches 6 here and no longer wraps at five, so indices 5 and 6 must show the blue
    // filler.
    core8.palette.resize(256, 0x0000FF);  // a core table always has 2^n entries
    const Case cases[] = {
        {"24 bottom-up", s24}, {"24 top-down", s24_top}, {"32", s32},
        {"32 bit fields", s32_fields}, {"16 555", s16}, {"16 565 bit fields", s565},
        {"8 palette", s8}, {"8 palette top-down", s8_top}, {"4 palette", s4},
        {"1 palette", s1}, {"core 24", core24}, {"core 8", core8},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> file = encode(c.picture);
        BitmapInfo info{};
        ASSERT_TRUE(bitmap_read_info(file.data(), file.size(), info)) << c.name;
        EXPECT_EQ(info.width, c.picture.width) << c.name;
        EXPECT_EQ(info.height, c.picture.height) << c.name;
        EXPECT_EQ(info.top_down, c.picture.top_down) << c.name;
        BoardPicture pic;
        ASSERT_TRUE(bitmap_decode(file.data(), file.size(), pic)) << c.name;
        // Must hold before the loops, which index the pixels unchecked.
        ASSERT_EQ(pic.pixels.size(), size_t(c.picture.width) * c.picture.height);
        for (int y = 0; y < c.picture.height; ++y)
            for (int x = 0; x < c.picture.width; ++x)
                ASSERT_EQ(pic.pixels[size_t(y) * pic.width + x], expected(c.picture, x, y))
                    << c.name << " at " << x << "," << y;
    }
}

TEST(Bitmap, core_header_sizes_are_16_bit)
{
    Picture s;
    s.core = true;
    // 300 is 0x012C, so both bytes of the field matter; the low one alone would give 44.
    s.width = 300;
    s.height = 2;
    std::vector<uint8_t> file = encode(s);
    // Bytes past the 16-bit fields belong to the planes and depth, not to the size.
    BitmapInfo info{};
    ASSERT_TRUE(bitmap_read_info(file.data(), file.size(), info));
    EXPECT_EQ(info.width, 300);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.bit_count, 24);
}

TEST(Bitmap, header_rules_reject_what_does_not_fit_the_file)
{
    const std::vector<uint8_t> good = encode(Picture{});
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> change;
    };
    // Each case breaks one rule of a 102-byte file whose 48 bytes of rows start at 54. A fourth
    // row would need 64 bytes. The wrapping offset matters because 0xFFFFFFF0 + 48 is 32 in 32-bit
    // arithmetic, which would seem to fit. The most negative height has no positive counterpart in
    // 32 bits.
    const Case cases[] = {
        {"not a bitmap", [](auto &b) { b[0] = 'X'; }},
        {"pixel offset past the end", [](auto &b) { put32(b, 10, uint32_t(b.size())); }},
        {"pixel offset wraps", [](auto &b) { put32(b, 10, 0xFFFFFFF0u); }},
        {"header longer than the file", [](auto &b) { put32(b, 14, 0x7FFFFFFF); }},
        {"header of an unknown size", [](auto &b) { put32(b, 14, 24); }},
        {"zero width", [](auto &b) { put32(b, 18, 0); }},
        {"negative width", [](auto &b) { put32(b, 18, 0xFFFFFFFBu); }},
        {"zero height", [](auto &b) { put32(b, 22, 0); }},
        {"most negative height", [](auto &b) { put32(b, 22, 0x80000000u); }},
        {"rows past the end", [](auto &b) { put32(b, 22, 4); }},
        {"huge size", [](auto &b) { put32(b, 18, 0x7FFFFFFF); put32(b, 22, 0x7FFFFFFF); }},
        {"unsupported depth", [](auto &b) { put16(b, 28, 2); }},
        {"run-length compression", [](auto &b) { put32(b, 30, 1); }},
        {"bit fields on 24 bits", [](auto &b) { put32(b, 30, 3); }},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> b = good;
        c.change(b);
        BoardPicture pic;
        BitmapInfo info{};
        EXPECT_FALSE(bitmap_read_info(b.data(), b.size(), info)) << c.name;
        EXPECT_FALSE(bitmap_decode(b.data(), b.size(), pic)) << c.name;
    }

    Picture pal;
    pal.bpp = 8;
    pal.palette = {0x111111, 0x222222, 0x333333};
    std::vector<uint8_t> b = encode(pal);
    // 200 entries of four bytes need 800, but the whole file has 90.
    put32(b, 46, 200);  // a colour table that runs past the file
    BoardPicture pic;
    EXPECT_FALSE(bitmap_decode(b.data(), b.size(), pic));
}

TEST(Bitmap, every_truncation_and_every_corrupted_byte_is_read_safely)
{
    Picture pal;
    pal.bpp = 8;
    pal.palette = {0x111111, 0x222222, 0x333333};
    for (const Picture &s : {Picture{}, pal}) {
        const std::vector<uint8_t> good = encode(s);
        for (size_t n = 0; n < good.size(); ++n) {
            // A copy of exactly n bytes, so that a read past it is caught by the sanitizer.
            std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
            BoardPicture pic;
            // The rows end exactly at the end of the file, so even losing the last padding byte
            // must make decoding fail.
            EXPECT_FALSE(bitmap_decode(cut.data(), cut.size(), pic)) << n;
        }
        // Covers the file header, the info header and 12 bytes more: the whole palette of the
        // 8-bit picture, or the first pixel bytes of the 24-bit one.
        for (size_t i = 0; i < 14 + 40 + 12; ++i)
            for (uint8_t v : {uint8_t(0x00), uint8_t(0x7F), uint8_t(0xFF)}) {
                std::vector<uint8_t> b = good;
                b[i] = v;
                BoardPicture pic;
                // Either outcome is accepted, since a changed colour still decodes; a success must
                // only have a pixel count that matches its size.
                if (bitmap_decode(b.data(), b.size(), pic)) {
                    EXPECT_EQ(pic.pixels.size(), size_t(pic.width) * size_t(pic.height));
                }
            }
    }
}

TEST(Bitmap, load_file_reads_a_picture_and_reports_a_missing_one)
{
    std::string path = std::filesystem::temp_directory_path() / "qalmore-bitmap-test.bmp";
    std::vector<uint8_t> file = encode(Picture{});
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    // Closing flushes the buffered bytes, so the load below sees the complete file.
    std::fclose(f);
    BoardPicture pic;
    EXPECT_TRUE(bitmap_load_file(path, pic));
    EXPECT_EQ(pic.width, 5);
    std::filesystem::remove(path);
    EXPECT_FALSE(bitmap_load_file(path, pic));
}

}  // namespace
