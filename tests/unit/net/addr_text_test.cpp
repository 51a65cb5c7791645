/*
 * Checks the conversions between address text and raw bytes in both directions. Each parser case
 * is copied to a buffer, parsed into an output prefilled with 0xEE, and judged by the returned
 * pointer and by which output bytes changed. The formatters are checked for their text and for the
 * position they return, which differs between IP and MAC.
 */
#include "net/addr_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

struct IpCase {
    const char *text;
    bool ok;
    std::array<uint8_t, 4> bytes;  // what the output holds afterwards (from 0xEE)
    int rest;                      // result - text on success
};

TEST(AddrText, ip_text_to_bin)
{
    const IpCase cases[] = {
        {"10.0.0.1", true, {10, 0, 0, 1}, 9},             // the NUL is the fourth separator
        {"1,2,3,4,5,6", true, {1, 2, 3, 4}, 8},          // rest "5,6" for the FTP PORT parse
        {"192.168.0.3 x", true, {192, 168, 0, 3}, 12},
        {"1.2.3", false, {1, 2, 3, 0xEE}, 0},            // earlier groups stay written
        {"1234.1.1.1", false, {0xEE, 0xEE, 0xEE, 0xEE}, 0},
        {"256.1.1.1", true, {0, 1, 1, 1}, 10},           // low 8 bits, no range check
        {"300.1.1.1", true, {44, 1, 1, 1}, 10},
        {"..1.1", false, {0xEE, 0xEE, 0xEE, 0xEE}, 0},  // empty group
        {"", false, {0xEE, 0xEE, 0xEE, 0xEE}, 0},
        {"8/2.1.1.1", true, {8, 1, 1, 1}, 10},           // '/' belongs to the group, ends the number
    };
    for (const IpCase &c : cases) {
        // The parser takes a mutable pointer and the last check wants the text unchanged, so each
        // case works on a writable copy instead of the literal.
        char text[32];
        std::strcpy(text, c.text);
        std::array<uint8_t, 4> out;
        out.fill(0xEE);
        char *r = ip_text_to_bin(text, out.data());
        EXPECT_EQ(r != nullptr, c.ok) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
        // For "1,2,3,4,5,6" the distance is 8, the index of the 5 just after the fourth comma.
        if (c.ok && r != nullptr) {
            EXPECT_EQ(r - text, c.rest) << c.text;
        }
        EXPECT_STREQ(text, c.text) << "the text is restored";
    }
}

struct MacCase {
    const char *text;
    bool ok;
    std::array<uint8_t, 6> bytes;
};

// A failed MAC parse leaves the output untouched, unlike the IP parser, which keeps groups already
// written. Groups of one or two hex digits pass with a dash or a space between them; three digits
// or a colon fail.
TEST(AddrText, mac_text_to_bin)
{
    const std::array<uint8_t, 6> untouched = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const MacCase cases[] = {
        {"00-1A-2b-3C-4d-5E", true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"0-1-2-3-4-5", true, {0, 1, 2, 3, 4, 5}},
        {"02 11 22 33 44 55", true, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"001-2-3-4-5-6", false, untouched},
        {"00:1A:2b:3C:4d:5E", false, untouched},
        {"00-11-22-33-44", false, untouched},
        {"", false, untouched},
    };
    for (const MacCase &c : cases) {
        char text[32];
        std::strcpy(text, c.text);
        std::array<uint8_t, 6> out = untouched;
        char *r = mac_text_to_bin(text, out.data());
        EXPECT_EQ(r != nullptr, c.ok) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
        if (r != nullptr) {
            // The closing NUL is consumed like a separator: "0-1-2-3-4-5" has 11 characters and
            // the result is text + 12.
            EXPECT_EQ(r, text + std::strlen(c.text) + 1) << c.text;
        }
    }
}

TEST(AddrText, formatters_and_their_result_positions)
{
    char buffer[32];
    const uint8_t zero[4] = {0, 0, 0, 0};
    char *end = ip_bin_to_text(zero, buffer);
    EXPECT_STREQ(buffer, "0.0.0.0");
    EXPECT_EQ(end, buffer + 7);  // at the NUL

    const uint8_t ip[4] = {192, 168, 10, 255};
    ip_bin_to_text(ip, buffer);
    EXPECT_STREQ(buffer, "192.168.10.255");

    const uint8_t mac[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xFF};
    end = mac_bin_to_text(mac, buffer);
    EXPECT_STREQ(buffer, "0a-0b-0c-0d-0e-ff");
    EXPECT_EQ(end, buffer + 18);  // one past the NUL
}

}  // namespace
