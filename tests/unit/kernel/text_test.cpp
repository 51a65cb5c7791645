/*
 * Checks the conversion of numbers to and from text, the small copy and compare helpers, and debug
 * printing. The formatters write into the caller's buffer, or to the debug handle when the buffer
 * is null. For the debug tests a capturing driver takes a spare driver entry and debug_handle is
 * pointed at it, so the printed text ends up in captured_text.
 */
#include "firmware_fixture.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "text_capture.h"

#include <cstring>
#include <string>

namespace {

struct DecimalCase {
    uint32_t value;
    uint8_t flags;
    const char *text;
};

// FMT_TWO_DIGITS sets a minimum and not a limit: 5 becomes 05, while 123 keeps its three digits.
TEST(TextFormat, decimal)
{
    const DecimalCase cases[] = {
        {0, 0, "0"},          {5, FMT_TWO_DIGITS, "05"}, {0, FMT_TWO_DIGITS, "00"},
        {123, FMT_TWO_DIGITS, "123"}, {4294967295u, 0, "4294967295"}, {10, 0, "10"},
    };
    for (const DecimalCase &c : cases) {
        char buffer[16];
        // The filling makes a missing terminator visible, since the text would run on into the X
        // bytes.
        std::memset(buffer, 'X', sizeof buffer);
        char *end = text_format_decimal(c.value, c.flags, buffer);
        EXPECT_STREQ(buffer, c.text) << c.value;
        EXPECT_EQ(end, buffer + std::strlen(c.text)) << "returns the terminator it wrote";
    }
}

TEST(TextFormat, decimal_without_terminator_returns_after_the_last_digit)
{
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    char *end = text_format_decimal(42, FMT_NO_TERMINATOR, buffer);
    EXPECT_EQ(end, buffer + 2);
    EXPECT_EQ(std::string(buffer, 3), "42X");
}

struct HexCase {
    uint32_t value;
    uint8_t flags;
    const char *text;
};

TEST(TextFormat, hex)
{
    // The low flag bits give the number of bytes to print and 0x80 adds the 0x prefix: 1000 is
    // 0x03E8, so 0x82 prints two bytes as 0x03e8. Higher bytes are dropped (0xABCDEF with 2 gives
    // cdef), and a count of 7 prints no more than four bytes.
    const HexCase cases[] = {
        {0x0A, 1, "0a"},          {1000, 0x82, "0x03e8"},     {0x12345678, 4, "12345678"},
        {0x12345678, 7, "12345678"}, {0xABCDEF, 2, "cdef"},    {0xFF, 0x81, "0xff"},
    };
    for (const HexCase &c : cases) {
        char buffer[16];
        char *end = text_format_hex(c.value, c.flags, buffer);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(end, buffer + std::strlen(c.text) + 1) << "returns the byte after the terminator";
    }
}

TEST(TextFormat, hex_without_terminator)
{
    char buffer[4] = {'X', 'X', 'X', 'X'};
    // 0x41 is one byte with 0x40 added, which leaves out the terminator.
    char *end = text_format_hex(0xAB, 0x41, buffer);
    EXPECT_EQ(end, buffer + 2);
    EXPECT_EQ(std::string(buffer, 3), "abX");
}

struct ParseCase {
    const char *text;
    uint32_t value;
};

TEST(TextParse, hex)
{
    // Leading blanks are skipped. The colon does not end the number: it counts as 0x3A - 0x37 = 3,
    // by the same offset that makes 'A' 10, so "1f:" is 31 * 16 + 3 = 499.
    const ParseCase cases[] = {
        {"  1F", 31}, {"1f:", 31 * 16 + 3}, {"ff", 255}, {"FFFFFFFF", 0xFFFFFFFF},
        {"10 20", 16}, {"", 0}, {"7\x80", 7},
    };
    for (const ParseCase &c : cases)
        EXPECT_EQ(text_parse_hex(c.text), c.value) << c.text;
}

TEST(TextParse, decimal)
{
    // Unlike the hexadecimal parser, this one does not skip blanks, so " 5" ends before its first
    // digit and gives 0.
    const ParseCase cases[] = {
        {"80/", 80}, {"123", 123}, {" 5", 0}, {"4294967295", 4294967295u}, {"9\xff", 9}, {"", 0},
    };
    for (const ParseCase &c : cases)
        EXPECT_EQ(text_parse_decimal(c.text), c.value) << c.text;
}

TEST(TextMemory, copy_fill_compare)
{
    char a[8];
    // The result points behind the terminator: three letters and the zero make 4.
    EXPECT_EQ(text_copy(a, "abc"), a + 4);
    EXPECT_EQ(text_length(a), 3);
    EXPECT_EQ(text_differs("abc", a), 0);
    EXPECT_EQ(text_differs("abc", "abd"), 1);
    // A text that is only the beginning of the other counts as different, whichever comes first.
    EXPECT_EQ(text_differs("abc", "ab"), 1);
    EXPECT_EQ(text_differs("ab", "abc"), 1);
    uint8_t x[4], y[4];
    mem_fill(x, 7, 4);
    mem_copy(y, x, 4);
    EXPECT_EQ(mem_differs(x, y, 4), 0);
    y[3] = 8;
    EXPECT_EQ(mem_differs(x, y, 4), 1);
    EXPECT_EQ(mem_differs(x, y, 3), 0);
}

// Debug output reaches whatever handle debug_handle names.

class DebugOutputTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        heap_init(heap_config_table, heap_area);
        // A list that starts with 0 builds no task, which leaves the one extra driver entry free
        // for the capturing driver.
        const uint8_t none[] = {0};
        task_table_build(task_config_table, none, 1);
        debug_handle = drv_take_entry(text_capture_driver, 9);
        captured_text.clear();
    }
};

TEST_F(DebugOutputTest, prints_text_and_numbers_to_the_debug_handle)
{
    EXPECT_EQ(debug_print("up "), 3);
    // Null instead of a buffer sends the digits to the debug handle, and null is also what comes
    // back.
    EXPECT_EQ(text_format_decimal(7, FMT_TWO_DIGITS, nullptr), nullptr);
    debug_print_hex(0xBEEF, 0x82);
    EXPECT_EQ(captured_text, "up 070xbeef");
}

TEST_F(DebugOutputTest, an_empty_text_writes_nothing)
{
    EXPECT_EQ(debug_print(""), 0);
    EXPECT_TRUE(captured_text.empty());
}

TEST(DebugOutput, starts_on_the_network_route)
{
    // There is no fixture here, so the test resets the state itself; a test run earlier may have
    // changed the handle.
    firmware_reset_state();
    EXPECT_EQ(debug_handle, NETWORK_ROUTE);
}

}  // namespace
