/*
 * Converts IPv4 and MAC addresses to and from text, one group per pass. The parsers put a NUL over
 * each separator, hand the group to the number parser and restore the character, so the text must
 * be writable. They return null at the first bad group.
 */
#include "net/addr_text.h"

#include "kernel/text.h"

char *ip_bin_to_text(const uint8_t *address, char *out)
{
    for (int i = 0; i < 4; ++i) {
        out = text_format_decimal(address[i], 0, out);
        if (i < 3)
            *out++ = '.';
    }
    return out;
}

char *mac_bin_to_text(const uint8_t *mac, char *out)
{
    for (int i = 0; i < 6; ++i) {
        out = text_format_hex(mac[i], 1, out);
        // The hex formatter leaves out just past its NUL, so the dash replaces that NUL.
        if (i < 5)
            out[-1] = '-';
    }
    return out;
}

// Bytes from 0x80 up turn negative and so end a group.
static signed char sc(char c) { return static_cast<signed char>(c); }

char *ip_text_to_bin(char *text, uint8_t *out)
{
    for (int i = 0; i < 4; ++i) {
        int n = 0;
        while (text[n] != 0 && sc(text[n]) > '.')
            ++n;
        if (n < 1 || n > 3)
            return nullptr;
        char saved = text[n];
        text[n] = 0;
        // The cast keeps the low byte: 300 is stored as 44.
        out[i] = uint8_t(text_parse_decimal(text));
        text[n] = saved;
        if (saved == 0 && i < 3)
            return nullptr;
        text += n + 1;
    }
    return text;
}

char *mac_text_to_bin(char *text, uint8_t *out)
{
    uint8_t mac[6];
    for (int i = 0; i < 6; ++i) {
        int n = 0;
        while (sc(text[n]) >= '0')
            ++n;
        if (n < 1 || n > 2)
            return nullptr;
        char saved = text[n];
        text[n] = 0;
        mac[i] = uint8_t(text_parse_hex(text));
        text[n] = saved;
        if (saved == 0 && i < 5)
            return nullptr;
        text += n + 1;
    }
    mem_copy(out, mac, 6);
    return text;
}
