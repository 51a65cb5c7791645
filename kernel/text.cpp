/*
 * Provides the byte and string helpers, converts numbers to and from text, and sends debug text to
 * a driver handle. The formatters build their digits in the caller's buffer and return a pointer
 * behind the text, so calls can be chained. Debug printing measures the text and writes it through
 * the shared debug_handle, so changing that one variable redirects the output of all callers.
 */
#include "kernel/text.h"

QueueHandle debug_handle = NETWORK_ROUTE;

void text_reset_state() { debug_handle = NETWORK_ROUTE; }

void *mem_fill(void *destination, uint8_t value, uint32_t count)
{
    auto *d = static_cast<uint8_t *>(destination);
    for (uint32_t i = 0; i < count; ++i)
        d[i] = value;
    return destination;
}

// Copies upwards from the first byte, so overlapping areas work only when the destination lies
// below the source.
void *mem_copy(void *destination, const void *source, uint32_t count)
{
    auto *d = static_cast<uint8_t *>(destination);
    auto *s = static_cast<const uint8_t *>(source);
    for (uint32_t i = 0; i < count; ++i)
        d[i] = s[i];
    return destination;
}

uint8_t mem_differs(const void *a, const void *b, uint32_t count)
{
    auto *x = static_cast<const uint8_t *>(a);
    auto *y = static_cast<const uint8_t *>(b);
    for (uint32_t i = 0; i < count; ++i) {
        if (x[i] != y[i])
            return 1;
    }
    return 0;
}

uint8_t text_differs(const char *a, const char *b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a != *b ? 1 : 0;
}

char *text_copy(char *destination, const char *source)
{
    while ((*destination++ = *source++) != 0) {
    }
    return destination;
}

uint16_t text_length(const char *text)
{
    uint16_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

char *text_format_decimal(uint32_t value, uint8_t flags, char *destination)
{
    // Ten digits hold the largest value, 4294967295. They are produced lowest first and read out
    // backwards; the do loop gives zero its one digit.
    char digits[10];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if ((flags & FMT_TWO_DIGITS) != 0 && n == 1)
        digits[n++] = '0';

    if (destination == nullptr) {
        char text[11];
        int i = 0;
        while (n > 0)
            text[i++] = digits[--n];
        text[i] = 0;
        debug_print(text);
        return nullptr;
    }
    while (n > 0)
        *destination++ = digits[--n];
    if ((flags & FMT_NO_TERMINATOR) == 0)
        *destination = 0;
    return destination;
}

char *text_format_hex(uint32_t value, uint8_t flags, char *destination)
{
    static const char hex[] = "0123456789abcdef";
    unsigned bytes = flags & 0x07;
    if (bytes == 0)
        bytes = 1;  // not used by callers; one byte is the smallest that makes sense
    if (bytes > 4)
        bytes = 4;
    if ((flags & FMT_HEX_PREFIX) != 0) {
        *destination++ = '0';
        *destination++ = 'x';
    }
    // Starts at the top digit of the chosen byte count and drops higher bytes: two bytes of
    // 0x51A2B give "1a2b".
    for (int shift = int(bytes) * 8 - 4; shift >= 0; shift -= 4)
        *destination++ = hex[(value >> shift) & 0x0F];
    if ((flags & FMT_NO_TERMINATOR) == 0)
        *destination++ = 0;
    return destination;
}

// Characters below '0' end a number; the comparison is on signed bytes, so 0x80..0xFF end
// it too. Characters above '9' are not rejected.
static bool ends_number(char c) { return static_cast<signed char>(c) < '0'; }

uint32_t text_parse_hex(const char *text)
{
    while (*text == ' ')
        ++text;
    uint32_t value = 0;
    for (; !ends_number(*text); ++text) {
        uint32_t d = uint8_t(*text - '0');
        // Maps letters of either case: 'a' is 0x31 here, less 0x27 is 10; 'F' is 0x16, and the
        // mask turns the negative difference into 15.
        if (d > 9)
            d = (d - 0x27) & 0x0F;
        value = value * 16 + d;
    }
    return value;
}

// Leading blanks are not skipped as in text_parse_hex: " 12" gives 0, "12 34" gives 12. Too large
// a number wraps modulo 2^32.
uint32_t text_parse_decimal(const char *text)
{
    uint32_t value = 0;
    for (; !ends_number(*text); ++text)
        value = value * 10 + uint32_t(*text - '0');
    return value;
}

uint16_t debug_write(const char *text, QueueHandle handle)
{
    uint16_t n = text_length(text);
    if (n == 0)
        return 0;
    return drv_write(handle, text, n);
}

uint16_t debug_print(const char *text) { return debug_write(text, debug_handle); }

void debug_print_hex(uint32_t value, uint8_t flags)
{
    // Prefix, eight digits and terminator need 11 bytes. The no-terminator flag is masked out
    // because debug_print looks for the zero.
    char buffer[12];
    text_format_hex(value, uint8_t(flags & ~FMT_NO_TERMINATOR), buffer);
    debug_print(buffer);
}
